// The signals about a bundle as a whole: the reader's findings passed on, a journal that holds
// less than its summary.json counted, and the journal lines set aside, reported once.
#include "replay/bundle_signals.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vq::replay {
namespace {

using json::Value;

Value summary_of(std::uint64_t events, std::uint64_t ends) {
  Value by_kind = {{"ai.prompt", 3}};
  if (ends > 0) by_kind["session.end"] = ends;
  return {{"prompts", 3}, {"extra", {{"events", events}, {"events_by_kind", by_kind}}}};
}

std::vector<std::string> signals_of(const BundleContents& bundle, const Value& replayed,
                                    std::vector<ReplaySignal> signals = {}) {
  add_bundle_signals(bundle, replayed, signals);
  std::vector<std::string> out;
  for (const ReplaySignal& s : signals)
    out.push_back(s.kind + " " + std::string(json_name(s.severity)) + ": " + s.detail);
  return out;
}

const std::string kNoEnd = "journal_incomplete critical: the journal has no session.end record";
const std::string kNoSummary =
    "summary_missing critical: the bundle has no summary.json, which every bundle is written with";

TEST(BundleSignals, AJournalThatHoldsLessThanItsSummaryCounted) {
  struct Case {
    std::optional<Value> recorded;
    Value replayed;
    std::vector<std::string> signals;
  };
  const std::vector<Case> cases = {
      {summary_of(19, 1), summary_of(19, 1), {}},
      // The end cut off: no session.end and one event fewer.
      {summary_of(19, 1),
       summary_of(18, 0),
       {"journal_incomplete critical: the journal has no session.end record, though summary.json "
        "counts 1; the journal gives 18 events where summary.json counts 19"}},
      {summary_of(19, 1),
       summary_of(12, 1),
       {"journal_incomplete critical: the journal gives 12 events where summary.json counts 19"}},
      // Every bundle is written after the session.end: a journal without one is cut, whatever
      // the summary counts, and a bundle without summary.json was cut too.
      {summary_of(3, 0), summary_of(3, 0), {kNoEnd}},
      {summary_of(3, 0), summary_of(5, 0), {kNoEnd}},
      {std::nullopt, summary_of(1, 1), {kNoSummary}},
      {std::nullopt, summary_of(0, 0), {kNoSummary, kNoEnd}},
      // Figures that are not there, or not counts, are no evidence.
      {Value{{"prompts", 3}}, summary_of(1, 1), {}},
      {Value{{"extra", {{"events", "19"}}}}, summary_of(1, 1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded ? c.recorded->dump() : "no summary");
    BundleContents bundle;
    bundle.summary = c.recorded;
    EXPECT_EQ(signals_of(bundle, c.replayed), c.signals);
  }
}

TEST(BundleSignals, ASummaryThatCannotBeReadIsNotAlsoMissing) {
  BundleContents bundle;
  bundle.findings.push_back(
      {std::nullopt, "summary_unreadable", "summary.json is not JSON", Severity::Warning});
  EXPECT_EQ(signals_of(bundle, summary_of(1, 1)),
            (std::vector<std::string>{"summary_unreadable warning: summary.json is not JSON"}));
}

TEST(BundleSignals, ReaderFindingsComeFirstAndDamageIsReportedOnce) {
  BundleContents bundle;
  bundle.summary = summary_of(1, 1);
  bundle.findings.push_back(
      {std::nullopt, "bundle_entry", "unexpected entry notes.txt", Severity::Warning});
  const ReplaySignal recorded{4, "journal_damaged", "lines 25-26 (612 bytes) set aside",
                              Severity::Critical};
  const Value replayed = summary_of(1, 1);

  // The journal's record and the entry: the record's signal alone.
  bundle.damaged_bytes = 612;
  EXPECT_EQ(signals_of(bundle, replayed, {recorded}),
            (std::vector<std::string>{"journal_damaged critical: lines 25-26 (612 bytes) set aside",
                                      "bundle_entry warning: unexpected entry notes.txt"}));
  // The entry alone.
  EXPECT_EQ(signals_of(bundle, replayed),
            (std::vector<std::string>{
                "bundle_entry warning: unexpected entry notes.txt",
                "journal_damaged critical: journal.damaged holds 612 bytes set aside from the "
                "journal, which records no damage"}));
  // The record alone: the entry went missing.
  bundle.damaged_bytes.reset();
  bundle.findings.clear();
  EXPECT_EQ(signals_of(bundle, replayed, {recorded}),
            (std::vector<std::string>{"journal_damaged critical: lines 25-26 (612 bytes) set "
                                      "aside; journal.damaged is missing from the bundle"}));
  // An empty entry sets nothing aside.
  bundle.damaged_bytes = 0;
  EXPECT_TRUE(signals_of(bundle, replayed).empty());

  // intake.damaged is weighed the same way: explained by a record of lines kept there, critical
  // without one.
  const ReplaySignal kept{3, "intake_damaged", "set aside 2 intake line(s) in intake.damaged",
                          Severity::Warning};
  const ReplaySignal stayed{3, "intake_damaged", "could not set aside 2 intake line(s)",
                            Severity::Warning};
  bundle.intake_damaged_bytes = 40;
  EXPECT_EQ(signals_of(bundle, replayed, {kept}).size(), 1u);
  EXPECT_EQ(signals_of(bundle, replayed, {stayed}),
            (std::vector<std::string>{
                "intake_damaged warning: could not set aside 2 intake line(s)",
                "intake_damaged critical: intake.damaged holds 40 bytes set aside from the intake "
                "file, which the journal records no setting aside of"}));
  bundle.intake_damaged_bytes = 0;
  EXPECT_TRUE(signals_of(bundle, replayed).empty());
}

}  // namespace
}  // namespace vq::replay
