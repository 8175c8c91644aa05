#include "ipc/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vq::ipc {
namespace {

TEST(PipeName, KeepsLettersDigitsDashAndUnderscoreUpTo24) {
  struct Case {
    std::string id, name;
  } cases[] = {
      {"ses_abc-DEF_123", "ses_abc-DEF_123"},
      {"a.b/c d", "abcd"},
      {"ses_0123456789abcdefghijklmnop", "ses_0123456789abcdefghij"},
      {"../..", ""},
      {"s\xc3\xa9s_x", "ss_x"},
  };
  for (const Case& c : cases) EXPECT_EQ(pipe_name(c.id), c.name) << c.id;
}

}  // namespace
}  // namespace vq::ipc
