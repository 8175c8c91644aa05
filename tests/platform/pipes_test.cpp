// Anonymous pipes: waiting for what a pipe holds, and handing one end to a child (this test
// binary again, running the disabled test below, picked by a filter), which finds it by the
// number it is told. Also whether a child is seen running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

TEST(PipesChild, DISABLED_WritesToTheDescriptorItIsTold) {
  const auto number = process_env()("VQ_TEST_PIPE");
  if (!number) std::_Exit(2);
  auto file = inherited_descriptor(std::strtoull(number->c_str(), nullptr, 10));
  if (!file) std::_Exit(3);
  std::_Exit(write_all(real_file_ops(), *file, "through " + *number).ok() ? 0 : 4);
}

TEST(Pipes, WaitReadableSeesDataAndTheEndAndOtherwiseTimesOut) {
  auto pipe = create_pipe();
  ASSERT_TRUE(pipe.ok());
  EXPECT_EQ(wait_readable(pipe->read, 50ms).value(), false);
  ASSERT_TRUE(write_all(real_file_ops(), pipe->write, "x").ok());
  EXPECT_EQ(wait_readable(pipe->read, 10s).value(), true);
  char c = 0;
  EXPECT_EQ(real_file_ops().read(pipe->read, &c, 1).value(), 1u);
  EXPECT_EQ(wait_readable(pipe->read, 50ms).value(), false);
  pipe->write = File();
  EXPECT_EQ(wait_readable(pipe->read, 10s).value(), true);
  EXPECT_EQ(real_file_ops().read(pipe->read, &c, 1).value(), 0u);
}

TEST(Pipes, AChildFindsTheEndItIsHandedByTheNumberItIsTold) {
  auto pipe = create_pipe();
  ASSERT_TRUE(pipe.ok());
  auto number = inheritable_descriptor(pipe->write, 3);
  ASSERT_TRUE(number.ok()) << number.error().to_string();
  Spawn command;
  command.program = current_executable().value_or("");
  command.args = {"--gtest_also_run_disabled_tests",
                  "--gtest_filter=PipesChild.DISABLED_WritesToTheDescriptorItIsTold"};
  command.fds = {{3, pipe->write.fd()}};
  command.set_env = {{"VQ_TEST_PIPE", std::to_string(*number)}};
  auto child = start(command);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  pipe->write = File();
  auto text = read_rest(real_file_ops(), pipe->read);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "through " + std::to_string(*number));
  EXPECT_EQ(child->wait().value(), 0);
  // A number that names nothing open gives nothing.
  EXPECT_FALSE(inherited_descriptor(0x7ffffff0u));
}

// A process is seen running until it ends.
TEST(ProcessRunning, UntilItEnds) {
  EXPECT_TRUE(process_running(current_process_id()));
  Spawn command;
  command.program = current_executable().value_or("");
  command.args = {"--gtest_filter=-*"};
  auto child = start(command);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  ASSERT_TRUE(child->wait().ok());
  EXPECT_FALSE(process_running(child->pid()));
  EXPECT_FALSE(process_running(0));
  EXPECT_FALSE(process_running(-1));
}

}  // namespace
}  // namespace vq::platform
