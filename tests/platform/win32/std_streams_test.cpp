// Reading standard input with an idle bound, over an anonymous pipe put in its place for the
// test, as an agent hands a hook its event.
#include <gtest/gtest.h>

#include "platform/idle_read_checks.hpp"
#include "platform/win32/win.hpp"

namespace vq::platform {
namespace {

TEST(StdStreamsIdle, AWriterThatStaysSilentRunsOutTheBound) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  const HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
  ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, read_end));
  check_idle_read(
      [&](std::string_view bytes) {
        DWORD wrote = 0;
        EXPECT_TRUE(::WriteFile(write_end, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote,
                                nullptr));
      },
      [&] { ::CloseHandle(write_end); });
  ::SetStdHandle(STD_INPUT_HANDLE, saved);
  ::CloseHandle(read_end);
}

}  // namespace
}  // namespace vq::platform
