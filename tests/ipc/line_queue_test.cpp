#include "ipc/line_queue.hpp"
#include "ipc/client.hpp"
#include "ipc/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/transport_support.hpp"
#include "platform/local_pipe.hpp"

namespace vq::ipc {
namespace line_queue_test {
namespace {

using namespace testing;

TEST(Transport, DroppedReceiverEndsTheServerAtTheNextConnection) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("drop"));
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  server->lines().close();
  (void)send_line(ep, "into the void", 250ms);
  // The accept loop notices and stops accepting; later clients fail instead of queueing.
  auto deadline = Clock::now() + 5s;
  while (is_listening(ep) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(is_listening(ep));
  EXPECT_FALSE(send_line(ep, "x", 250ms));
}

// The consumer writes its answers to the connection itself. A sender that reads none of them
// until it has written everything leaves the socket no room, and the server writes the rest as
// room comes: every answer arrives, once and in the order of the lines.
TEST(Transport, AnswersToASenderThatReadsLateAllArriveInOrder) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("late"));
  auto server = serve(ep, answering());
  ASSERT_TRUE(server) << server.error().to_string();
  constexpr int kLines = 20000;
  std::thread consumer([&] {
    for (int i = 0; i < kLines; ++i) {
      auto line = server->lines().take();
      ASSERT_TRUE(line.has_value());
      server->lines().answer(*line, line->text != "line-7");
    }
  });
  platform::PipeStream raw = raw_connect(ep);
  ASSERT_TRUE(raw.is_open());
  std::string all;
  for (int i = 0; i < kLines; ++i) all += "line-" + std::to_string(i) + "\n";
  // Bounds far above what the lines need, so a loaded machine (the Windows leg runs its test
  // binaries side by side under Wine) is never taken for a stalled server.
  auto sent = raw.write_all(all, Clock::now() + 120s);
  ASSERT_TRUE(sent) << sent.error().to_string();
  consumer.join();
  std::string answers;
  char buf[4096];
  while (answers.size() < 2u * kLines) {
    auto n = raw.read(buf, sizeof buf, Clock::now() + 120s);
    ASSERT_TRUE(n) << "answers stopped after " << answers.size() / 2 << ": "
                   << n.error().to_string();
    ASSERT_GT(*n, 0u);
    answers.append(buf, *n);
  }
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += i == 7 ? "-\n" : "+\n";
  EXPECT_EQ(answers, expected);
}

// An idle consumer takes lines on the server's thread as they come; a line it leaves is queued,
// and while any line waits in the queue the next ones queue behind it, so the consumer sees
// every sender's lines in their order.
TEST(Transport, LinesTakenAtOnceKeepTheirOrderWithTheQueue) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("once"));
  std::mutex mu;
  std::vector<std::string> order;  // as the consumer handles them, either way
  // Held by the consumer from taking a line to handling it, as the recorder's main loop does.
  std::mutex consumer;
  Limits limits = answering();
  std::optional<Server> server;
  limits.take_at_once = [&](Line& line) {
    std::unique_lock busy(consumer, std::try_to_lock);
    if (!busy.owns_lock() || line.text.starts_with("queue")) return false;
    {
      std::lock_guard lock(mu);
      order.push_back("at once " + line.text);
    }
    server->lines().answer(line, true);
    return true;
  };
  auto served = serve(ep, limits);
  ASSERT_TRUE(served) << served.error().to_string();
  server.emplace(std::move(*served));

  platform::PipeStream raw = raw_connect(ep);
  ASSERT_TRUE(raw.is_open());
  auto write_text = [&](const std::string& text) {
    auto sent = raw.write_all(text, Clock::now() + 10s);
    ASSERT_TRUE(sent) << sent.error().to_string();
  };
  auto read_answers = [&](std::size_t count) {
    std::string got;
    char buf[64];
    while (got.size() < 2 * count) {
      auto n = raw.read(buf, std::min(sizeof buf, 2 * count - got.size()), Clock::now() + 10s);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  auto handled = [&] {
    std::lock_guard lock(mu);
    return order.size();
  };
  write_text("line-1\n");
  EXPECT_EQ(read_answers(1), "+\n");
  // Left to the queue: the line after it must not overtake it, whether it finds queue-2 still
  // waiting there or the consumer busy with it, or comes once queue-2 is handled.
  write_text("queue-2\nline-3\n");
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (handled() < 3 && std::chrono::steady_clock::now() < give_up) {
    {
      std::lock_guard busy(consumer);
      if (auto line = server->lines().try_take()) {
        {
          std::lock_guard lock(mu);
          order.push_back("queued " + line->text);
        }
        server->lines().answer(*line, true);
        continue;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(read_answers(2), "+\n+\n");
  write_text("line-4\n");
  EXPECT_EQ(read_answers(1), "+\n");
  raw.close();
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "at once line-1");
  EXPECT_EQ(order[1], "queued queue-2");
  EXPECT_TRUE(order[2] == "queued line-3" || order[2] == "at once line-3") << order[2];
  EXPECT_EQ(order[3], "at once line-4");
}

}  // namespace
}  // namespace line_queue_test
}  // namespace vq::ipc
