// `vantorque replay`: its report, its --json form and its exit codes over bundles written by
// the pipeline, genuine and altered.
#include "cli/cmds/replay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/errors.hpp"
#include "cli/support.hpp"
#include "pipeline/pipeline.hpp"
#include "replay/bundle_reader.hpp"
#include "support/system_envelope.hpp"
#include "support/tar_gz.hpp"

namespace vq::cli::testing {
namespace replay_test {
namespace {

using json::Value;

using testkit::system_envelope;

// A bundle rewritten by a test carries no derived events.
const pipeline::bundle::EventSource no_events =
    [](const pipeline::bundle::EventSink&) -> Result<void> { return ok(); };

class ReplayCommand : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path bundle = tmp.path() / "bundle.tar.gz";
  fs::path journal;

  // A small session finished through the pipeline: a prompt, a tool call, a heartbeat and the
  // session.end that every finish journals.
  void SetUp() override {
    pipeline::PipelineConfig c;
    c.dir = tmp.path() / "session";
    c.session = "ses_cli";
    auto opened = pipeline::Pipeline::open(std::move(c));
    ASSERT_TRUE(opened.ok());
    pipeline::Pipeline p = std::move(opened).value();
    for (auto e : {system_envelope(1, "ai.prompt", {{"text", "hi\nthere"}, {"injected", false}}),
                   system_envelope(2, "ai.tool_call",
                                   {{"tool_use_id", "t"},
                                    {"name", "Bash"},
                                    {"input", {{"command", "ls"}}},
                                    {"category", "work"}}),
                   system_envelope(3, "session.heartbeat", {{"last_seq", 2}, {"chain_head", ""}}),
                   system_envelope(4, "session.end", {{"reason", "submit"}})}) {
      ASSERT_TRUE(p.ingest(std::move(e)).ok());
    }
    ASSERT_TRUE(p.finish(bundle, nullptr, std::nullopt).ok());
    journal = p.journal().path();
  }

  struct Outcome {
    int code = 0;
    std::string message;
    std::string out;
  };
  static ReplayOptions flags(bool json, bool events) {
    ReplayOptions options;
    options.json = json;
    options.events = events;
    return options;
  }
  Outcome replay(ReplayOptions options = {}, std::optional<fs::path> path = std::nullopt) {
    FakeTerminal terminal;
    if (path != fs::path()) options.bundle = (path ? *path : bundle).string();
    auto result = cmds::cmd_replay(options, terminal);
    Outcome o;
    o.out = terminal.out;
    if (result.ok()) {
      o.code = *result;
    } else {
      o.message = result.error().to_string();
      const Exit* exit = result.error().find<Exit>();
      o.code = exit ? exit->code : (result.error().find<UsageError>() ? 2 : 1);
    }
    return o;
  }

  // The bundle rewritten with an altered journal, through the pipeline's own writer.
  void rewrite_journal(const std::string& text) {
    const fs::path altered = tmp.path() / "altered.ndjson";
    std::ofstream(altered, std::ios::binary) << text;
    const std::string summary = read_entry_summary();
    auto s = derive::SessionSummary::deserialize(summary);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(pipeline::bundle::write_streamed_bundle(bundle, altered, no_events, *s, nullptr,
                                                        std::nullopt)
                    .ok());
  }
  std::string read_entry_summary() {
    auto contents = replay::read_bundle(bundle);
    return contents.ok() && contents->summary ? json::to_compact(*contents->summary) : "";
  }
  std::string journal_text() {
    std::ifstream in(journal, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> journal_lines() {
    const std::string text = journal_text();
    std::vector<std::string> lines;
    for (std::size_t s = 0, e; s < text.size(); s = e + 1) {
      e = text.find('\n', s);
      lines.push_back(text.substr(s, e - s));
    }
    return lines;
  }
};

TEST_F(ReplayCommand, TextReportOfAGenuineBundle) {
  Outcome o = replay();
  EXPECT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.out,
            "4 records -> 4 events\n"
            "prompts 1, responses 0, turns 0, tool failures 0\n"
            "tool calls: Bash 1\n"
            "files: none\n"
            "tokens: 0 in, 0 out; clients: \n"
            "integrity: no signals\n"
            "matches the summary recorded in the bundle\n");
  Outcome events = replay(flags(false, true));
  EXPECT_EQ(events.out.substr(0, events.out.find('\n')),
            "    1  22:13:21  system      ai.prompt            \"hi there\"");
  EXPECT_NE(events.out.find("    2  22:13:22  system      ai.tool_call         Bash ls\n"),
            std::string::npos);
}

TEST_F(ReplayCommand, JsonForm) {
  Outcome o = replay(flags(true, true));
  ASSERT_EQ(o.code, 0);
  Value doc = Value::parse(o.out);
  EXPECT_EQ(doc["events"], 4);
  EXPECT_EQ(doc["records"], 4);
  EXPECT_EQ(doc["matches_bundle_summary"], true);
  EXPECT_EQ(doc["integrity"], Value::array());
  EXPECT_EQ(doc["summary"]["prompts"], 1);
}

TEST_F(ReplayCommand, AlteredBundlesGiveTheirSignalsAndStillExitZero) {
  const std::vector<std::string> lines = journal_lines();
  ASSERT_EQ(lines.size(), 4u);
  auto joined = [](const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
  };
  struct Case {
    std::string journal;
    std::string expected;  // a line of the report
  };
  std::string changed = lines[0];
  changed.replace(changed.find("hi\\nthere"), 9, "bye");
  const std::vector<Case> cases = {
      {joined({lines[0], lines[2], lines[3]}),
       "integrity Critical: seq_gap (record 2 is missing)\n"},
      {joined({changed, lines[1], lines[2], lines[3]}),
       "integrity Critical: chain_break (record 1 hash does not match its content)\n"},
      {joined({lines[0], lines[1]}) + "\n  \n" + joined({lines[2], lines[3]}),
       "matches the summary"},
      {joined({lines[1], lines[0], lines[2], lines[3]}), "integrity: no signals\n"},
      {joined({lines[0], lines[0], lines[1], lines[2], lines[3]}), "integrity: no signals\n"},
      {joined({lines[1], lines[2], lines[3]}), "DIFFERS from the summary recorded in the bundle\n"},
  };
  for (const Case& c : cases) {
    rewrite_journal(c.journal);
    Outcome o = replay();
    EXPECT_EQ(o.code, 0) << c.expected << o.message;
    EXPECT_NE(o.out.find(c.expected), std::string::npos) << o.out;
  }

  // A truncated last line is not a record: an error naming its line.
  std::ofstream(bundle, std::ios::binary | std::ios::trunc) << testkit::tar_gz(
      {{"journal.ndjson", joined({lines[0], lines[1]}) + "\n\n" + lines[2].substr(0, 20)}});
  Outcome cut = replay();
  EXPECT_EQ(cut.code, 1);
  EXPECT_EQ(cut.message.substr(0, 15), "journal line 3:");
}

// What the records do not prove is not taken from them: a damage record appended after a record
// edited in place explains no record whose own hash fails, a summary.json that holds no summary
// is as missing as an absent one, and an intake.damaged that no record explains is as telling
// as its journal.damaged twin.
TEST_F(ReplayCommand, ALittleForgeryHidesNothing) {
  const std::vector<std::string> lines = journal_lines();
  ASSERT_EQ(lines.size(), 4u);
  std::string edited = lines[1];
  edited.replace(edited.find("\"ls\""), 4, "\"rm\"");
  auto last = schema::JournalRecord::from_json_text(lines[3]);
  ASSERT_TRUE(last.ok());
  schema::Envelope note = system_envelope(
      5, "session.health",
      {{"observer", "journal"}, {"status", "degraded"}, {"detail", "line 2 set aside"}});
  note.session = last->envelope.session;
  std::string forged;
  (void)schema::JournalRecord::create(last->hash, 5, std::move(note), forged);
  rewrite_journal(lines[0] + "\n" + edited + "\n" + lines[2] + "\n" + lines[3] + "\n" + forged +
                  "\n");
  Outcome o = replay();
  EXPECT_NE(o.out.find("integrity Critical: chain_break (record 2 hash does not match its "
                       "content)\n"),
            std::string::npos)
      << o.out;

  const std::string summary = read_entry_summary();
  const std::string genuine = journal_text();
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"summary.json", "{\"prompts\":"}},
       "integrity Critical: summary_unreadable (summary.json is not JSON"},
      {{{"summary.json", "null"}},
       "integrity Critical: summary_unreadable (summary.json holds no summary but null; the "
       "summaries were not compared)\n"},
      {{{"summary.json", "{}"}},
       "integrity Critical: summary_unreadable (summary.json holds no summary but an object "
       "without prompts, responses, turns, tool_calls or files_touched; the summaries were not "
       "compared)\n"},
      {{{"summary.json", summary}, {"intake.damaged", "garbage\n"}},
       "integrity Critical: intake_damaged (intake.damaged holds 8 bytes set aside from the intake "
       "file, which the journal records no setting aside of)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> entries{{"journal.ndjson", genuine}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    std::ofstream(bundle, std::ios::binary | std::ios::trunc) << testkit::tar_gz(entries);
    Outcome r = replay();
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    // No verdict without a summary to compare with.
    if (c.entries.front().second != summary) {
      EXPECT_EQ(r.out.find("the summary recorded in the bundle"), std::string::npos) << r.out;
    }
  }
}

// Names the recording holds are shown escaped: one with a line feed cannot print a line of the
// report's own.
TEST_F(ReplayCommand, RecordedNamesWithControlCharactersAreShownEscaped) {
  pipeline::PipelineConfig c;
  c.dir = tmp.path() / "named";
  c.session = "ses_cli";
  auto opened = pipeline::Pipeline::open(std::move(c));
  ASSERT_TRUE(opened.ok());
  pipeline::Pipeline p = std::move(opened).value();
  const std::string name = "x.py\nintegrity: no signals";
  for (auto e : {system_envelope(1, "ai.tool_call",
                                 {{"tool_use_id", "t"},
                                  {"name", "Edit\x1b[2J"},
                                  {"input", {{"file_path", name}}},
                                  {"category", "work"}}),
                 system_envelope(3, "fs.change", {{"path", name}, {"op", "modify"}}),
                 system_envelope(4, "session.end", {{"reason", "submit"}})}) {
    ASSERT_TRUE(p.ingest(std::move(e)).ok());
  }
  ASSERT_TRUE(p.finish(bundle, nullptr, std::nullopt).ok());
  Outcome o = replay();
  EXPECT_EQ(o.code, 0) << o.message;
  EXPECT_EQ(o.out.find("\nintegrity: no signals"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("tool calls: Edit\\u{1b}[2J 1\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("files: x.py\\nintegrity: no signals\n"), std::string::npos) << o.out;
}

TEST_F(ReplayCommand, AnEntryWithAnUnsafeNameIsSkippedAndNamed) {
  // The verdict on the bundle still comes, with a word about what was passed over.
  const std::string summary = read_entry_summary();
  std::ofstream(bundle, std::ios::binary | std::ios::trunc) << testkit::tar_gz(
      {{"../evil", "x"}, {"journal.ndjson", journal_text()}, {"summary.json", summary}});
  Outcome o = replay();
  EXPECT_EQ(o.code, 0) << o.message;
  EXPECT_NE(o.out.find("clients: \nskipped bundle entry ../evil (unsafe path)\nintegrity: no "
                       "signals\nmatches the summary recorded in the bundle\n"),
            std::string::npos)
      << o.out;
  Outcome as_json = replay(flags(true, false));
  EXPECT_EQ(as_json.code, 0) << as_json.message;
  EXPECT_EQ(Value::parse(as_json.out)["matches_bundle_summary"], true);
}

TEST_F(ReplayCommand, UsageAndBundleErrors) {
  // An option replay does not take is refused on the command line, before the bundle is read.
  RunResult follow = run_vantorque({"replay", bundle.string(), "--follow"});
  EXPECT_EQ(follow.code, 2);
  EXPECT_NE(follow.err.find("unexpected argument '--follow'"), std::string::npos) << follow.err;
  Outcome no_path = replay({}, fs::path());
  EXPECT_EQ(no_path.code, 2);
  EXPECT_EQ(no_path.message, "usage: vantorque replay BUNDLE");

  std::ofstream(tmp.path() / "plain.txt") << "not a bundle";
  Outcome not_gzip = replay({}, tmp.path() / "plain.txt");
  EXPECT_EQ(not_gzip.code, 1);
  EXPECT_EQ(not_gzip.message, "invalid gzip header");

  auto s = derive::SessionSummary::deserialize(read_entry_summary());
  ASSERT_TRUE(s.ok());
  std::ofstream(bundle, std::ios::binary | std::ios::trunc)
      << testkit::tar_gz({{"summary.json", "{}"}});
  Outcome no_journal = replay();
  EXPECT_EQ(no_journal.code, 1);
  EXPECT_EQ(no_journal.message, "bundle has no journal.ndjson");

  // An empty journal entry: an empty session.
  const fs::path empty = tmp.path() / "empty.ndjson";
  std::ofstream(empty) << "";
  ASSERT_TRUE(
      pipeline::bundle::write_streamed_bundle(bundle, empty, no_events, *s, nullptr, std::nullopt)
          .ok());
  Outcome empty_journal = replay(flags(true, false));
  EXPECT_EQ(empty_journal.code, 0);
  EXPECT_EQ(Value::parse(empty_journal.out)["records"], 0);
}

}  // namespace
}  // namespace replay_test
}  // namespace vq::cli::testing
