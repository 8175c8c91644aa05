// A quiet process on Windows: an exception that nothing handles ends it with success too.
#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.hpp"
#include "platform/win32/win.hpp"

namespace vq::platform {
namespace {

TEST(QuietWinChild, DISABLED_RaisesAnAccessViolation) {
  exit_quietly_on_faults();
  ::RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
  std::_Exit(3);
}

TEST(WinSignals, AnUnhandledExceptionOfAQuietProcessEndsItWithSuccess) {
  auto self = current_executable();
  ASSERT_TRUE(self.has_value());
  RunCommand cmd;
  cmd.program = *self;
  cmd.args = {"--gtest_also_run_disabled_tests",
              "--gtest_filter=QuietWinChild.DISABLED_RaisesAnAccessViolation"};
  auto r = run(cmd);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0) << r->err;
}

}  // namespace
}  // namespace vq::platform
