// The file tail and its task: complete lines sent once each, scope decided once per file, lines
// from before the recording kept out, progress kept across restarts in the state file.
#include "observers/tail/tail.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "observers/tail/tail_sources.hpp"
#include "observers/tail/tail_task.hpp"
#include "platform/files.hpp"
#include "support/links.hpp"
#include "support/odd_paths.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace tail_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tail::FileTail;
using tail::Tail;

void append(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Sent {
  std::string line;  // the payload, compact
  std::uint64_t offset = 0;
  bool prime = false;
  friend bool operator==(const Sent&, const Sent&) = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << s.line << "@" << s.offset << (s.prime ? " prime" : "");
}

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace_);
    config_ = claude_code::project_dir(home_ / ".claude" / "projects", workspace_);
    project_ = config_.projects_root / config_.project_name;
    fs::create_directories(project_);
    auto [tx, rx] = sync::make_channel<schema::Envelope>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  Tail open() {
    return Tail::open(claude_code::transcript_source(config_), start_, dir_ / "tail-state.json");
  }

  std::vector<Sent> drain() {
    std::vector<Sent> out;
    while (auto e = rx_.try_recv()) {
      if (e->source == "system") {
        EXPECT_EQ(e->payload["kind"], "session.health");
        EXPECT_EQ(e->payload["data"]["observer"], tail::kSkipObserver);
        skipped_.push_back(e->payload["data"]["detail"].get<std::string>());
        continue;
      }
      EXPECT_EQ(e->source, "claude-code");
      EXPECT_EQ(e->surface, schema::Surface::Transcript);
      EXPECT_FALSE(e->session.has_value());
      out.push_back(Sent{json::to_compact(e->payload), e->meta["offset"].get<std::uint64_t>(),
                         e->meta.contains("prime")});
      last_file_ = e->meta["file"].get<std::string>();
    }
    return out;
  }

  testkit::TempDir tmp_{"vq-tail"};
  fs::path dir_ = tmp_.path();
  fs::path home_ = dir_ / "home";
  fs::path workspace_ = dir_ / "work space";
  claude_code::ClaudeTailConfig config_;
  fs::path project_;
  time::Instant start_ = time::add(time::now_utc(), -1h);
  tail::Sink tx_;
  sync::Receiver<schema::Envelope> rx_;
  std::string last_file_;
  std::vector<std::string> skipped_;  // the details of the records of what was skipped
};

std::string cwd_line(const fs::path& cwd) {
  return json::Value{{"cwd", cwd.string()}}.dump() + "\n";
}

TEST(ListJsonlFiles, AJunctionIsNotEnteredOnTheSeam) {
  testkit::TempDir dir;
  std::ofstream(dir.path() / "a.jsonl") << "{}\n";
  fs::create_directories(dir.path() / "junction");
  std::ofstream(dir.path() / "junction" / "b.jsonl") << "{}\n";
  testkit::FakeJunctions fake{{dir.path() / "junction"}};
  const std::vector<fs::path> found = tail::list_jsonl_files(dir.path(), fake.links());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].filename(), "a.jsonl");
}

TEST_F(TailTest, CompleteLinesOnceEachAcrossPiecesAndRestarts) {
  const fs::path file = project_ / "s.jsonl";
  const std::string first = cwd_line(workspace_);
  append(file, first);
  Tail tail = open();
  tail.poll_all(tx_);
  // Found by the first pass: what it held already is not sent.
  EXPECT_TRUE(drain().empty());
  const FileTail found = tail.files().at(fs::canonical(file));
  EXPECT_EQ(found.offset, first.size());
  EXPECT_EQ(found.init_len, first.size());
  EXPECT_EQ(found.scope, true);

  const std::uint64_t a = first.size();
  append(file, "{\"n\":1}\r\n\n{\"n\":2}\nnot json\n{\"n\":3}\n{\"n\":");
  tail.poll_all(tx_);
  const std::uint64_t b = a + 9 + 1;  // after the CRLF line and the empty one
  const std::uint64_t c = b + 8 + 9;  // after {"n":2} and the line that does not parse
  EXPECT_EQ(drain(), (std::vector<Sent>{{R"({"n":1})", a}, {R"({"n":2})", b}, {R"({"n":3})", c}}));
  EXPECT_EQ(last_file_, fs::canonical(file).string());
  const std::uint64_t d = c + 8;
  EXPECT_EQ(tail.files().at(fs::canonical(file)).offset, d);

  // The partial line waits; completed, it is sent with its start offset.
  tail.poll_all(tx_);
  EXPECT_TRUE(drain().empty());
  append(file, "4}\n");
  tail.read_file(fs::canonical(file), tx_);
  EXPECT_EQ(drain(), (std::vector<Sent>{{R"({"n":4})", d}}));
  tail.save();

  // The state file is compact, in file order, and a new tail goes on from it.
  EXPECT_EQ(slurp(dir_ / "tail-state.json"),
            "{" + json::Value(fs::canonical(file).string()).dump() +
                ":{\"offset\":" + std::to_string(d + 8) + ",\"init_len\":" + std::to_string(a) +
                ",\"scope\":true,\"check\":\"" +
                tail.files().at(fs::canonical(file)).check.value_or("") + "\"}}");
  Tail again = open();
  append(file, "{\"n\":5}\n");
  again.poll_all(tx_);
  EXPECT_EQ(drain(), (std::vector<Sent>{{R"({"n":5})", d + 8}}));

  // Truncated below its offset: read again from the start, every line now counts as new.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << first << "{\"n\":6}\n";
  again.poll_all(tx_);
  EXPECT_EQ(drain(), (std::vector<Sent>{{json::to_compact(json::Value::parse(first)), 0},
                                        {R"({"n":6})", a}}));
}

// A state file is read to a bound: one grown past it starts afresh, never held whole.
// A recorder killed before the journal holds the lines the tail sent: the state file has not
// moved past them, so the next tail sends them again, as the same deliveries. It moves on as the
// journal's acknowledgements come, in the order of the file.
TEST_F(TailTest, TheStateFileMovesOnOnlyAsFarAsTheJournalHolds) {
  const fs::path file = project_ / "s.jsonl";
  const fs::path state = dir_ / "tail-state.json";
  const std::string first = cwd_line(workspace_);
  append(file, first);
  auto acks = std::make_shared<JournalAcks>();
  auto opened = [&](std::shared_ptr<JournalAcks> with) {
    return Tail::open(claude_code::transcript_source(config_), start_, state, std::move(with));
  };
  auto saved_offset = [&] {
    auto files = tail::read_state(slurp(state));
    return files && files->count(fs::canonical(file)) ? files->at(fs::canonical(file)).offset
                                                      : UINT64_MAX;
  };
  auto sent_ids = [&] {
    std::vector<std::string> ids;
    while (auto e = rx_.try_recv()) {
      EXPECT_TRUE(e->delivery_id().has_value());
      if (e->delivery_id()) ids.emplace_back(*e->delivery_id());
    }
    return ids;
  };

  Tail tail = opened(acks);
  tail.poll_all(tx_);
  tail.save();
  EXPECT_EQ(saved_offset(), first.size());  // nothing was sent: nothing to wait for
  append(file, "{\"n\":1}\n{\"n\":2}\n");
  tail.poll_all(tx_);
  tail.save();
  const std::vector<std::string> sent = sent_ids();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0], sent[1]);
  EXPECT_EQ(saved_offset(), first.size());

  // Killed now: the next tail reads both lines again, with the ids they had.
  {
    Tail again = opened(std::make_shared<JournalAcks>());
    again.poll_all(tx_);
    again.save();
    EXPECT_EQ(sent_ids(), sent);
  }
  // The second line's acknowledgement alone does not move the file past the first.
  acks->settle("claude-code", sent[1]);
  acks->settle("codex", sent[0]);  // another source's
  tail.save();
  EXPECT_EQ(saved_offset(), first.size());
  acks->settle("claude-code", sent[0]);
  tail.save();
  EXPECT_EQ(saved_offset(), slurp(file).size());
  EXPECT_EQ(tail.saved(), tail.files());
}

TEST_F(TailTest, AStateFilePastItsBoundStartsAfresh) {
  const std::string state = R"({"/a/x.jsonl":{"offset":5,"init_len":2,"scope":true}})";
  std::ofstream(dir_ / "tail-state.json", std::ios::binary) << state;
  EXPECT_EQ(open().files().size(), 1u);
  std::ofstream(dir_ / "tail-state.json", std::ios::binary | std::ios::app)
      << std::string(tail::kMaxStateBytes, ' ');
  EXPECT_TRUE(open().files().empty());
}

TEST_F(TailTest, ScopeIsDecidedOnceByTheFirstLineWithACwd) {
  Tail tail = open();
  tail.poll_all(tx_);  // the first pass, with nothing in it yet

  // Undecided lines wait for the deciding one, then go out with it.
  const fs::path inside = project_ / "in.jsonl";
  append(inside, "{\"type\":\"summary\"}\n");
  tail.poll_all(tx_);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(tail.files().at(fs::canonical(inside)).offset, 0u);
  append(inside, cwd_line(workspace_ / "sub"));
  tail.poll_all(tx_);
  EXPECT_EQ(drain().size(), 2u);

  // A foreign transcript is never sent, even when a later line names the workspace.
  const fs::path outside = project_ / "out.jsonl";
  append(outside, cwd_line(dir_ / "elsewhere"));
  tail.poll_all(tx_);
  append(outside, cwd_line(workspace_));
  tail.poll_all(tx_);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(tail.files().at(fs::canonical(outside)).scope, false);

  // More than 4 MiB of lines and still nothing decides: given up on as soon as they pass the
  // limit, though a deciding line follows in the same read, and the journal is told.
  const fs::path big = project_ / "big.jsonl";
  std::string filler = "{\"pad\":\"" + std::string(1000, 'x') + "\"}\n";
  std::string chunk;
  while (chunk.size() <= tail::kMaxUndecided) chunk += filler;
  append(big, chunk + cwd_line(workspace_));
  tail.poll_all(tx_);
  EXPECT_EQ(tail.files().at(fs::canonical(big)), (FileTail{0, 0, false}));
  append(big, cwd_line(workspace_));
  tail.poll_all(tx_);
  EXPECT_TRUE(drain().empty());
  ASSERT_EQ(skipped_.size(), 1u);
  EXPECT_EQ(skipped_[0], "stopped following " + fs::canonical(big).string() + ": " +
                             std::to_string(chunk.size()) +
                             " bytes of transcript lines and none of them says whether it "
                             "belongs to the session");
}

TEST_F(TailTest, ALineTooLongToTakeInIsSkippedOnceAndWhatFollowsItTaken) {
  Tail tail = open();
  tail.poll_all(tx_);
  const fs::path file = project_ / "huge.jsonl";
  const std::string first = cwd_line(workspace_) + "{\"n\":1}\n";
  append(file, first);
  // A line with no end yet, far past the cap (a hole: nothing of it is on the disk).
  const std::uint64_t long_len = tail::kMaxLine + (24u << 20);
  fs::resize_file(file, first.size() + long_len);
  tail.poll_all(tx_);
  EXPECT_EQ(drain().size(), 2u);
  const std::string said = "skipped a transcript line of more than " +
                           std::to_string(tail::kMaxLine) + " bytes at offset " +
                           std::to_string(first.size()) + " of " + fs::canonical(file).string();
  EXPECT_EQ(skipped_, std::vector<std::string>{said});
  EXPECT_EQ(tail.files().at(fs::canonical(file)).offset, first.size());
  // Said once, however often the file is read before the line ends.
  tail.poll_all(tx_);
  tail.read_file(fs::canonical(file), tx_);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(skipped_.size(), 1u);

  // Its end arrives: the lines after it are taken in with their own offsets.
  append(file, "\n{\"n\":2}\n");
  tail.poll_all(tx_);
  const std::uint64_t after = first.size() + long_len + 1;
  EXPECT_EQ(drain(), (std::vector<Sent>{{R"({"n":2})", after}}));
  EXPECT_EQ(skipped_.size(), 1u);
  EXPECT_EQ(tail.files().at(fs::canonical(file)).offset, after + 8);

  // Written whole before a read: the same, in one pass.
  const fs::path whole = project_ / "whole.jsonl";
  append(whole, first);
  fs::resize_file(whole, first.size() + long_len);
  append(whole, "\n{\"n\":3}\n");
  tail.poll_all(tx_);
  EXPECT_EQ(drain().back(), (Sent{R"({"n":3})", after}));
  EXPECT_EQ(skipped_.size(), 2u);
}

// Lines that are no JSON are counted in the journal once each, never passed over unsaid; half a
// character (an escaped lone surrogate, as a tool that cuts text by UTF-16 units writes it) is
// no reason to lose a line.
TEST_F(TailTest, LinesThatAreNoJsonAreCountedAndHalfACharacterIsKept) {
  Tail tail = open();
  tail.poll_all(tx_);
  const fs::path file = project_ / "odd.jsonl";
  // Undecided lines are read again on every pass, but counted once the file is decided.
  append(file, "\xef\xbb\xbf{\"n\":1}\n");
  tail.poll_all(tx_);
  tail.poll_all(tx_);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(skipped_.empty());
  const std::string bom_line = "\xef\xbb\xbf{\"n\":1}\n";
  const std::string cwd = cwd_line(workspace_);
  const std::string pretty = "{\n  \"n\": 2\n}\n";
  const std::string latin1 = "{\"n\":\"caf\xe9\"}\n";
  const std::string utf16 = std::string("{\0\"\0n\0\"\0:\0", 10) + "3" + std::string("\0}\0", 3);
  const std::string cut = R"({"n":"cut \ud83d"})"
                          "\n";
  append(file, cwd + pretty + latin1 + utf16 + "\n" + cut);
  tail.poll_all(tx_);
  const std::uint64_t cut_at =
      bom_line.size() + cwd.size() + pretty.size() + latin1.size() + utf16.size() + 1;
  const std::vector<Sent> sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Sent{"{\"n\":\"cut \xef\xbf\xbd\"}", cut_at}));
  const std::string shown = fs::canonical(file).string();
  EXPECT_EQ(skipped_, std::vector<std::string>{
                          "skipped 6 transcript lines of " + shown +
                          " that are not JSON, the first at offset 0 (expected value at line 1 "
                          "column 1)"});
  // Each later read says what it skipped, once.
  append(file, "not json\n{\"n\":4}\n");
  tail.poll_all(tx_);
  tail.poll_all(tx_);
  EXPECT_EQ(drain().size(), 1u);
  ASSERT_EQ(skipped_.size(), 2u);
  EXPECT_EQ(skipped_[1], "skipped 1 transcript line of " + shown + " that is not JSON, at offset " +
                             std::to_string(cut_at + cut.size()) +
                             " (expected ident at line 1 column 2)");
}

// A tool that writes its transcript anew and renames it over the old one, or rewrites it in
// place, longer than what was read: the new file is read from its start, so every new line is
// sent once, also when the name still leads to the same file or no recorder saw the rename (the
// bytes before the offset are no longer those read).
TEST_F(TailTest, ATranscriptWrittenAnewIsReadFromItsStart) {
  enum class Way { kRenamed, kRenamedWhileNoRecorderRan, kInPlace };
  const std::string cwd = cwd_line(workspace_);
  // Its earlier lines rewritten shorter: the old offset falls among the new lines.
  std::string rewritten = cwd + "{\"n\":1}\n";
  std::vector<std::string> fresh;
  for (int n = 2; n <= 5; ++n) {
    fresh.push_back("{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(100, 'y') + "\"}");
    rewritten += fresh.back() + "\n";
  }
  for (const Way way : {Way::kRenamed, Way::kRenamedWhileNoRecorderRan, Way::kInPlace}) {
    SCOPED_TRACE(static_cast<int>(way));
    // Each way on its own: no earlier file or state.
    fs::remove_all(project_);
    fs::create_directories(project_);
    fs::remove(dir_ / "tail-state.json");
    const fs::path file = project_ / "re.jsonl";
    std::optional<Tail> tail = open();
    tail->poll_all(tx_);
    append(file, cwd + "{\"n\":1,\"pad\":\"" + std::string(200, 'x') + "\"}\n");
    tail->poll_all(tx_);
    EXPECT_EQ(drain().size(), 2u);
    ASSERT_GT(rewritten.size(), tail->files().at(fs::canonical(file)).offset);
    if (way == Way::kInPlace) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << rewritten;
    } else {
      if (way == Way::kRenamedWhileNoRecorderRan) {
        tail->save();
        tail.reset();
      }
      const fs::path temp = project_ / "re.jsonl.tmp";
      append(temp, rewritten);
      fs::rename(temp, file);
      if (!tail) tail = open();
    }
    tail->poll_all(tx_);
    const std::vector<Sent> sent = drain();
    for (const std::string& line : fresh) {
      const std::string compact = json::to_compact(json::Value::parse(line));
      EXPECT_EQ(
          std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.line == compact; }),
          1)
          << line;
    }
    EXPECT_EQ(tail->files().at(fs::canonical(file)).offset, rewritten.size());
    EXPECT_TRUE(skipped_.empty());
    // From there it is followed as before.
    append(file, "{\"n\":6}\n");
    tail->poll_all(tx_);
    EXPECT_EQ(drain(), (std::vector<Sent>{{R"({"n":6})", rewritten.size()}}));
  }
}

TEST_F(TailTest, LinesLongerThanOneReadKeepTheirOffsets) {
  Tail tail = open();
  tail.poll_all(tx_);
  const fs::path file = project_ / "long.jsonl";
  const std::string first = cwd_line(workspace_);
  const std::string long_line = "{\"pad\":\"" + std::string(3 * 1024 * 1024 / 2, 'y') + "\"}\n";
  append(file, first + long_line + "{\"n\":1}\n{\"n\":");
  tail.poll_all(tx_);
  auto sent = drain();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].offset, first.size());
  EXPECT_EQ(sent[1].line.size(), long_line.size() - 1);
  EXPECT_EQ(sent[2], (Sent{R"({"n":1})", first.size() + long_line.size()}));
  EXPECT_EQ(tail.files().at(fs::canonical(file)).offset, first.size() + long_line.size() + 8);
}

TEST_F(TailTest, LinesFromBeforeTheRecordingStayOut) {
  // Written before the recording started: not followed until written again.
  const fs::path old = project_ / "old.jsonl";
  append(old, cwd_line(workspace_));
  fs::last_write_time(old, fs::file_time_type::clock::now() - 2h);
  Tail tail = open();
  tail.poll_all(tx_);
  EXPECT_TRUE(tail.files().empty());

  const std::string before = time::format_rfc3339(time::add(start_, -1min));
  const std::string after = time::format_rfc3339(time::add(start_, 1min));
  append(old, "{\"timestamp\":\"" + before + "\"}\n{\"timestamp\":\"" + after + "\"}\n");
  append(old, "{\"timestamp\":\"" + after.substr(0, 10) + " " + after.substr(11) + "\"}\n");
  tail.poll_all(tx_);
  // Found by a later pass: its old line without a time still decides the scope but is not
  // sent, since it lies below the length the file had when the recording began; of the new
  // lines the one timed before the start is dropped.
  const std::uint64_t old_len = cwd_line(workspace_).size();
  auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(tail.files().at(fs::canonical(old)).init_len, old_len);
  EXPECT_EQ(sent[0].line, "{\"timestamp\":\"" + after + "\"}");
  EXPECT_GT(sent[0].offset, old_len);

  // A file created after the start is read whole, its lines without a time included.
  const fs::path fresh = project_ / "new.jsonl";
  append(fresh, cwd_line(workspace_) + "{\"n\":1}\n");
  tail.poll_all(tx_);
  sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].offset, 0u);

  // One that was there before the start but is shorter when written again was rewritten: read
  // whole.
  const fs::path rewritten = project_ / "rewritten.jsonl";
  append(rewritten, cwd_line(workspace_) + cwd_line(workspace_));
  fs::last_write_time(rewritten, fs::file_time_type::clock::now() - 2h);
  Tail second = open();
  second.poll_all(tx_);
  drain();
  std::ofstream(rewritten, std::ios::binary | std::ios::trunc) << cwd_line(workspace_);
  second.poll_all(tx_);
  sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].offset, 0u);
}

TEST_F(TailTest, ContextLinesFromBeforeTheRecordingArePrimingLines) {
  tail::TailSource source;
  source.name = "claude-code";  // checked by drain(); only the rules matter here
  const fs::path file = dir_ / "rollout.jsonl";
  source.candidates = [file] { return std::vector<fs::path>{file}; };
  source.watch_dirs = [] { return std::vector<fs::path>{}; };
  source.decide_scope = [](const json::Value& line) -> std::optional<bool> {
    if (line.value("type", "") != "session_meta") return std::nullopt;
    return true;
  };
  source.is_context_line = [](const json::Value& line) {
    return line.value("type", "") == "session_meta" || line.value("type", "") == "turn_context";
  };
  const std::string before = time::format_rfc3339(time::add(start_, -1min));
  const std::string meta = R"({"type":"session_meta"})"
                           "\n";
  const std::string old_turn = R"({"type":"turn_context","timestamp":")" + before + "\"}\n";
  const std::string old_msg = R"({"type":"msg","timestamp":")" + before + "\"}\n";
  append(file, meta + old_turn + old_msg);
  Tail tail = Tail::open(source, start_, std::nullopt);
  tail.poll_all(tx_);
  append(file, "{\"type\":\"msg\"}\n");
  tail.poll_all(tx_);
  const std::uint64_t end = meta.size() + old_turn.size() + old_msg.size();
  EXPECT_EQ(drain(),
            (std::vector<Sent>{{R"({"type":"session_meta"})", 0, true},
                               {json::to_compact(json::Value::parse(old_turn)), meta.size(), true},
                               {R"({"type":"msg"})", end, false}}));
}

TEST(TailState, ReadsOnlyWellFormedStateFiles) {
  auto files = tail::read_state(
      R"({"/a/x.jsonl":{"offset":5,"init_len":2,"scope":null,"extra":[1]},"/a/y.jsonl":{"init_len":0,"offset":1}})");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("/a/x.jsonl"), (FileTail{5, 2, std::nullopt}));
  EXPECT_EQ(files->at("/a/y.jsonl"), (FileTail{1, 0, std::nullopt}));
  for (const char* bad :
       {"", "[]", R"({"/a":{"offset":1}})", R"({"/a":{"offset":-1,"init_len":0}})",
        R"({"/a":{"offset":1,"init_len":0,"offset":2}})",
        R"({"/a":{"offset":1,"init_len":0},"/a":{"offset":1,"init_len":0}})",
        R"({"/a":{"offset":1,"init_len":0,"scope":1}})", "{} x"}) {
    EXPECT_FALSE(tail::read_state(bad).has_value()) << bad;
  }
  // Paths sort component by component, not byte by byte.
  tail::FileMap map{{"/a-b", {}}, {"/a/b", {1, 1, true}}};
  EXPECT_EQ(
      *tail::write_state(map),
      R"({"/a/b":{"offset":1,"init_len":1,"scope":true},"/a-b":{"offset":0,"init_len":0,"scope":null}})");
  EXPECT_FALSE(
      tail::write_state(tail::FileMap{{fs::path("/") / testkit::path_without_text("bad"), {}}})
          .has_value());
}

TEST(TailPaths, WorkspaceMembershipAndProjectNames) {
  testkit::TempDir tmp("vq-tail-paths");
  const fs::path ws = tmp.path() / "ws";
  fs::create_directories(ws / "in");
  fs::create_directory_symlink(ws / "in", tmp.path() / "link");
  EXPECT_TRUE(codex::path_in_workspace(ws.string(), ws));
  EXPECT_TRUE(codex::path_in_workspace("file://" + (ws / "in" / "x").string(), ws));
  EXPECT_TRUE(codex::path_in_workspace((tmp.path() / "link").string(), ws));
  EXPECT_FALSE(codex::path_in_workspace(ws.string() + "-other", ws));
  EXPECT_FALSE(codex::path_in_workspace((tmp.path() / "missing").string(), ws));

  auto config =
      claude_code::project_dir(tmp.path() / "projects", "/home/ü.x/" + std::string(300, 'a'));
  EXPECT_EQ(config.project_name.size(), 200u);
  EXPECT_TRUE(config.project_name.starts_with("-home---x-aaa"));
  auto short_config = claude_code::project_dir(tmp.path() / "projects", "/w/p");
  for (const char* name : {"-w-p", "-w-p-2", "-w-pq", "x-w-p"}) {
    fs::create_directories(tmp.path() / "projects" / name);
  }
  fs::create_directory_symlink(tmp.path() / "projects" / "-w-p",
                               tmp.path() / "projects" / "-w-p-link");
  EXPECT_EQ(claude_code::matching_project_dirs(short_config),
            (std::vector<fs::path>{tmp.path() / "projects" / "-w-p",
                                   tmp.path() / "projects" / "-w-p-2"}));
}

TEST_F(TailTest, TaskReadsOnChangesAndTicksAndGoesOnFromItsState) {
  const fs::path state = dir_ / "tail-claude-code.json";
  const fs::path first = project_ / "a.jsonl";
  append(first, cwd_line(workspace_));
  auto run_task = [&](tail::Sink sink) {
    return std::thread([this, state, sink = std::move(sink)]() mutable {
      (void)tail::run(claude_code::transcript_source(config_), state, start_, std::move(sink));
    });
  };
  auto wait_for = [&](std::size_t n, std::vector<Sent>& got) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (got.size() < n && std::chrono::steady_clock::now() < give_up) {
      if (auto e = rx_.recv_for(100ms)) {
        got.push_back(
            Sent{json::to_compact(e->payload), e->meta["offset"].get<std::uint64_t>(), false});
      }
    }
    return got.size() >= n;
  };

  std::thread task = run_task(tx_);
  tx_ = tail::Sink();
  std::vector<Sent> got;
  std::this_thread::sleep_for(200ms);
  append(first, "{\"n\":1}\n{\"n\":");
  ASSERT_TRUE(wait_for(1, got));
  append(first, "2}\n");
  // A new file in a new folder of the project.
  fs::create_directories(project_ / "sub" / "deeper");
  const fs::path second = project_ / "sub" / "deeper" / "b.jsonl";
  append(second, cwd_line(workspace_) + "{\"m\":1}\n");
  // Another project folder of the same workspace, made after the start.
  const fs::path third_dir = config_.projects_root / (config_.project_name + "-2");
  fs::create_directories(third_dir);
  append(third_dir / "c.jsonl", cwd_line(workspace_));
  ASSERT_TRUE(wait_for(5, got));

  // The recorder stops taking envelopes: the task saves its state and ends at its next tick.
  rx_ = sync::Receiver<schema::Envelope>();
  task.join();
  append(first, "{\"n\":3}\n");

  auto [tx, rx] = sync::make_channel<schema::Envelope>();
  rx_ = std::move(rx);
  task = run_task(std::move(tx));
  ASSERT_TRUE(wait_for(6, got));
  // A file is read in order, so a line read again comes before the one written after it: one
  // more line in each file, once all are read, shows that nothing was sent twice.
  const std::vector<std::string> ends = {R"({"end":1})", R"({"end":2})", R"({"end":3})"};
  append(first, ends[0] + "\n");
  append(second, ends[1] + "\n");
  append(third_dir / "c.jsonl", ends[2] + "\n");
  ASSERT_TRUE(wait_for(9, got));
  while (auto e = rx_.try_recv()) got.push_back(Sent{json::to_compact(e->payload), 0, false});
  rx_ = sync::Receiver<schema::Envelope>();
  task.join();

  std::multiset<std::string> lines;
  for (const auto& s : got) {
    if (std::find(ends.begin(), ends.end(), s.line) == ends.end()) lines.insert(s.line);
  }
  EXPECT_EQ(got.size() - lines.size(), ends.size());
  const std::string cwd = json::to_compact(json::Value::parse(cwd_line(workspace_)));
  EXPECT_EQ(lines, (std::multiset<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})", cwd, cwd,
                                               R"({"m":1})"}));
}

}  // namespace
}  // namespace tail_test
}  // namespace vq::observers
