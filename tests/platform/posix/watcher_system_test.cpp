// What inotify tells of a deleted watched directory, and of dropped notices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/watch_fixture.hpp"

namespace vq::platform {
namespace {

TEST_F(WatcherTest, ADeletedWatchedDirectoryIsReportedAndNoLongerWatched) {
  ASSERT_TRUE(watcher_->add(root_, Recursion::kFlat).ok());
  fs::create_directory(root_ / "gone");
  ASSERT_TRUE(watcher_->add(root_ / "gone", Recursion::kFlat).ok());
  fs::remove(root_ / "gone");
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kRemoved, root_ / "gone"));
  write(root_ / "marker2", "x\n");
  ASSERT_TRUE(recorder_.wait_for(WatchKind::kCreated, root_ / "marker2"));
  EXPECT_FALSE(watcher_->watching(root_ / "gone"));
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
  expect_tree_renewed();
}

}  // namespace
}  // namespace vq::platform
