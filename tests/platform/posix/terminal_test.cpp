// The POSIX terminal over a real pseudo-terminal and over pipes.
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace vq::platform {
namespace {

TEST(PosixTerminal, PseudoTerminalFacts) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_col = 30;
  ws.ws_row = 10;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  auto t = terminal_on_fds(slave, slave, slave);
  EXPECT_TRUE(t->is_terminal(Stream::In));
  EXPECT_TRUE(t->is_terminal(Stream::Out));
  EXPECT_EQ(t->columns(Stream::Out), 30u);
  ws.ws_col = 150;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(t->columns(Stream::Err), 150u);

  ASSERT_TRUE(t->write(Stream::Out, "hello").ok());
  char buf[16] = {};
  ASSERT_EQ(::read(master, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  ASSERT_EQ(::write(master, "first\nsecond\n", 13), 13);
  EXPECT_EQ(t->read_line(), "first");
  EXPECT_EQ(t->read_line(), "second");
  ::close(master);
  ::close(slave);
}

TEST(PosixTerminal, PipesAreNoTerminalsAndAClosedReaderIsABrokenPipe) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  auto t = terminal_on_fds(in[0], out[1], out[1]);
  EXPECT_FALSE(t->is_terminal(Stream::Out));
  EXPECT_EQ(t->columns(Stream::Out), std::nullopt);
  ASSERT_EQ(::write(in[1], "last line without end", 21), 21);
  ::close(in[1]);
  EXPECT_EQ(t->read_line(), "last line without end");
  EXPECT_EQ(t->read_line(), std::nullopt);  // end of input

  ::close(out[0]);
  auto r = t->write(Stream::Out, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find<BrokenPipe>(), nullptr);
  ::close(in[0]);
  ::close(out[1]);
  sigaction(SIGPIPE, &saved, nullptr);
}

TEST(PosixTerminal, EnvironmentSetAndUnset) {
  ::setenv("VQ_TERMINAL_TEST_EMPTY", "", 1);
  ::unsetenv("VQ_TERMINAL_TEST_UNSET");
  EXPECT_EQ(real_terminal().env("VQ_TERMINAL_TEST_EMPTY"), "");
  EXPECT_EQ(real_terminal().env("VQ_TERMINAL_TEST_UNSET"), std::nullopt);
  ::unsetenv("VQ_TERMINAL_TEST_EMPTY");
}

}  // namespace
}  // namespace vq::platform
