// The terminal over pipes on Windows: no console, whole lines, a vanished reader.
#include "platform/terminal.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace vq::platform {
namespace {

TEST(WinTerminal, PipesAreNoConsoleLinesLoseTheirCarriageReturnAndAGoneReaderIsABrokenPipe) {
  auto in = create_pipe();
  auto out = create_pipe();
  ASSERT_TRUE(in.ok() && out.ok());
  auto t = terminal_on_fds(in->read.fd(), out->write.fd(), out->write.fd());
  EXPECT_FALSE(t->is_terminal(Stream::In));
  EXPECT_FALSE(t->is_terminal(Stream::Out));
  EXPECT_EQ(t->columns(Stream::Out), std::nullopt);

  ASSERT_TRUE(write_all(real_file_ops(), in->write, "yes\r\nlast line").ok());
  in->write = File();
  EXPECT_EQ(t->read_line(), "yes");
  EXPECT_EQ(t->read_line(), "last line");
  EXPECT_EQ(t->read_line(), std::nullopt);

  ASSERT_TRUE(t->write(Stream::Out, "\x1b[1mbold\x1b[0m").ok());
  char buf[32] = {};
  auto n = real_file_ops().read(out->read, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  // Only a console loses its sequences; a pipe gets the bytes as given.
  EXPECT_EQ(std::string(buf, *n), "\x1b[1mbold\x1b[0m");
  out->read = File();
  auto r = t->write(Stream::Out, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find<BrokenPipe>(), nullptr);
}

}  // namespace
}  // namespace vq::platform
