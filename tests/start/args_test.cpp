#include "start/args.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <fstream>

#include "support/temp_dir.hpp"

namespace vq::start {
namespace {

using session::ObserverState;
using session::ObserverStatus;

TEST(LogTail, KeepsTheLastTwentyLines) {
  testkit::TempDir dir;
  const auto log = dir.path() / "daemon.log";
  const auto write = [&](const std::string& text) {
    std::ofstream(log, std::ios::binary | std::ios::trunc) << text;
  };
  std::string text, expected;
  for (int i = 1; i <= 25; ++i) {
    text += "line " + std::to_string(i) + "\r\n";
    if (i >= 6) expected += (expected.empty() ? "" : "\n") + ("line " + std::to_string(i));
  }
  write(text);
  EXPECT_EQ(log_tail(log), expected);
  write("a\n\nb");
  EXPECT_EQ(log_tail(log), "a\n\nb");
  write("bad \xff\n");
  EXPECT_EQ(log_tail(log), "");
  EXPECT_EQ(log_tail(dir.path() / "missing.log"), "");
#ifndef _WIN32
  // The process's peak so far: what this test adds to it is what counts.
  struct rusage before {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  // Only the end of a log grown huge is read (sparse here: no disk taken).
  write("first\n");
  std::filesystem::resize_file(log, std::uintmax_t{2} << 30);
  std::ofstream(log, std::ios::binary | std::ios::app) << "\nline a\nline b\n";
  EXPECT_EQ(log_tail(log), "line a\nline b");
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT((usage.ru_maxrss - before.ru_maxrss) / 1024, 200) << "MiB added to the peak";
#endif
}

TEST(SelfTestIds, LeavesOutFailedAndTheBrowserOutsideItsProfile) {
  const auto state = [](std::string id, ObserverStatus status) {
    ObserverState s;
    s.id = std::move(id);
    s.status = status;
    return s;
  };
  const std::vector<ObserverState> states = {
      state("claude-code", ObserverStatus::Armed), state("shell", ObserverStatus::Degraded),
      state("browser", ObserverStatus::Armed), state("mcp", ObserverStatus::Failed)};
  EXPECT_EQ(self_test_ids(states, schema::Profile::Local),
            (std::vector<std::string>{"claude-code", "shell"}));
  EXPECT_EQ(self_test_ids(states, schema::Profile::Browser),
            (std::vector<std::string>{"claude-code", "shell", "browser"}));
}

}  // namespace
}  // namespace vq::start
