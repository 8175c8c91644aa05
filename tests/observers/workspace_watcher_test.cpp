// The workspace watcher task on a real workspace: real notices, the real git program for the
// shadow repository.
#include "observers/workspace/index_file.hpp"
#include "observers/workspace/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.hpp"
#include "git/shadow.hpp"
#include "git/snapshot_files.hpp"
#include "platform/process.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers::workspace {
namespace workspace_watcher_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string run(const fs::path& cwd, std::vector<std::string> args) {
  platform::RunCommand cmd;
  cmd.program = args.front();
  cmd.args.assign(args.begin() + 1, args.end());
  cmd.cwd = cwd;
  auto r = platform::run(cmd);
  EXPECT_TRUE(r.ok() && r->success()) << args.front() << " " << (r.ok() ? r->err : "");
  return r.ok() ? r->out : "";
}

// Runs the watcher on its own thread and gathers what it sends and writes.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_);
    setup_.shadow = {"ses_watch", dir_.path() / "session", ws_, {}};
    setup_.log = [this](std::string_view line) {
      std::lock_guard hold(mu_);
      log_.emplace_back(line);
    };
  }
  void TearDown() override { stop(); }

  void start() {
    auto [tx, rx] = sync::make_channel<schema::Envelope>();
    rx_ = std::move(rx);
    thread_ = std::thread([this, tx = std::move(tx)]() mutable {
      result_ = watch(setup_, std::move(tx));
      done_ = true;
    });
    ASSERT_TRUE(wait_for_log("[workspace] watching ")) << "no start-up line";
  }
  void stop() {
    rx_ = sync::Receiver<schema::Envelope>();
    if (thread_.joinable()) thread_.join();
  }

  bool wait_for_log(std::string_view prefix, std::chrono::seconds bound = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < give_up) {
      if (!find_log(prefix).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string find_log(std::string_view prefix) {
    std::lock_guard hold(mu_);
    for (const auto& line : log_)
      if (line.starts_with(prefix)) return line;
    return "";
  }

  // Envelopes until none has come for `quiet` (or `bound` passed); snapshots are kept apart.
  std::vector<json::Value> records(std::chrono::milliseconds quiet = 2000ms,
                                   std::chrono::seconds bound = 60s) {
    std::vector<json::Value> out;
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < give_up) {
      auto e = rx_.recv_for(quiet);
      if (!e) break;
      EXPECT_EQ(e->source, "workspace");
      EXPECT_EQ(e->surface, schema::Surface::Watcher);
      EXPECT_EQ(e->session, "ses_watch");
      if (e->payload["type"] == "snapshot") {
        snapshots_.push_back(e->payload);
      } else {
        out.push_back(e->payload);
      }
    }
    return out;
  }
  // "op:path" of each record, sorted by path (one change may straddle two settle windows).
  static std::string ops(const std::vector<json::Value>& rs) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& r : rs) items.emplace_back(r["path"], r["op"]);
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [path, op] : items) {
      if (!out.empty()) out += ' ';
      out += op + ":" + path;
    }
    return out;
  }
  // Waits for the baseline snapshot (which runs beside the notices).
  void expect_baseline() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (snapshots_.empty() && std::chrono::steady_clock::now() < give_up) {
      if (auto e = rx_.recv_for(100ms)) {
        ASSERT_EQ(e->payload["type"], "snapshot") << e->payload.dump();
        snapshots_.push_back(e->payload);
      }
    }
    ASSERT_EQ(snapshots_.size(), 1u);
    EXPECT_EQ(snapshots_[0]["reason"], "baseline");
  }
  static std::string fixture_trim(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string shadow_git(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"git", "--git-dir=" + (dir_.path() / "session/shadow.git").string()});
    return run(dir_.path(), args);
  }

  testkit::TempDir dir_;
  fs::path ws_ = dir_.path() / "ws";
  WatchSetup setup_;
  sync::Receiver<schema::Envelope> rx_;
  std::thread thread_;
  Result<void> result_ = ok();
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<json::Value> snapshots_;
};

TEST_F(WatcherTest, ChangesOnARealWorkspace) {
  write(ws_ / "keep.txt", "keep\n");
  write(ws_ / "old.txt", "old\n");
  write(ws_ / "node_modules/dep/index.js", "x\n");
  // A periodic snapshot holds up the settle windows while it runs; none comes in this test.
  setup_.config = json::Value::parse(R"({"snapshot_every": "1h"})");
  start();
  EXPECT_EQ(find_log("[workspace] watching "),
            "[workspace] watching " + ws_.string() + " (2 files)");
  expect_baseline();

  // A file written in several steps, a modified file, a deleted one, an unchanged save.
  {
    std::ofstream out(ws_ / "new.txt", std::ios::binary);
    out << "part one, " << std::flush;
    out << "part two\n";
  }
  write(ws_ / "keep.txt", "kept and changed\n");
  fs::remove(ws_ / "old.txt");
  write(ws_ / "node_modules/dep/index.js", "y\n");
  auto got = records();
  EXPECT_EQ(ops(got), "modify:keep.txt create:new.txt delete:old.txt");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]["size"], 19);
  EXPECT_EQ(got[1]["sha256"], crypto::sha256_hex("part one, part two\n"));
  write(ws_ / "keep.txt", "kept and changed\n");
  EXPECT_EQ(ops(records()), "");

  // A directory copied in whole and one moved in from outside: their files appear, and
  // changes inside them are seen afterwards.
  write(dir_.path() / "tpl/a.txt", "a\n");
  write(dir_.path() / "tpl/sub/b.txt", "b\n");
  fs::copy(dir_.path() / "tpl", ws_ / "copied", fs::copy_options::recursive);
  EXPECT_EQ(ops(records()), "create:copied/a.txt create:copied/sub/b.txt");
  fs::rename(dir_.path() / "tpl", ws_ / "moved");
  EXPECT_EQ(ops(records()), "create:moved/a.txt create:moved/sub/b.txt");
  write(ws_ / "moved/sub/c.txt", "c\n");
  write(ws_ / "copied/sub/b.txt", "bb\n");
  EXPECT_EQ(ops(records()), "modify:copied/sub/b.txt create:moved/sub/c.txt");
  fs::remove_all(ws_ / "moved");
  EXPECT_EQ(ops(records()), "delete:moved/a.txt delete:moved/sub/b.txt delete:moved/sub/c.txt");

  // A burst of 1,000 files: one create each; a file caught half-written may be followed by one
  // modify, never by a record that repeats what was already reported.
  for (int i = 0; i < 1000; ++i)
    write(ws_ / "burst" / ("f" + std::to_string(i)), "content " + std::to_string(i));
  std::map<std::string, std::vector<json::Value>> by_path;
  for (auto& r : records()) by_path[r["path"].get<std::string>()].push_back(r);
  ASSERT_EQ(by_path.size(), 1000u);
  for (const auto& [path, rs] : by_path) {
    EXPECT_EQ(rs.front()["op"], "create") << path;
    for (std::size_t i = 1; i < rs.size(); ++i) {
      EXPECT_EQ(rs[i]["op"], "modify") << path;
      EXPECT_NE(rs[i]["sha256"], rs[i - 1]["sha256"]) << path;
    }
    const std::string n = path.substr(path.find('f') + 1);
    EXPECT_EQ(rs.back()["sha256"], crypto::sha256_hex("content " + n)) << path;
  }

  EXPECT_TRUE(find_log("[workspace] snapshot").empty()) << find_log("[workspace] snapshot");
}

TEST_F(WatcherTest, BaselineAndPeriodicSnapshotsInTheShadowRepository) {
  write(ws_ / "a.txt", "a\n");
  write(ws_ / "node_modules/dep/index.js", "x\n");
  setup_.config = json::Value::parse(R"({"snapshot_every": 1})");
  start();
  expect_baseline();
  EXPECT_EQ(snapshots_[0]["files_changed"], 1);
  write(ws_ / "b.txt", "b\n");
  // The next tick commits the change; later ones find nothing and give no record.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (snapshots_.size() < 2 && std::chrono::steady_clock::now() < give_up) (void)records(200ms);
  ASSERT_EQ(snapshots_.size(), 2u);
  EXPECT_EQ(snapshots_[1]["reason"], "periodic");
  EXPECT_EQ(snapshots_[1]["files_changed"], 1);
  (void)records(3000ms);
  EXPECT_EQ(snapshots_.size(), 2u);
  EXPECT_EQ(shadow_git({"log", "--format=%s"}).substr(0, 19), "vantorque periodic ");
  EXPECT_EQ(fixture_trim(shadow_git({"rev-parse", "HEAD"})), snapshots_[1]["commit"]);
  EXPECT_EQ(shadow_git({"ls-tree", "-r", "--name-only", "HEAD"}), "a.txt\nb.txt\n");
  EXPECT_NE(shadow_git({"log", "--format=%s", "HEAD~1"}).find("vantorque baseline "),
            std::string::npos);
  EXPECT_TRUE(find_log("[workspace] snapshot").empty()) << find_log("[workspace] snapshot");
}

TEST_F(WatcherTest, WithoutGitChangesAreStillRecorded) {
  write(ws_ / "a.txt", "a");
  const fs::path empty = dir_.path() / "empty-bin";
  fs::create_directories(empty);
  testkit::ScopedEnv path("PATH", empty.string());
  setup_.config = json::Value::parse(R"({"snapshot_every": 1})");
  start();
  write(ws_ / "b.txt", "b");
  EXPECT_EQ(ops(records(2500ms)), "create:b.txt");
  EXPECT_TRUE(snapshots_.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "session/shadow.git"));
  std::lock_guard hold(mu_);
  EXPECT_EQ(log_.size(), 1u);
}

// A kept state that cannot be read and no snapshot to compare with: the changes made while no
// recorder ran are unknown, and a health record says so before anything else.
TEST_F(WatcherTest, AnUnreadableStateWithoutASnapshotIsSaidInAHealthRecord) {
  write(ws_ / "a.txt", "a");
  write(setup_.shadow.session_dir / std::string(kIndexFileName), "{\"path\": 7}\n");
  const fs::path empty = dir_.path() / "empty-bin";
  fs::create_directories(empty);
  testkit::ScopedEnv path("PATH", empty.string());
  start();
  auto first = rx_.recv_for(20s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->source, "system");
  EXPECT_EQ(first->session, "ses_watch");
  EXPECT_EQ(first->payload["kind"], "session.health");
  const json::Value& data = first->payload["data"];
  EXPECT_EQ(data["observer"], "workspace");
  EXPECT_EQ(data["status"], "degraded");
  EXPECT_NE(data["detail"].get<std::string>().find(
                "changes made while the recorder was down could not be compared"),
            std::string::npos)
      << data.dump();
  write(ws_ / "b.txt", "b");
  EXPECT_EQ(ops(records(2500ms)), "create:b.txt");
}

// With only start snapshots made just now, none shows the workspace from before the start: the
// health record says so, not that there is no snapshot.
TEST_F(WatcherTest, OnlyRecentStartSnapshotsAreSaidAsSuch) {
  write(ws_ / "a.txt", "a");
  ASSERT_TRUE(git::shadow_snapshot(setup_.shadow, "start").ok());
  write(ws_ / "a.txt", "A");
  ASSERT_TRUE(git::shadow_snapshot(setup_.shadow, "start").ok());
  write(setup_.shadow.session_dir / std::string(kIndexFileName), "{\"path\": 7}\n");
  start();
  auto first = rx_.recv_for(20s);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->payload["kind"], "session.health") << first->payload.dump();
  const std::string detail = first->payload["data"]["detail"];
  EXPECT_NE(detail.find("the shadow repository holds 2 snapshot(s), each a start snapshot under "
                        "120 s old that may already hold those changes"),
            std::string::npos)
      << detail;
  EXPECT_EQ(detail.find("no snapshot holds"), std::string::npos) << detail;
}

// A kept state that cannot be read gives way to the last snapshot: what changed since it is
// recorded, but a file made after it and deleted while no recorder ran is in neither, so a
// health record names the snapshot's time.
TEST_F(WatcherTest, AnUnreadableStateComparedWithASnapshotIsSaidInAHealthRecord) {
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>>
      damages = {
          {"garbled", [](const std::string& kept) { return "{\"path\": 7,\n" + kept; }},
          {"cut", [](const std::string& kept) { return kept.substr(0, kept.size() - 5); }},
      };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    ws_ = dir_.path() / name / "ws";
    setup_.shadow = {"ses_watch", dir_.path() / name / "session", ws_, {}};
    write(ws_ / "a.txt", "a");
    ASSERT_TRUE(git::shadow_snapshot(setup_.shadow, "periodic").ok());
    auto snapshot = git::snapshot_before(setup_.shadow, time::now_utc().secs + 3600);
    ASSERT_TRUE(snapshot.ok() && snapshot->has_value());
    // Seen by the last recorder, then edited and deleted while none ran.
    write(ws_ / "late.txt", "made after the snapshot");
    std::map<std::string, FileState> seen;
    seen["a.txt"] = *file_state(ws_, ws_ / "a.txt");
    seen["late.txt"] = *file_state(ws_, ws_ / "late.txt");
    const fs::path kept = setup_.shadow.session_dir / std::string(kIndexFileName);
    ASSERT_TRUE(save_index(seen, kept).ok());
    std::ifstream in(kept, std::ios::binary);
    const std::string damaged = damage(std::string(std::istreambuf_iterator<char>(in), {}));
    in.close();
    write(kept, damaged);
    write(ws_ / "a.txt", "changed while down");
    fs::remove(ws_ / "late.txt");

    start();
    std::vector<schema::Envelope> health;
    std::vector<json::Value> changes;
    while (auto e = rx_.recv_for(2000ms)) {
      if (e->payload["kind"] == "session.health") {
        health.push_back(*e);
      } else if (e->payload["type"] == "fs_change") {
        changes.push_back(e->payload);
      }
    }
    EXPECT_EQ(ops(changes), "modify:a.txt");
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].source, "system");
    EXPECT_EQ(health[0].session, "ses_watch");
    const json::Value& data = health[0].payload["data"];
    EXPECT_EQ(data["observer"], "workspace");
    EXPECT_EQ(data["status"], "degraded");
    EXPECT_EQ(data["detail"],
              "the watcher's last state of the workspace cannot be read, so the changes made "
              "while the recorder was down were found by comparing the workspace with the "
              "snapshot of " +
                  time::format_rfc3339(time::Instant{(*snapshot)->committed_secs, 0}) +
                  ": changes between it and the stop may be missed");
    stop();
    std::lock_guard hold(mu_);
    log_.clear();
  }
}

TEST_F(WatcherTest, TheIndexCapAndTheRecorderGoingAway) {
  for (int i = 0; i < 8; ++i) write(ws_ / ("f" + std::to_string(i)), "x");
  setup_.max_indexed = 5;
  setup_.shadow.ignore = {"coverage"};
  start();
  EXPECT_EQ(find_log("[workspace] watching "),
            "[workspace] watching " + ws_.string() + " (5 files)");
  expect_baseline();
  // Some file was left out of the index; a change to it is a create, one to an indexed file a
  // modify.
  for (int i = 0; i < 8; ++i) write(ws_ / ("f" + std::to_string(i)), "changed");
  write(ws_ / "coverage/lcov.info", "x");
  write(ws_ / "coverage2/x", "x");
  const std::string got = ops(records());
  std::size_t creates = 0, modifies = 0;
  for (std::size_t p = 0; (p = got.find("create:f", p)) != std::string::npos; ++p) ++creates;
  for (std::size_t p = 0; (p = got.find("modify:f", p)) != std::string::npos; ++p) ++modifies;
  EXPECT_EQ(creates, 3u) << got;
  EXPECT_EQ(modifies, 5u) << got;
  EXPECT_NE(got.find("create:coverage2/x"), std::string::npos) << got;
  EXPECT_EQ(got.find("coverage/"), std::string::npos) << got;

  // Dropping the receiver ends the task within about a second, with no change to report.
  const auto t0 = std::chrono::steady_clock::now();
  rx_ = sync::Receiver<schema::Envelope>();
  while (!done_ && std::chrono::steady_clock::now() - t0 < 15s) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done_);
  thread_.join();
  EXPECT_TRUE(result_.ok());
}

// The task ends after its baseline snapshot, never before: whoever started it may remove the
// session folder as soon as it returns (`dev observe` does), and a git still at work there would
// make it anew. The snapshot's record, which the recorder can no longer take, is kept for the
// finish of its session.
TEST_F(WatcherTest, ATaskWhoseRecorderIsGoneReturnsOnlyOnceItsBaselineIsTaken) {
  write(ws_ / "a.txt", "a\n");
  auto [tx, rx] = sync::make_channel<schema::Envelope>();
  rx = sync::Receiver<schema::Envelope>();  // gone before the task starts: it ends at once
  ASSERT_TRUE(watch(setup_, std::move(tx)).ok());
  EXPECT_EQ(shadow_git({"ls-tree", "-r", "--name-only", "HEAD"}), "a.txt\n");
  EXPECT_TRUE(take_unsent("ses_other").empty());
  const std::vector<schema::Envelope> kept = take_unsent("ses_watch");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].payload["reason"], "baseline");
  EXPECT_EQ(kept[0].payload["commit"], shadow_git({"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_TRUE(take_unsent("ses_watch").empty());
}

TEST(Watcher, AWorkspaceThatCannotBeWatchedEndsTheTask) {
  testkit::TempDir dir;
  WatchSetup setup;
  setup.shadow = {"ses_watch", dir.path() / "session", dir.path() / "missing", {}};
  setup.log = [](std::string_view) {};
  auto [tx, rx] = sync::make_channel<schema::Envelope>();
  auto r = watch(setup, std::move(tx));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "watch " + (dir.path() / "missing").string());
}

TEST(Watcher, SnapshotPeriod) {
  struct Case {
    const char* config;
    int seconds;
  } cases[] = {
      {R"({})", 30},
      {R"({"snapshot_every": 0})", 30},
      {R"({"snapshot_every": -5})", 30},
      {R"({"snapshot_every": 2.5})", 30},
      {R"({"snapshot_every": "0s"})", 30},
      {R"({"snapshot_every": "soon"})", 30},
      {R"({"snapshot_every": true})", 30},
      {R"({"snapshot_every": "2m"})", 120},
      {R"({"snapshot_every": "1h30m"})", 5400},
      {R"({"snapshot_every": 45})", 45},
  };
  for (const Case& c : cases)
    EXPECT_EQ(snapshot_period(json::Value::parse(c.config)).count(), c.seconds) << c.config;
  EXPECT_EQ(snapshot_period(json::Value()).count(), 30);
  // A period beyond any session is capped rather than overflowing the timer.
  EXPECT_GT(snapshot_period(json::Value::parse(R"({"snapshot_every": 18446744073709551615})")),
            std::chrono::hours(24 * 300));
}

}  // namespace
}  // namespace workspace_watcher_test
}  // namespace vq::observers::workspace
