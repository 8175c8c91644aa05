// `vantorque replay` through the built executable over bundles from outside: a session finished
// through the pipeline as the recorder finishes one, then packed again with the faults a bundle
// from elsewhere may have (entries that are links or devices, a second journal, a cut journal,
// an unreadable summary, a cut or padded gzip stream, bad text), and with the journal lines the
// recorder set aside and the spans the disk was full.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "binary.hpp"
#include "pipeline/pipeline.hpp"
#include "support/system_envelope.hpp"
#include "support/tar_gz.hpp"
#include "support/temp_dir.hpp"

namespace vq {
namespace replay_e2e_test {
namespace {

namespace fs = std::filesystem;
using e2e::Ran;
using nlohmann::json;
using testkit::system_envelope;
using testkit::tar_entry;
using testkit::tar_gz;
using testkit::tar_gz_of;

constexpr const char* kSession = "ses_replaye2e";

schema::Envelope health(int n, std::string observer, std::string detail) {
  return system_envelope(n, "session.health",
                         {{"observer", observer}, {"status", "degraded"}, {"detail", detail}});
}

struct Recording {
  std::string journal;  // journal.ndjson as the bundle holds it
  std::string summary;  // summary.json
  std::vector<std::string> lines;
};

class ReplayE2e : public ::testing::Test {
 protected:
  // A finished session: two prompts (the second left out when `without_second_prompt`), a tool
  // call, a heartbeat, what `extra` adds, and the session.end the recorder's finish journals.
  Recording record(const std::string& name, bool without_second_prompt = false,
                   std::vector<schema::Envelope> extra = {}) {
    pipeline::PipelineConfig c;
    c.dir = tmp_.path() / name;
    c.session = kSession;
    auto opened = pipeline::Pipeline::open(std::move(c));
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    pipeline::Pipeline p = std::move(opened).value();
    std::vector<schema::Envelope> envelopes = {
        system_envelope(1, "ai.prompt", {{"text", "write the parser"}, {"injected", false}}),
        system_envelope(2, "ai.tool_call",
                        {{"tool_use_id", "t"},
                         {"name", "Bash"},
                         {"input", {{"command", "make"}}},
                         {"category", "work"}}),
    };
    if (!without_second_prompt) {
      envelopes.push_back(system_envelope(
          3, "ai.prompt", {{"text", "paste the answer from the web"}, {"injected", false}}));
    }
    envelopes.push_back(
        system_envelope(4, "session.heartbeat", {{"last_seq", 2}, {"chain_head", ""}}));
    for (auto& e : extra) envelopes.push_back(std::move(e));
    envelopes.push_back(system_envelope(9, "session.end", {{"reason", "submit"}}));
    for (auto& e : envelopes) EXPECT_TRUE(p.ingest(std::move(e)).ok());
    auto written = p.finish(tmp_.path() / name / "bundle.tar.gz", nullptr, std::nullopt);
    EXPECT_TRUE(written.ok()) << written.error().to_string();
    Recording r;
    r.journal = e2e::slurp(p.journal().path());
    r.summary = p.summary()->to_pretty_json();
    r.lines = e2e::lines_of(r.journal);
    return r;
  }

  fs::path write(const std::string& bytes) {
    const fs::path path = tmp_.path() / ("bundle-" + std::to_string(++written_) + ".tar.gz");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  Ran replay(const fs::path& bundle, bool as_json = false) {
    std::vector<std::string> words = {e2e::vantorque_binary().string(), "replay", bundle.string()};
    if (as_json) words.push_back("--json");
    return e2e::run_program(words, {{"HOME", tmp_.path().string()}, {"PATH", "/usr/bin:/bin"}},
                            tmp_.path());
  }

  // The integrity signals of `--json`, each "kind severity: detail".
  std::vector<std::string> signals(const fs::path& bundle) {
    Ran ran = replay(bundle, true);
    EXPECT_EQ(ran.code, 0) << ran.err;
    std::vector<std::string> out;
    if (ran.code != 0) return out;
    const json doc = json::parse(ran.out);
    for (const json& s : doc["integrity"]) {
      out.push_back(s["kind"].get<std::string>() + " " + s["severity"].get<std::string>() + ": " +
                    s["detail"].get<std::string>());
    }
    return out;
  }

  testkit::TempDir tmp_{"vq-e2e-replay"};
  int written_ = 0;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(ReplayE2e, BundlesThatCannotBeReadNameWhy) {
  const Recording r = record("s");
  std::vector<std::string> bad_text = r.lines;
  bad_text[2].replace(bad_text[2].find("paste"), 5, "p\xe9ste");
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {tar_gz_of({tar_entry("events.ndjson", ""), tar_entry("journal.ndjson", "", '2', "x"),
                  tar_entry("summary.json", r.summary)}),
       "bundle entry journal.ndjson is a symbolic link, not a regular file"},
      {tar_gz_of({tar_entry("events.ndjson", r.journal),
                  tar_entry("journal.ndjson", "", '1', "events.ndjson"),
                  tar_entry("summary.json", r.summary)}),
       "bundle entry journal.ndjson is a hard link, not a regular file"},
      {tar_gz_of({tar_entry("journal.ndjson", "", '6'), tar_entry("summary.json", r.summary)}),
       "bundle entry journal.ndjson is a FIFO, not a regular file"},
      {tar_gz_of({tar_entry("journal.ndjson", "", '3'), tar_entry("summary.json", r.summary)}),
       "bundle entry journal.ndjson is a character device, not a regular file"},
      {"\x1f\x8b", "bundle is cut short: the gzip stream ends early"},
      {tar_gz({{"journal.ndjson", joined(bad_text)}}),
       "bundle entry journal.ndjson, journal line 3\n  caused by: stream did not contain valid "
       "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Ran ran = replay(write(c.bytes));
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find(c.error), std::string::npos) << ran.err;
  }
}

TEST_F(ReplayE2e, TamperedOrCutBundlesAreNeverClean) {
  const Recording r = record("s");
  // The same session re-recorded without its second prompt: a second journal whose chain holds.
  const Recording forged = record("forged", true);
  const std::string whole = tar_gz({{"journal.ndjson", r.journal}, {"summary.json", r.summary}});
  EXPECT_TRUE(signals(write(whole)).empty());

  std::vector<std::string> cut = r.lines;
  cut.pop_back();  // the session.end
  json lowered_summary = json::parse(r.summary);
  lowered_summary["extra"]["events"] = lowered_summary["extra"]["events"].get<int>() - 1;
  lowered_summary["extra"]["events_by_kind"].erase("session.end");
  const std::string lowered = lowered_summary.dump(2);
  struct Case {
    std::string name, bytes;
    std::vector<std::string> signals;
  };
  const std::vector<Case> cases = {
      {"a second journal, re-hashed, with a prompt removed",
       tar_gz({{"journal.ndjson", r.journal},
               {"summary.json", r.summary},
               {"journal.ndjson", forged.journal}}),
       {"bundle_entry critical: journal.ndjson appears more than once; the last one is read, the "
        "earlier ones are ignored",
        "journal_incomplete critical: the journal gives 4 events where summary.json counts 5"}},
      {"the journal's end cut off",
       tar_gz({{"journal.ndjson", joined(cut)}, {"summary.json", r.summary}}),
       {"journal_incomplete critical: the journal has no session.end record, though summary.json "
        "counts 1; the journal gives 4 events where summary.json counts 5"}},
      // Cut, and summary.json taken away or lowered to match: the bundle alone says so.
      {"the last three records cut and summary.json gone",
       tar_gz({{"journal.ndjson",
                joined(std::vector<std::string>(r.lines.begin(), r.lines.end() - 3))}}),
       {"summary_missing critical: the bundle has no summary.json, which every bundle is written "
        "with",
        "journal_incomplete critical: the journal has no session.end record"}},
      {"the session.end cut and summary.json gone",
       tar_gz({{"journal.ndjson", joined(cut)}}),
       {"summary_missing critical: the bundle has no summary.json, which every bundle is written "
        "with",
        "journal_incomplete critical: the journal has no session.end record"}},
      {"the session.end cut and the summary's counts lowered by one",
       tar_gz({{"journal.ndjson", joined(cut)}, {"summary.json", lowered}}),
       {"journal_incomplete critical: the journal has no session.end record"}},
      {"a summary that is not JSON",
       tar_gz({{"journal.ndjson", r.journal}, {"summary.json", r.summary.substr(0, 40)}}),
       {"summary_unreadable critical: summary.json is not JSON (EOF while parsing a string at line "
        "4 column 4); the summaries were not compared"}},
      {"bytes after the bundle",
       whole + std::string(3, '\0'),
       {"bundle_entry warning: 3 bytes follow the bundle's gzip stream; they were not read"}},
      {"a second gzip member after the bundle",
       whole + tar_gz({{"journal.ndjson", forged.journal}}),
       {"bundle_entry warning: a second gzip member (" +
        std::to_string(tar_gz({{"journal.ndjson", forged.journal}}).size()) +
        " bytes) follows the bundle; it was not read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signals(write(c.bytes)), c.signals);
  }

  // The text report says it too, and the command still ends with 0.
  Ran cut_report = replay(write(cases[1].bytes));
  EXPECT_EQ(cut_report.code, 0) << cut_report.err;
  EXPECT_NE(cut_report.out.find("integrity Critical: journal_incomplete (the journal has no "
                                "session.end record"),
            std::string::npos)
      << cut_report.out;
  Ran unreadable = replay(write(cases[5].bytes));
  EXPECT_NE(unreadable.out.find("integrity Critical: summary_unreadable (summary.json is not JSON"),
            std::string::npos)
      << unreadable.out;
}

TEST_F(ReplayE2e, SetAsideJournalLinesAndAFullDiskAreReported) {
  const std::string aside = "{\"seq\":25,\"prev\":\"00\n" + std::string(40, 'x') + "\n";
  const Recording damaged =
      record("damaged", false,
             {health(5, "journal", "journal lines 25-26 (72 bytes) set aside in journal.damaged"),
              health(6, "disk",
                     "no space left from 2023-11-14T22:13:26Z to "
                     "2023-11-14T22:15:06Z; at least 200 hook lines lost"),
              health(7, "journal", "journal lines 30-30 (40 bytes) set aside in journal.damaged")});
  const std::string expected_damage =
      "journal_damaged critical: journal lines 25-26 (72 bytes) set aside in journal.damaged; 1 "
      "more damage record(s)";
  const std::string expected_disk =
      "disk_full warning: no space left from 2023-11-14T22:13:26Z to 2023-11-14T22:15:06Z; at "
      "least 200 hook lines lost";
  // The entry beside its records: one signal, and journal.damaged is an entry the bundle may
  // carry.
  EXPECT_EQ(signals(write(tar_gz({{"journal.ndjson", damaged.journal},
                                  {"summary.json", damaged.summary},
                                  {"journal.damaged", aside}}))),
            (std::vector<std::string>{expected_disk, expected_damage}));
  // The records without the entry.
  EXPECT_EQ(signals(write(
                tar_gz({{"journal.ndjson", damaged.journal}, {"summary.json", damaged.summary}}))),
            (std::vector<std::string>{
                expected_disk, expected_damage + "; journal.damaged is missing from the bundle"}));
  // The entry without any record of it.
  const Recording r = record("s");
  EXPECT_EQ(signals(write(tar_gz({{"journal.ndjson", r.journal},
                                  {"summary.json", r.summary},
                                  {"journal.damaged", aside}}))),
            (std::vector<std::string>{"journal_damaged critical: journal.damaged holds " +
                                      std::to_string(aside.size()) +
                                      " bytes set aside from the journal, which records no "
                                      "damage"}));
}

// A record of intake lines kept in intake.damaged names an entry the bundle must carry; a record
// of lines that could not be kept there (they stayed in the intake file) names none.
TEST_F(ReplayE2e, IntakeLinesSetAsideAreLookedForInTheBundle) {
  const std::string kept =
      "set aside 1 unreadable line(s) of intake.ndjson (40 bytes) in intake.damaged: line 3 "
      "(EOF while parsing a string at line 1 column 39, 40 bytes)";
  const std::string not_kept =
      "could not set aside 1 unreadable line(s) of intake.ndjson (12 bytes) in intake.damaged "
      "(No space left on device); they stay in intake.ndjson: line 1 (expected value at line 1 "
      "column 1, 12 bytes)";
  const Recording r =
      record("intake", false, {health(5, "intake", kept), health(6, "intake", not_kept)});
  const std::string aside = "{\"v\":1,\"source\":\"claude-code\",\"payl\n";
  EXPECT_EQ(signals(write(tar_gz({{"journal.ndjson", r.journal},
                                  {"summary.json", r.summary},
                                  {"intake.damaged", aside}}))),
            (std::vector<std::string>{"intake_damaged warning: " + kept,
                                      "intake_damaged warning: " + not_kept}));
  EXPECT_EQ(signals(write(tar_gz({{"journal.ndjson", r.journal}, {"summary.json", r.summary}}))),
            (std::vector<std::string>{
                "intake_damaged warning: " + kept + "; intake.damaged is missing from the bundle",
                "intake_damaged warning: " + not_kept}));
}

}  // namespace
}  // namespace replay_e2e_test
}  // namespace vq
