#include "ipc/server.hpp"
#include "ipc/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/transport_support.hpp"
#include "platform/local_pipe.hpp"

namespace vq::ipc {
namespace server_test {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(Transport, LinesArriveByteForByte) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("one"));
  EXPECT_FALSE(is_listening(ep));
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  EXPECT_TRUE(is_listening(ep));

  const std::string line = R"({"v":1,"source":"x","payload":{"t":"caf\u00e9 ü \"q\""}})";
  ASSERT_TRUE(send_line(ep, line, 250ms));
  EXPECT_EQ(next_line(*server), line);

  // A probe is an empty connection: nothing is delivered.
  EXPECT_FALSE(server->lines().recv_for(50ms).has_value());
}

TEST(Transport, FirstServerWinsUntilItStops) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("one"));
  auto first = serve(ep);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = serve(ep);
  ASSERT_FALSE(second);
  EXPECT_EQ(platform::io_error_code(second.error()), EADDRINUSE);
  // The loser did not disturb the winner.
  ASSERT_TRUE(send_line(ep, "still here", 250ms));
  EXPECT_EQ(next_line(*first), "still here");

  first->stop();
  if (platform::kPipesAreFiles) {
    EXPECT_FALSE(fs::exists(ep.path)) << "a stopped server removes its socket";
  }
  EXPECT_FALSE(is_listening(ep));
  auto third = serve(ep);
  ASSERT_TRUE(third) << third.error().to_string();
  ASSERT_TRUE(send_line(ep, "again", 250ms));
  EXPECT_EQ(next_line(*third), "again");
}

TEST(Transport, FramingOfOneConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    std::size_t answered_before_the_end;  // the lines with their line feed
  } cases[] = {
      {"crlf and empty lines", "a\r\n\r\nb", {"a", "b"}, 1},
      {"last line without a line feed", "one\ntwo", {"one", "two"}, 1},
      {"carriage return kept when not before a line feed", "x\ry\n", {"x\ry"}, 1},
      {"invalid utf-8 ends the connection", "x\n\xff\xfe\ny\n", {"x"}, 1},
      {"nothing at all", "", {}, 0},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Endpoint ep = endpoint_path(tmp.path() / "run", session_id("frame"));
    auto server = serve(ep);
    ASSERT_TRUE(server) << server.error().to_string();
    raw_send(ep, c.bytes, 1 << 20, c.answered_before_the_end);
    server->stop();  // reads the closed connection to its end first
    std::vector<std::string> got;
    while (auto line = server->lines().try_recv()) got.push_back(*line);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(Transport, LongLinesArriveWholeAndInOrderPerConnection) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("order"));
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  std::string bytes;
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back(std::to_string(i) +
                       std::string(20000 + i * 3001, static_cast<char>('a' + i)));
    bytes += expected.back() + "\n";
  }
  raw_send(ep, bytes, 3000);  // pieces that straddle the reader's buffer and the line ends
  for (const std::string& want : expected) EXPECT_EQ(next_line(*server), want);
}

TEST(Transport, ManyConnectionsAtOnceLoseNothing) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("many"));
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!send_line(ep, std::to_string(t) + ":" + std::to_string(i), 2000ms)) ++failures;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> got;
  for (int i = 0; i < kThreads * kEach; ++i) got.insert(next_line(*server));
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
}

// More connections with a line waiting than one look of the server's poller takes in, at the
// limit of open connections: each is read in its turn, every line is answered, and the server's
// memory stays what the lines need.
TEST(Transport, AFullServerWhoseConnectionsAreAllReadyServesEveryOne) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("wide"));
  constexpr int kSenders = 128, kEach = 20;
  Limits limits = answering();
  ASSERT_EQ(limits.max_connections, static_cast<std::size_t>(kSenders));
  std::atomic<bool> hold{false};
  std::atomic<int> second_written{0};
  limits.take_at_once = [&](Line&) {
    // The server's thread waits here with the first line of the second round while every other
    // sender writes its own: when it looks again, all their connections are ready at once.
    // Answers still waiting to be written wait with it, so it holds for less than a sender
    // waits for its answer: on a slow machine the test then only loses its "all at once".
    if (hold.exchange(false)) {
      const auto give_up = Clock::now() + 10s;
      while (second_written.load() < kSenders && Clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
    }
    return false;
  };
  const std::optional<std::uint64_t> before = platform::peak_memory_kib();
  auto server = serve(ep, limits);
  ASSERT_TRUE(server) << server.error().to_string();

  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      platform::PipeStream conn = raw_connect_retrying(ep, 30s);
      int done = 0;
      for (; done < kEach && conn.is_open(); ++done) {
        const std::string line = std::to_string(s) + ":" + std::to_string(done) + "\n";
        if (!conn.write_all(line, Clock::now() + 30s)) break;
        if (done == 1) ++second_written;
        if (read_answer(conn, 60s) != "+\n") break;
        ++answered;
      }
      if (done < kEach) ++failed;
    });
  }
  // The first round: one line of every sender, taken but not answered, so every connection is
  // open at once.
  std::vector<Line> first;
  auto give_up = Clock::now() + 60s;
  while (first.size() < kSenders && Clock::now() < give_up) {
    if (auto line = server->lines().try_take()) {
      first.push_back(std::move(*line));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(first.size(), static_cast<std::size_t>(kSenders));
  std::vector<std::string> got;
  hold.store(true);
  for (const Line& line : first) {
    got.push_back(line.text);
    server->lines().answer(line, true);
  }
  give_up = Clock::now() + 120s;
  while (got.size() < kSenders * kEach && Clock::now() < give_up) {
    if (auto line = server->lines().recv_for(100ms)) got.push_back(std::move(*line));
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered.load(), kSenders * kEach);
  const auto by_sender = arrival_by_sender(got);
  EXPECT_EQ(by_sender.size(), static_cast<std::size_t>(kSenders));
  for (const auto& [sender, order] : by_sender) {
    std::vector<int> want(kEach);
    for (int i = 0; i < kEach; ++i) want[i] = i;
    EXPECT_EQ(order, want) << "sender " << sender;
  }
  const std::optional<std::uint64_t> after = platform::peak_memory_kib();
  if (before && after) {
    EXPECT_LT(*after - *before, 256u << 10) << "KiB more at the peak";
  }
}

// A connection that sends nothing within its bound is let go, so silent connections cannot hold
// every place while senders wait behind them; one whose first byte came in time keeps its
// place however slowly it goes on.
TEST(Transport, AConnectionThatSendsNothingInTimeIsClosed) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("silent"));
  Limits limits = answering();
  limits.max_connections = 3;
  limits.first_byte_within = 100ms;
  std::atomic<bool> holding{false}, release{false};
  limits.take_at_once = [&](Line& line) {
    // Holds the server's thread, so that what a client writes meanwhile is there before the
    // server accepts its connection.
    if (line.text == "gate") {
      holding.store(true);
      const auto give_up = Clock::now() + 30s;
      while (!release.load() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  auto server = serve(ep, limits);
  ASSERT_TRUE(server) << server.error().to_string();
  std::mutex mu;
  std::vector<std::string> got;
  std::thread consumer([&] {
    const auto give_up = Clock::now() + 60s;
    for (int i = 0; i < 3 && Clock::now() < give_up;) {
      auto line = server->lines().try_take();
      if (!line) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      {
        std::lock_guard lock(mu);
        got.push_back(line->text);
      }
      server->lines().answer(*line, true);
      ++i;
    }
  });

  platform::PipeStream gate = raw_connect(ep);
  EXPECT_TRUE(gate.write_all("gate\n", Clock::now() + 10s));
  for (auto give_up = Clock::now() + 30s; !holding.load() && Clock::now() < give_up;) {
    std::this_thread::sleep_for(1ms);
  }
  platform::PipeStream slow = raw_connect_retrying(ep, 10s);
  EXPECT_TRUE(slow.write_all("sl", Clock::now() + 10s));
  release.store(true);
  EXPECT_EQ(read_answer(gate, 10s), "+\n");
  gate.close();

  // Two connections that say nothing fill the server; a sender behind them is served once
  // their time is up, and they see their stream end.
  std::vector<platform::PipeStream> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(raw_connect_retrying(ep, 10s));
  Result<void> after = deliver_line(ep, "after", 30000ms);
  EXPECT_TRUE(after) << after.error().to_string();
  for (platform::PipeStream& s : silent) {
    char byte;
    auto n = s.read(&byte, 1, Clock::now() + 10s);
    EXPECT_TRUE(!n || *n == 0) << "a silent connection is closed";
  }

  // The slow one is still served, long after the bound: the silent ones, accepted after it, have
  // outlived theirs.
  EXPECT_TRUE(slow.write_all("ow\n", Clock::now() + 10s));
  EXPECT_EQ(read_answer(slow, 10s), "+\n");
  consumer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"gate", "after", "slow"}));
}

// A sender that stops in the middle of its line is let go once its bound is up, as one that
// never wrote is; the server serves the next sender meanwhile.
TEST(Transport, ASenderStalledMidLineIsLetGo) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("midline"));
  Limits limits;
  limits.next_byte_within = 200ms;
  auto server = serve(ep, limits);
  ASSERT_TRUE(server) << server.error().to_string();
  platform::PipeStream stalled = raw_connect(ep);
  ASSERT_TRUE(stalled.write_all(std::string(100'000, 'x'), Clock::now() + 10s));
  char byte;
  auto n = stalled.read(&byte, 1, Clock::now() + 30s);
  const bool ended = n ? *n == 0 : platform::io_error_code(n.error()) != ETIMEDOUT;
  EXPECT_TRUE(ended) << "the stalled connection is closed";
  ASSERT_TRUE(send_line(ep, "next", 2000ms));
  EXPECT_EQ(next_line(*server), "next");
  EXPECT_FALSE(server->lines().try_recv().has_value()) << "the cut line is no line";
}

// One sender stalls in the middle of a 38 MiB line, which holds most of the budget, and more
// senders of 1 MiB lines than the server has places for wait for room and give up; a control
// request sent after them is still read while the stalled sender stays, since a connection
// waiting for room is let go for the one behind it.
TEST(Transport, AControlRequestGetsInPastAStalledSenderAndStarvedOnes) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("starved"));
  Limits limits = answering();
  auto server = serve(ep, limits);
  ASSERT_TRUE(server) << server.error().to_string();
  std::atomic<bool> control{false};
  std::thread consumer([&] {
    const auto give_up = Clock::now() + 120s;
    while (!control.load() && Clock::now() < give_up) {
      auto line = server->lines().try_take();
      if (!line) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (line->text == "control") control.store(true);
      server->lines().answer(*line, true);
    }
  });

  platform::PipeStream stalled = raw_connect(ep);
  ASSERT_TRUE(stalled.write_all(std::string(38u << 20, 'x'), Clock::now() + 60s));
  const std::string large(1u << 20, 'y');
  std::vector<std::thread> hooks;
  for (std::size_t i = 0; i < limits.max_connections + 8; ++i) {
    hooks.emplace_back([&] { (void)deliver_line(ep, large, 250ms); });
  }
  for (std::thread& t : hooks) t.join();

  const auto sent_at = Clock::now();
  ASSERT_TRUE(send_line(ep, "control", 2000ms));
  for (auto give_up = sent_at + 60s; !control.load() && Clock::now() < give_up;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(control.load()) << "the control request was never read";
  stalled.close();
  consumer.join();
}

TEST(Transport, StoppingKeepsWhatWasWrittenAndRefusesWhatComesAfter) {
  // A sender that was told its line was written must find it delivered; one whose write comes
  // after the stop must be told it failed, so it spools the line.
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("grace"));
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  platform::PipeStream raw = raw_connect(ep);
  ASSERT_TRUE(raw.write_all("whole\nhalf", Clock::now() + 5s));
  server->stop();
  Result<void> late = raw.write_all(" and the rest\n", Clock::now() + 5s);
  ASSERT_FALSE(late);
  EXPECT_EQ(platform::io_error_code(late.error()), EPIPE) << late.error().to_string();
  raw.close();
  EXPECT_EQ(server->lines().try_recv(), std::optional<std::string>("whole"));
  EXPECT_FALSE(server->lines().try_recv().has_value()) << "the torn piece is not a line";
  EXPECT_FALSE(send_line(ep, "late", 250ms)) << "a sender after the stop spools";
}

TEST(Transport, AStopReadsTheSenderWaitingBehindAFullServerAndEnds) {
  // The one connection there is room for stays silent, so the next sender waits unaccepted with
  // its line written. The stop takes that sender and reads its line, and then the server ends,
  // though the listener it took its last sender from has nothing left to wake it with.
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("behind"));
  auto server = serve(ep, Limits{.max_connections = 1});
  ASSERT_TRUE(server) << server.error().to_string();
  platform::PipeStream holder = raw_connect(ep);
  platform::PipeStream behind = raw_connect_retrying(ep, 10s);
  ASSERT_TRUE(behind.write_all("behind\n", Clock::now() + 5s));
  behind.close();
  const auto start = Clock::now();
  server->stop();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(server->lines().try_recv(), std::optional<std::string>("behind"));
  EXPECT_FALSE(server->lines().try_recv().has_value());
}

TEST(Transport, StopWithAFullBacklogLosesNoLineThatWasSent) {
  // The consumer takes nothing, so the queue fills, the server stops accepting and thousands of
  // connections wait in the backlog; then the server stops. Every line whose send succeeded
  // arrives exactly once, and no line whose send failed arrives at all.
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("backlog"));
  auto server = serve(ep, Limits{.max_connections = 16, .queue_lines = 32, .line_bytes = 1 << 20});
  ASSERT_TRUE(server) << server.error().to_string();
  constexpr int kSenders = 16, kEach = 300;
  const std::string pad(20 << 10, 'q');  // 20 KiB lines
  std::vector<std::vector<bool>> sent(kSenders, std::vector<bool>(kEach, false));
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        sent[s][i] = static_cast<bool>(
            send_line(ep, std::to_string(s) + ":" + std::to_string(i) + ":" + pad, 250ms));
        if (!sent[s][i]) ++refused;
      }
    });
  }
  // Stop while the senders are still at it, once the backlog is full (sends time out).
  while (refused.load() < kSenders) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  server->stop();
  const auto took = Clock::now() - start;
  for (auto& t : senders) t.join();

  std::vector<std::string> got;
  while (auto line = server->lines().try_recv()) got.push_back(*line);
  std::size_t told_delivered = 0;
  for (const auto& per : sent) told_delivered += std::count(per.begin(), per.end(), true);
  // A socket's backlog holds thousands of connections; a named pipe has none beyond its
  // instances, whose later senders are told it is busy.
  EXPECT_GT(told_delivered, platform::kPipesAreFiles ? 500u : 16u)
      << "the backlog was meant to hold what the server could not take yet";
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size()) << "a line arrived twice";
  for (const auto& [sender, order] : arrival_by_sender(got)) {
    std::vector<int> expected;
    for (int i = 0; i < kEach; ++i) {
      if (sent[sender][i]) expected.push_back(i);
    }
    EXPECT_EQ(order, expected) << "sender " << sender;
  }
  EXPECT_EQ(got.size(), told_delivered);
  EXPECT_LT(took, 30s);
}

TEST(Transport, LinesOfOneSenderArriveInTheOrderItSentThem) {
  // One connection per line, as the hook and the delivery step send them: a sender's next
  // connection is opened only after its previous line was written and closed.
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("order2"));
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  constexpr int kSenders = 8, kEach = 300;
  const std::string pad(3000, 'p');  // longer than one read, so readers take turns mid-line
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        if (!send_line(ep, std::to_string(s) + ":" + std::to_string(i) + ":" + pad, 5000ms)) {
          ++failures;
        }
      }
    });
  }
  std::vector<std::string> got;
  for (int i = 0; i < kSenders * kEach; ++i) got.push_back(next_line(*server));
  for (auto& t : senders) t.join();
  ASSERT_EQ(failures.load(), 0);
  for (const auto& [sender, order] : arrival_by_sender(got)) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kEach)) << "sender " << sender;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(order[i], i) << "sender " << sender;
  }
}

// One budget holds the bytes of lines across all connections. While the consumer holds a line
// that fills it, the next long line is not read: its sender waits and its send runs out of time
// (the server holds no more than the first piece of it). Letting go of the held line makes room.
TEST(Transport, ALongLineWaitsUnreadWhileTheConsumerHoldsLinesThatFillTheBudget) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("budget"));
  auto server = serve(ep, Limits{.line_bytes = 4u << 20});
  ASSERT_TRUE(server) << server.error().to_string();
  auto line_of = [](char c) { return std::string(3u << 20, c); };
  ASSERT_TRUE(send_line(ep, line_of('a'), 5s));
  std::optional<Line> held = server->lines().take();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->text.size(), 3u << 20);

  EXPECT_EQ(error_code_of(send_line(ep, line_of('b'), 1s)), ETIMEDOUT);
  held.reset();
  std::thread sender([&] { EXPECT_TRUE(send_line(ep, line_of('c'), 10s)); });
  // What the sender of b had written before it gave up is no line of b.
  for (;;) {
    std::optional<std::string> got = server->lines().recv_for(10s);
    if (!got) {
      ADD_FAILURE() << "the line of c did not arrive";
      break;
    }
    if (got->front() == 'c') {
      EXPECT_EQ(*got, line_of('c'));
      break;
    }
    EXPECT_LT(got->size(), 3u << 20);
  }
  sender.join();
}

// Lines each longer than the whole budget, from senders that all write at once: the one begun
// first goes on past the budget while no other complete line is held, so every one arrives
// whole.
TEST(Transport, LinesLongerThanTheBudgetArriveWholeOneAfterAnother) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", session_id("over"));
  auto server = serve(ep, Limits{.line_bytes = 1u << 20});
  ASSERT_TRUE(server) << server.error().to_string();
  constexpr int kSenders = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      if (!send_line(ep, std::string(3u << 20, static_cast<char>('a' + i)), 60s)) ++failures;
    });
  }
  std::set<char> got;
  for (int i = 0; i < kSenders; ++i) {
    const std::string line = next_line(*server);
    EXPECT_EQ(line.size(), 3u << 20);
    if (!line.empty()) got.insert(line.front());
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kSenders));
}

}  // namespace
}  // namespace server_test
}  // namespace vq::ipc
