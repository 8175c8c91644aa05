// The session pipe as a Windows named pipe.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "ipc/transport.hpp"
#include "ipc/transport_support.hpp"
#include "platform/local_pipe.hpp"

namespace vq::ipc {
namespace transport_pipe_test {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

TEST(EndpointPath, TheNamedPipeOfTheIdWhateverTheFolder) {
  EXPECT_EQ(endpoint_path("C:\\h\\run", "ses_a.b").path, R"(\\.\pipe\vantorque-ses_ab)");
  EXPECT_EQ(endpoint_path("rel", "...").path, R"(\\.\pipe\vantorque-)");
  EXPECT_EQ(endpoint_path("C:\\h\\run", "ses_0123456789abcdefghijXX"),
            endpoint_path("D:\\other", "ses_0123456789abcdefghijYY"));
}

TEST(Transport, APipeWhoseOnlyInstanceIsTakenIsBusyUntilTheDeadline) {
  // A listener that never accepts keeps its one instance for the first client.
  const Endpoint ep = endpoint_path("", session_id("busy"));
  auto listener = platform::PipeListener::listen(ep.path, {});
  ASSERT_TRUE(listener) << listener.error().to_string();
  EXPECT_TRUE(is_listening(ep));  // the probe has the instance now, and lets it go
  auto first = Connection::open(ep, 250ms);
  EXPECT_TRUE(is_listening(ep)) << "a busy pipe is a listening one";
  const auto start = Clock::now();
  Result<void> sent = send_line(ep, "x", 250ms);
  const auto took = Clock::now() - start;
  EXPECT_EQ(error_code_of(sent), EAGAIN) << (sent ? "sent" : sent.error().to_string());
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2500ms);
}

}  // namespace
}  // namespace transport_pipe_test
}  // namespace vq::ipc
