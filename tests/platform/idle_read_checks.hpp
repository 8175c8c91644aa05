// What reading standard input with an idle bound promises, checked the same on both systems
// over a pipe that the caller has put in the place of standard input.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string_view>

#include "platform/files.hpp"
#include "platform/std_streams.hpp"

namespace vq::platform {

// `write` puts bytes into the pipe, `close` closes its writing end.
inline void check_idle_read(const std::function<void(std::string_view)>& write,
                            const std::function<void()>& close) {
  using namespace std::chrono_literals;
  char buf[16];
  const auto started = std::chrono::steady_clock::now();
  auto silent = read_standard_input_within(buf, sizeof buf, 200ms);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(io_error_code(silent.error()), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  write("ab");
  auto two = read_standard_input_within(buf, sizeof buf, 10s);
  ASSERT_TRUE(two.ok()) << two.error().to_string();
  EXPECT_EQ(*two, 2u);
  close();
  auto end = read_standard_input_within(buf, sizeof buf, 10s);
  ASSERT_TRUE(end.ok()) << end.error().to_string();
  EXPECT_EQ(*end, 0u);
}

}  // namespace vq::platform
