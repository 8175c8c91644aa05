// What ReadDirectoryChangesW tells of a deleted watched directory, and of dropped notices.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/watch_fixture.hpp"
#include "support/wine.hpp"

namespace vq::platform {
namespace {

TEST_F(WatcherTest, ADeletedWatchedDirectoryIsReportedAndNoLongerWatched) {
  if (testkit::under_wine()) {
    GTEST_SKIP() << "Wine keeps a deleted folder until its last handle closes and reports no "
                    "pending deletion, so the watcher cannot tell";
  }
  ASSERT_TRUE(watcher_->add(root_, Recursion::kFlat).ok());
  fs::create_directory(root_ / "gone");
  ASSERT_TRUE(watcher_->add(root_ / "gone", Recursion::kFlat).ok());
  fs::remove(root_ / "gone");
  EXPECT_TRUE(recorder_.wait_for(WatchKind::kRemoved, root_ / "gone"));
  EXPECT_FALSE(watcher_->watching(root_ / "gone"));
}

TEST_F(WatcherTest, DroppedNoticesAreReportedAsOverflowAndTheTreesWalkedAgain) {
  fs::create_directories(root_ / "tree" / "gone");
  ASSERT_TRUE(watcher_->add(root_, Recursion::kFlat).ok());
  ASSERT_TRUE(watcher_->add(root_ / "tree", Recursion::kRecursive).ok());
  // Hold the handler so the system's buffer fills up behind it: many files with long names.
  recorder_.pause();
  write(root_ / "first", "x");
  const std::string stem(120, 'n');
  for (int i = 0; i < 2000; ++i) write(root_ / (stem + std::to_string(i)), "x");
  fs::create_directories(root_ / "tree" / "made" / "deep");
  fs::remove(root_ / "tree" / "gone");
  recorder_.resume();
  if (!recorder_.wait_for_overflow()) {
    if (testkit::under_wine()) {
      GTEST_SKIP() << "Wine keeps every notice for a watch and never reports an overflow";
    }
    FAIL() << "no overflow reported";
  }
  expect_tree_renewed();
}

}  // namespace
}  // namespace vq::platform
