// The self-test: only the status of the recorder that was started counts, and its failure text.
#include "start/self_test.hpp"

#include <gtest/gtest.h>

#include "recorder/status/status.hpp"
#include "support/temp_dir.hpp"

namespace vq::start::self_test {
namespace {

TEST(SelfTestAnswers, OnlyTheStartedRecordersStatusCounts) {
  testkit::TempDir dir;
  recorder::DaemonStatus status;
  status.session = "ses_selftest1";
  status.pid = 4242;
  status.canaries = {{"mcp", time::now_utc()}, {"shell", time::now_utc()}};
  recorder::DaemonStatus::write(dir.path(), status);
  const std::vector<std::string> ids = {"mcp", "shell"};
  const std::set<std::string> both = {"mcp", "shell"};
  // Left by an earlier recorder: its canaries were never sent to this one.
  EXPECT_TRUE(wait_for_canaries(dir.path(), ids, 4243, std::chrono::milliseconds(300)).empty());
  EXPECT_EQ(wait_for_canaries(dir.path(), ids, 4242, std::chrono::milliseconds(300)), both);
  // A recorder that was running already: whatever it wrote.
  EXPECT_EQ(wait_for_canaries(dir.path(), ids, std::nullopt, std::chrono::milliseconds(300)), both);
}

TEST(SelfTestAnswers, FailedTextListsEachLine) {
  EXPECT_EQ(failed_text({"a", "b"}), "Self-test failed:\na\nb");
}

}  // namespace
}  // namespace vq::start::self_test
