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
  status.canary_nonces = {{"mcp", {"n1"}}, {"shell", {"n0", "n1"}}};
  recorder::DaemonStatus::write(dir.path(), status);
  const std::vector<std::string> ids = {"mcp", "shell"};
  const std::set<std::string> both = {"mcp", "shell"};
  // Left by an earlier recorder: its canaries were never sent to this one.
  EXPECT_TRUE(
      wait_for_canaries(dir.path(), ids, "n1", 4243, std::chrono::milliseconds(300)).empty());
  EXPECT_EQ(wait_for_canaries(dir.path(), ids, "n1", 4242, std::chrono::milliseconds(300)), both);
  // A recorder whose pid is not known: its canaries count by the nonce alone.
  EXPECT_EQ(wait_for_canaries(dir.path(), ids, "n1", std::nullopt, std::chrono::milliseconds(300)),
            both);
}

// A canary that another self-test sent (spooled while no recorder ran, journalled later) answers
// nothing for this one, whichever recorder journalled it; an observer whose canary the recorder
// makes itself answers by being among the canaries.
TEST(SelfTestAnswers, OnlyACanaryCarryingThisSelfTestsNonceAnswers) {
  testkit::TempDir dir;
  recorder::DaemonStatus status;
  status.session = "ses_selftest1";
  status.pid = 4242;
  status.canaries = {{"claude-code", time::now_utc()}, {"workspace", time::now_utc()}};
  status.canary_nonces = {{"claude-code", {"earlier"}}};
  recorder::DaemonStatus::write(dir.path(), status);
  EXPECT_EQ(wait_for_canaries(dir.path(), {"claude-code", "workspace"}, "this", 4242,
                              std::chrono::milliseconds(300)),
            (std::set<std::string>{"workspace"}));
}

TEST(SelfTestAnswers, FailedTextListsEachLine) {
  EXPECT_EQ(failed_text({"a", "b"}), "Self-test failed:\na\nb");
}

}  // namespace
}  // namespace vq::start::self_test
