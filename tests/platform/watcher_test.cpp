#include "platform/watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the watcher reports and lets a test wait for a notice it expects.
class Recorder {
 public:
  Watcher::Handler handler() {
    return [this](const Result<WatchEvent>& event) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !paused_; });
      if (event.ok()) {
        events_.push_back(*event);
      } else {
        ++errors_;
      }
      cv_.notify_all();
    };
  }

  bool wait_for(WatchKind kind, const fs::path& path) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return seen_locked(kind, path); });
  }
  bool seen(WatchKind kind, const fs::path& path) {
    std::lock_guard lock(mu_);
    return seen_locked(kind, path);
  }
  bool wait_for_overflow() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const auto& e : events_) {
        if (e.kind == WatchKind::kOverflow && e.paths.empty()) return true;
      }
      return false;
    });
  }
  void pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  void resume() {
    std::lock_guard lock(mu_);
    paused_ = false;
    cv_.notify_all();
  }
  int errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  bool seen_locked(WatchKind kind, const fs::path& path) const {
    for (const auto& e : events_) {
      if (e.kind != kind) continue;
      for (const auto& p : e.paths) {
        if (p == path) return true;
      }
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchEvent> events_;
  int errors_ = 0;
  bool paused_ = false;
};

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Watcher::create(recorder_.handler());
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    watcher_ = std::move(*made);
  }
  void TearDown() override {
    recorder_.resume();
    watcher_.reset();
  }

  testkit::TempDir tmp_{"vq-watch"};
  fs::path root_ = tmp_.path();
  Recorder recorder_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatcherTest, FlatWatchReportsFileChangesWithTheirPaths) {
  ASSERT_TRUE(watcher_->add(root_, Recursion::kFlat).ok());
  EXPECT_TRUE(watcher_->watching(root_));
  fs::create_directory(root_ / "sub");
  write(root_ / "a.jsonl", "x\n");
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kCreated, root_ / "a.jsonl"));
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kModified, root_ / "a.jsonl"));
  fs::rename(root_ / "a.jsonl", root_ / "b.jsonl");
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kMovedFrom, root_ / "a.jsonl"));
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kMovedTo, root_ / "b.jsonl"));
  fs::remove(root_ / "b.jsonl");
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kRemoved, root_ / "b.jsonl"));
  // A flat watch does not reach into the new directory.
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kCreated, root_ / "sub"));
  EXPECT_FALSE(watcher_->watching(root_ / "sub"));
}

TEST_F(WatcherTest, RecursiveWatchFollowsNewDirectoriesAndReportsWhatTheyHold) {
  fs::create_directories(root_ / "old" / "deep");
  ASSERT_TRUE(watcher_->add(root_, Recursion::kRecursive).ok());
  EXPECT_TRUE(watcher_->watching(root_ / "old" / "deep"));

  write(root_ / "old" / "deep" / "t.jsonl", "x\n");
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kModified, root_ / "old" / "deep" / "t.jsonl"));

  // A tree made at once, faster than its watches can be added: its file is still reported.
  fs::create_directories(root_ / "new" / "inner");
  write(root_ / "new" / "inner" / "n.jsonl", "y\n");
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kCreated, root_ / "new" / "inner" / "n.jsonl"));
  EXPECT_TRUE(watcher_->watching(root_ / "new" / "inner"));
  write(root_ / "new" / "inner" / "n.jsonl", "z\n");
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kModified, root_ / "new" / "inner" / "n.jsonl"));

  // A directory moved out loses its watches; one moved in gains them.
  fs::rename(root_ / "old", tmp_.path().parent_path() / (root_.filename().string() + "-out"));
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kMovedFrom, root_ / "old"));
  EXPECT_FALSE(watcher_->watching(root_ / "old" / "deep"));
  fs::remove_all(tmp_.path().parent_path() / (root_.filename().string() + "-out"));
}

TEST_F(WatcherTest, RemovedWatchesReportNothingMore) {
  fs::create_directories(root_ / "a" / "b");
  ASSERT_TRUE(watcher_->add(root_ / "a", Recursion::kRecursive).ok());
  ASSERT_TRUE(watcher_->add(root_, Recursion::kFlat).ok());
  watcher_->remove(root_ / "a");
  EXPECT_FALSE(watcher_->watching(root_ / "a"));
  EXPECT_FALSE(watcher_->watching(root_ / "a" / "b"));
  EXPECT_TRUE(watcher_->watching(root_));
  write(root_ / "a" / "b" / "quiet.jsonl", "x\n");
  write(root_ / "marker", "x\n");
  // Notices of one handle arrive in order, so the marker comes after anything about quiet.jsonl.
  ASSERT_TRUE(recorder_.wait_for(WatchKind::kCreated, root_ / "marker"));
  EXPECT_FALSE(recorder_.seen(WatchKind::kCreated, root_ / "a" / "b" / "quiet.jsonl"));

  // A watched directory that is deleted reports that and no longer counts as watched.
  fs::create_directory(root_ / "gone");
  ASSERT_TRUE(watcher_->add(root_ / "gone", Recursion::kFlat).ok());
  fs::remove(root_ / "gone");
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kRemoved, root_ / "gone"));
  write(root_ / "marker2", "x\n");
  ASSERT_TRUE(recorder_.wait_for(WatchKind::kCreated, root_ / "marker2"));
  EXPECT_FALSE(watcher_->watching(root_ / "gone"));
}

TEST_F(WatcherTest, MissingDirectoryIsAnError) {
  auto added = watcher_->add(root_ / "nope", Recursion::kRecursive);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "watch " + (root_ / "nope").string());
  EXPECT_TRUE(is_not_found(added.error()));
  write(root_ / "plain", "x");
  EXPECT_FALSE(watcher_->add(root_ / "plain", Recursion::kFlat).ok());
}

TEST_F(WatcherTest, DroppedNoticesAreReportedAsOverflow) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "notice queue limit " << limit;
  fs::create_directories(root_ / "tree" / "gone");
  ASSERT_TRUE(watcher_->add(root_, Recursion::kFlat).ok());
  ASSERT_TRUE(watcher_->add(root_ / "tree", Recursion::kRecursive).ok());
  // Hold the handler so the system queue fills up behind it.
  recorder_.pause();
  write(root_ / "first", "x");
  // Writes to two files in turn, so no notice repeats the one before it and none are merged.
  int a = ::open((root_ / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int b = ::open((root_ / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (long i = 0; i < limit; ++i) {
    ASSERT_EQ(::write(a, "x", 1), 1);
    ASSERT_EQ(::write(b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  // Made and removed while notices are being dropped: nothing about them arrives.
  fs::create_directories(root_ / "tree" / "made" / "deep");
  fs::remove(root_ / "tree" / "gone");
  recorder_.resume();
  EXPECT_TRUE(recorder_.wait_for_overflow());
  EXPECT_EQ(recorder_.errors(), 0);
  // The overflow renewed the tree's watches: the new directories are watched, the gone one no
  // longer counts, and what lands in them is reported.
  EXPECT_TRUE(watcher_->watching(root_ / "tree" / "made" / "deep"));
  EXPECT_FALSE(watcher_->watching(root_ / "tree" / "gone"));
  write(root_ / "tree" / "made" / "deep" / "late", "x");
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kCreated, root_ / "tree" / "made" / "deep" / "late"));
}

}  // namespace
}  // namespace vq::platform
