// The rules by which the Codex observer finds rollout files and decides which belong to the
// session: the window of day folders, the files in it, the scope given by a `session_meta` line
// and the lines that prime the normaliser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "observers/agents/codex/observer.hpp"
#include "observers/tail/tail.hpp"
#include "platform/local_time.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// An instant at a wall-clock time of the machine's own time zone, which the day folders follow.
time::Instant local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return time::Instant{static_cast<std::int64_t>(std::mktime(&tm)), 0};
}

// The day folder of the local date of `t`.
std::string day_of(time::Instant t) {
  const platform::LocalTime local = platform::local_time(t.secs).value_or(platform::LocalTime{});
  char name[32];
  std::snprintf(name, sizeof name, "%04d/%02u/%02u", local.year, local.month, local.day);
  return name;
}

void append(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

class CodexRolloutRules : public ::testing::Test {
 protected:
  // The day folders found, as "%Y/%m/%d" below the root.
  std::vector<std::string> days(time::Instant start, time::Instant now) const {
    std::vector<std::string> out;
    for (const fs::path& dir : codex::rollout_day_dirs(root_, start, now))
      out.push_back(dir.lexically_relative(root_).generic_string());
    return out;
  }
  void make_days(std::initializer_list<const char*> names) const {
    for (const char* name : names) fs::create_directories(root_ / name);
  }

  testkit::TempDir tmp_{"vq-codex-rollout"};
  fs::path root_ = tmp_.path() / "sessions";
  fs::path workspace_ = tmp_.path() / "ws";
};

TEST_F(CodexRolloutRules, DayWindowTakesThePreviousDayAndGrowsWithTime) {
  make_days({"2024/12/30", "2024/12/31", "2025/01/01", "2025/01/02", "2025/01/03", "2025/01/04",
             "2025/01/05"});
  // Started ten minutes after local midnight: yesterday's folder is in, and tomorrow's.
  const time::Instant start = local(2025, 1, 1, 0, 10);
  EXPECT_EQ(days(start, time::add(start, 30min)),
            (std::vector<std::string>{"2024/12/31", "2025/01/01", "2025/01/02"}));
  // Two days on, the window has grown to the new days; the start's end stays where it was.
  EXPECT_EQ(days(start, local(2025, 1, 3, 12, 0)),
            (std::vector<std::string>{"2024/12/31", "2025/01/01", "2025/01/02", "2025/01/03",
                                      "2025/01/04"}));
  // Days without a folder are left out, and a file where a folder should be is no day.
  fs::remove(root_ / "2025/01/02");
  fs::remove(root_ / "2025/01/03");
  append(root_ / "2025/01/03", "not a folder");
  EXPECT_EQ(days(start, local(2025, 1, 3, 12, 0)),
            (std::vector<std::string>{"2024/12/31", "2025/01/01", "2025/01/04"}));
  // No root at all: nothing, and no failure.
  EXPECT_TRUE(codex::rollout_day_dirs(tmp_.path() / "missing", start, start).empty());
}

TEST_F(CodexRolloutRules, DayWindowStopsAfterFourHundredDays) {
  const time::Instant start = local(2023, 3, 1, 12, 0);
  // The first day is 2023/02/28; the 400th date from it is 2024/04/02 (2024 is a leap year).
  make_days({"2023/02/28", "2024/04/02", "2024/04/03"});
  EXPECT_EQ(days(start, local(2025, 6, 1, 12, 0)),
            (std::vector<std::string>{"2023/02/28", "2024/04/02"}));
}

TEST_F(CodexRolloutRules, FilesAreTheJsonlFilesOfTheWindowInDateThenPathOrder) {
  const time::Instant start = local(2025, 1, 1, 0, 10);
  append(root_ / "2025/01/01/rollout-b.jsonl", "");
  append(root_ / "2025/01/01/rollout-a.jsonl", "");
  append(root_ / "2025/01/01/deeper/x/rollout-c.jsonl", "");
  append(root_ / "2025/01/01/notes.txt", "");
  append(root_ / "2025/01/01/rollout.jsonl.tmp", "");
  append(root_ / "2024/12/31/rollout-z.jsonl", "");
  append(root_ / "2024/12/30/rollout-old.jsonl", "");  // before the window
  append(root_ / "2025/01/03/rollout-later.jsonl", "");
  std::vector<std::string> files;
  for (const fs::path& f : codex::rollout_files(root_, start, time::add(start, 1h)))
    files.push_back(f.lexically_relative(root_).generic_string());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "2024/12/31/rollout-z.jsonl", "2025/01/01/deeper/x/rollout-c.jsonl",
                       "2025/01/01/rollout-a.jsonl", "2025/01/01/rollout-b.jsonl"}));
  // A day later the window reaches the file of the 3rd.
  EXPECT_EQ(codex::rollout_files(root_, start, local(2025, 1, 2, 9, 0)).back(),
            root_ / "2025/01/03/rollout-later.jsonl");
}

TEST_F(CodexRolloutRules, OnlyTheSessionMetaLineDecidesTheScope) {
  fs::create_directories(workspace_ / "sub");
  const std::string quoted = nlohmann::json(workspace_.string()).dump();
  const std::string ws = quoted.substr(1, quoted.size() - 2);  // as text inside a JSON string
  struct Case {
    std::string line;
    std::optional<bool> scope;
  };
  const std::vector<Case> cases = {
      {R"({"type":"event_msg","payload":{"type":"user_message","cwd":")" + ws + R"("}})",
       std::nullopt},
      {R"({"type":"turn_context","payload":{"cwd":")" + ws + R"("}})", std::nullopt},
      {R"({"payload":{"cwd":")" + ws + R"("}})", std::nullopt},
      {R"([{"type":"session_meta"}])", std::nullopt},
      {R"("session_meta")", std::nullopt},
      {R"({"type":"session_meta","payload":{"cwd":")" + ws + R"("}})", true},
      {R"({"type":"session_meta","payload":{"cwd":")" + ws + R"(/sub"}})", true},
      {R"({"type":"session_meta","payload":{"cwd":"file://)" + ws + R"(/sub"}})", true},
      {R"({"type":"session_meta","payload":{"cwd":")" + ws + R"(-other"}})", false},
      {R"({"type":"session_meta","payload":{"id":"S"}})", false},
      {R"({"type":"session_meta","payload":{"cwd":7}})", false},
      {R"({"type":"session_meta","payload":"x"})", false},
      {R"({"type":"session_meta"})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(codex::session_meta_in_scope(workspace_, Value::parse(c.line)), c.scope) << c.line;
}

TEST(CodexContextLines, SessionTurnAndTaskStart) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"type":"session_meta","payload":{}})", true},
      {R"({"type":"turn_context"})", true},
      {R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"u1"}})", true},
      {R"({"type":"event_msg","payload":{"type":"user_message"}})", false},
      {R"({"type":"event_msg","payload":"task_started"})", false},
      {R"({"type":"event_msg"})", false},
      {R"({"type":"response_item","payload":{"type":"task_started"}})", false},
      {R"({"type":"Session_meta"})", false},
      {R"({"payload":{"type":"task_started"}})", false},
      {R"(["session_meta"])", false},
  };
  for (const auto& [line, context] : cases)
    EXPECT_EQ(codex::is_context_line(Value::parse(line)), context) << line;
}

// Through the tail: a rollout file is held, undecided, until its session line arrives; one that
// belongs elsewhere is never read again.
TEST_F(CodexRolloutRules, FileStaysUndecidedUntilItsSessionMetaLine) {
  fs::create_directories(workspace_);
  const time::Instant start = time::add(time::now_utc(), -1h);
  const std::string stamp = time::format_rfc3339(time::now_utc());
  tail::Tail tail =
      tail::Tail::open(codex::rollout_source(root_, workspace_, start), start, std::nullopt);
  auto [tx, rx] = sync::make_channel<schema::Envelope>();
  const auto drain = [&rx = rx] {
    std::vector<std::string> lines;
    while (auto e = rx.try_recv()) {
      EXPECT_EQ(e->source, "codex");
      lines.push_back(e->payload.value("type", ""));
    }
    return lines;
  };
  tail.poll_all(tx);  // the first pass finds nothing yet

  const fs::path mine = root_ / day_of(time::now_utc()) / "rollout-mine.jsonl";
  const fs::path other = root_ / day_of(time::now_utc()) / "rollout-other.jsonl";
  const std::string msg = R"({"type":"event_msg","timestamp":")" + stamp +
                          R"(","payload":{"type":"user_message"}})"
                          "\n";
  append(mine, msg);
  append(other, msg);
  tail.poll_all(tx);
  EXPECT_TRUE(drain().empty());
  ASSERT_EQ(tail.files().size(), 2u);
  EXPECT_EQ(tail.files().at(mine).scope, std::nullopt);
  EXPECT_EQ(tail.files().at(other).scope, std::nullopt);
  tail.poll_all(tx);
  EXPECT_TRUE(drain().empty());  // still undecided: nothing goes out, nothing is lost

  append(mine, R"({"type":"session_meta","timestamp":")" + stamp + R"(","payload":{"cwd":)" +
                   nlohmann::json(workspace_.string()).dump() + "}}\n");
  append(other, R"({"type":"session_meta","timestamp":")" + stamp +
                    R"(","payload":{"cwd":"/somewhere/else"}})"
                    "\n");
  tail.poll_all(tx);
  EXPECT_EQ(drain(), (std::vector<std::string>{"event_msg", "session_meta"}));
  EXPECT_EQ(tail.files().at(mine).scope, true);
  EXPECT_EQ(tail.files().at(other).scope, false);

  append(mine, msg);
  append(other, msg);
  tail.poll_all(tx);
  EXPECT_EQ(drain(), (std::vector<std::string>{"event_msg"}));
}

}  // namespace
}  // namespace vq::observers
