// Reading standard input with an idle bound, over a pipe put in its place for the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/idle_read_checks.hpp"

namespace vq::platform {
namespace {

TEST(StdStreamsIdle, AWriterThatStaysSilentRunsOutTheBound) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(pipe_fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(pipe_fds[0]);
  check_idle_read(
      [&](std::string_view bytes) {
        EXPECT_EQ(::write(pipe_fds[1], bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
      },
      [&] { ::close(pipe_fds[1]); });
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace vq::platform
