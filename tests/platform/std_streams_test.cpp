// The standard streams as bytes, through this test binary run as a child: the disabled test
// below is what the child runs, picked by a filter.
#include "platform/std_streams.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/process.hpp"

namespace vq::platform {
namespace {

TEST(StdStreamsChild, DISABLED_CopiesInputToOutput) {
  std::string input;
  char buf[4096];
  for (;;) {
    auto n = read_standard_input(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    input.append(buf, *n);
  }
  (void)write_standard(Stream::Out, "<<" + input + ">>");
  (void)write_standard(Stream::Err, "read " + std::to_string(input.size()));
  const bool refused = !write_standard(Stream::In, "x").ok();
  std::_Exit(refused ? 5 : 6);
}

TEST(StdStreams, BytesPassUnchangedBothWays) {
  auto self = current_executable();
  ASSERT_TRUE(self.has_value());
  RunCommand cmd;
  cmd.program = *self;
  cmd.args = {"--gtest_also_run_disabled_tests",
              "--gtest_filter=StdStreamsChild.DISABLED_CopiesInputToOutput"};
  // Line ends of both kinds, a NUL and bytes that are no text: nothing is translated.
  std::string input("a\r\nb\nc\0d\xff", 9);
  input.append(100000, 'x');
  cmd.input = input;
  auto r = run(cmd);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 5);
  std::string expected = "<<";
  expected.append(input).append(">>");
  EXPECT_NE(r->out.find(expected), std::string::npos);
  EXPECT_NE(r->err.find("read " + std::to_string(input.size())), std::string::npos) << r->err;
}

}  // namespace
}  // namespace vq::platform
