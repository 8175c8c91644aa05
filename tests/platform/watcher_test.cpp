// The watcher's behaviour that is the same on every system.
#include "platform/watcher.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/files.hpp"
#include "platform/watch_fixture.hpp"

namespace vq::platform {
namespace {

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
  // Moved out of every watched folder, it is gone as far as Windows tells.
  EXPECT_TRUE(recorder_.wait_for_any({WatchKind::kMovedFrom, WatchKind::kRemoved}, root_ / "old"));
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
}

TEST_F(WatcherTest, ADirectoryInsideARecursiveWatchIsNotWatchedTwice) {
  fs::create_directories(root_ / "sub");
  ASSERT_TRUE(watcher_->add(root_, Recursion::kRecursive).ok());
  ASSERT_TRUE(watcher_->add(root_ / "sub", Recursion::kFlat).ok());
  write(root_ / "sub" / "once", "x");
  write(root_ / "sub" / "marker", "x");
  write(root_ / "marker", "x");
  // Notices of one handle arrive in order, so a watch of the folder has told of `once` by the time
  // it tells of the marker written after it there; a second watch could only repeat them.
  ASSERT_TRUE(recorder_.wait_for(WatchKind::kCreated, root_ / "marker"));
  ASSERT_TRUE(recorder_.wait_for(WatchKind::kCreated, root_ / "sub" / "marker"));
  EXPECT_EQ(recorder_.count(WatchKind::kCreated, root_ / "sub" / "once"), 1);
  EXPECT_EQ(recorder_.count(WatchKind::kCreated, root_ / "sub" / "marker"), 1);
}

TEST_F(WatcherTest, MissingDirectoryIsAnError) {
  auto added = watcher_->add(root_ / "nope", Recursion::kRecursive);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "watch " + (root_ / "nope").string());
  EXPECT_TRUE(is_not_found(added.error()));
  write(root_ / "plain", "x");
  EXPECT_FALSE(watcher_->add(root_ / "plain", Recursion::kFlat).ok());
}

}  // namespace
}  // namespace vq::platform
