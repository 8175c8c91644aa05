#include "ipc/client.hpp"
#include "ipc/server.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ipc/transport_support.hpp"

namespace vq::ipc {
namespace client_test {
namespace {

using namespace testing;

TEST(Transport, NoServerFailsAtOnce) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("none"));
  auto start = Clock::now();
  EXPECT_EQ(error_code_of(send_line(ep, "x", 60s)), ENOENT);
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(Transport, ALineOverTheLimitIsRefusedBeforeAnythingIsSent) {
  // The server would end a connection whose line grows past the limit, after the sender had
  // been told it was sent; so the sender refuses it and the caller spools it instead.
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("huge"));
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  EXPECT_EQ(error_code_of(send_line(ep, std::string(kMaxLine, 'h'), 250ms)), EMSGSIZE);
  ASSERT_TRUE(send_line(ep, std::string(kMaxLine - 1, 'h'), 20s));
  EXPECT_EQ(next_line(*server).size(), kMaxLine - 1);
  EXPECT_FALSE(server->lines().recv_for(50ms).has_value());
}

// The acknowledged road: the consumer answers each line once it has it where a restart reads
// it; only "+" by the deadline is a delivery.
TEST(Transport, DeliverSucceedsOnlyOnTheConsumersTakenAnswer) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("ack"));
  auto server = serve(ep, answering());
  ASSERT_TRUE(server) << server.error().to_string();
  std::thread consumer([&] {
    for (bool taken : {true, false}) {
      auto line = server->lines().take();
      ASSERT_TRUE(line.has_value());
      server->lines().answer(*line, taken);
    }
    // The third line is never answered.
    EXPECT_TRUE(server->lines().take().has_value());
  });
  EXPECT_TRUE(deliver_line(ep, "kept", 5000ms));
  Result<void> refused = deliver_line(ep, "refused", 5000ms);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("the recorder could not keep the line"),
            std::string::npos)
      << refused.error().to_string();
  const auto t0 = Clock::now();
  Result<void> unanswered = deliver_line(ep, "unanswered", 300ms);
  ASSERT_FALSE(unanswered);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_NE(unanswered.error().to_string().find("no answer from the recorder in time"),
            std::string::npos)
      << unanswered.error().to_string();
  consumer.join();
}

// Lines on one held connection are answered one by one in their order; a refusal spends the
// connection.
TEST(Transport, AHeldConnectionGetsOneAnswerPerLineInOrder) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("held"));
  auto server = serve(ep, answering());
  ASSERT_TRUE(server) << server.error().to_string();
  std::vector<std::string> got;
  std::thread consumer([&] {
    for (int i = 0; i < 4; ++i) {
      auto line = server->lines().take();
      ASSERT_TRUE(line.has_value());
      got.push_back(line->text);
      server->lines().answer(*line, line->text != "line-3");
    }
  });
  auto conn = Connection::open(ep, 5000ms);
  ASSERT_TRUE(conn) << conn.error().to_string();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(conn->deliver("line-" + std::to_string(i), 5000ms));
  EXPECT_FALSE(conn->deliver("line-3", 5000ms));
  EXPECT_FALSE(conn->deliver("line-4", 5000ms)) << "a spent connection takes nothing";
  consumer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"line-0", "line-1", "line-2", "line-3"}));
}

// A server that stops before it answered a line closes the connection: the sender learns at
// once that the line was not kept, without waiting for its deadline.
TEST(Transport, AStopWithoutAnAnswerFailsTheDeliveryAtOnce) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("gone"));
  auto server = serve(ep, answering());
  ASSERT_TRUE(server) << server.error().to_string();
  std::thread stopper([&] {
    auto line = server->lines().take();
    EXPECT_TRUE(line.has_value());
    server->stop();
  });
  const auto t0 = Clock::now();
  Result<void> delivered = deliver_line(ep, "lost?", 60000ms);
  stopper.join();
  ASSERT_FALSE(delivered);
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_NE(delivered.error().to_string().find("closed the connection before answering"),
            std::string::npos)
      << delivered.error().to_string();
}

}  // namespace
}  // namespace client_test
}  // namespace vq::ipc
