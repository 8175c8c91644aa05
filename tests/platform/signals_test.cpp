// A process that must end quietly, through this test binary run as a child: the disabled tests
// below are what the child runs, picked by a filter.
#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/process.hpp"

namespace vq::platform {
namespace {

void quiet_child() {
  exit_quietly_on_faults();
  ASSERT_TRUE(discard_standard_error().ok());
  std::cerr << "not seen" << std::endl;
  std::fputs("not seen either\n", stderr);
}

TEST(QuietChild, DISABLED_Aborts) {
  quiet_child();
  std::abort();
}

TEST(QuietChild, DISABLED_Faults) {
  quiet_child();
  std::raise(SIGSEGV);
  std::_Exit(3);
}

TEST(QuietChild, DISABLED_WritesToStandardError) {
  std::cerr << "seen" << std::endl;
  std::_Exit(4);
}

RunResult run_child(const std::string& name) {
  auto self = current_executable();
  EXPECT_TRUE(self.has_value());
  RunCommand cmd;
  cmd.program = self.value_or("");
  cmd.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=QuietChild.DISABLED_" + name};
  auto r = run(cmd);
  EXPECT_TRUE(r.ok());
  return r.value_or(RunResult{});
}

TEST(Signals, AQuietProcessEndsWithSuccessAndNothingOnStandardError) {
  for (const char* name : {"Aborts", "Faults"}) {
    const RunResult r = run_child(name);
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_EQ(r.err, "") << name;
  }
  // Without it, the same child's standard error arrives.
  const RunResult loud = run_child("WritesToStandardError");
  EXPECT_EQ(loud.exit_code, 4);
  EXPECT_NE(loud.err.find("seen"), std::string::npos);
}

}  // namespace
}  // namespace vq::platform
