#include "ipc/endpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/transport_support.hpp"
#include "platform/files.hpp"
#include "platform/local_pipe.hpp"
#include "support/temp_dir.hpp"

namespace vq::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using namespace testing;
using testkit::TempDir;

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
