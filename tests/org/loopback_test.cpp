#include "org/loopback.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/sync/clock.hpp"

#include "platform/tcp.hpp"

namespace vq::org {
namespace {

using namespace std::chrono_literals;
using Kind = LoopbackOutcome::Kind;

TEST(LoopbackAnswer, ServesOnlyTheCallback) {
  struct Case {
    std::string line;
    std::string status;
    std::optional<LoopbackOutcome> outcome;
  };
  const LoopbackOutcome denied{Kind::Denied, {}};
  for (const Case& c : {
           Case{"GET /callback?code=abc&state=x HTTP/1.1\r\n", "200 OK",
                LoopbackOutcome{Kind::Code, "abc"}},
           Case{"GET /callback?error=access_denied HTTP/1.1\r\n", "200 OK", denied},
           Case{"GET /callback?code=&error=x HTTP/1.1\r\n", "200 OK", denied},
           Case{"GET /callback?code= HTTP/1.1\r\n", "404 Not Found", std::nullopt},
           Case{"GET /callback HTTP/1.1\r\n", "404 Not Found", std::nullopt},
           Case{"GET /callback?code=a%2Bb HTTP/1.1\r\n", "200 OK",
                LoopbackOutcome{Kind::Code, "a%2Bb"}},
           Case{"GET /callback?xcode=1&code=2 HTTP/1.1\r\n", "200 OK",
                LoopbackOutcome{Kind::Code, "2"}},
           Case{"GET /callback?code=1&code=2 HTTP/1.1\r\n", "200 OK",
                LoopbackOutcome{Kind::Code, "1"}},
           Case{"GET /callback/?code=abc HTTP/1.1\r\n", "404 Not Found", std::nullopt},
           Case{"POST /callback?code=abc HTTP/1.1\r\n", "200 OK",
                LoopbackOutcome{Kind::Code, "abc"}},
           Case{"GET\r\n", "404 Not Found", std::nullopt},
       }) {
    CallbackAnswer a = answer_request_line(c.line);
    EXPECT_EQ(a.response.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << c.line;
    EXPECT_EQ(a.outcome, c.outcome) << c.line;
  }
  CallbackAnswer favicon = answer_request_line("GET /favicon.ico HTTP/1.1\r\n");
  EXPECT_EQ(favicon.response,
            "HTTP/1.1 404 Not Found\r\ncontent-type: text/html; charset=utf-8\r\n"
            "content-length: 9\r\ncache-control: no-store\r\nconnection: close\r\n\r\nnot found");
  CallbackAnswer signed_in = answer_request_line("GET /callback?code=<script> HTTP/1.1\r\n");
  EXPECT_NE(signed_in.response.find("<title>You're signed in · Vantorque</title>"),
            std::string::npos);
  EXPECT_EQ(signed_in.response.find("<script>"), std::string::npos);
}

// A browser's connection to the callback.
platform::TcpConnection connect_to(std::uint16_t port) {
  auto c = platform::TcpConnection::connect_loopback(port);
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return c.ok() ? std::move(c).value() : platform::TcpConnection(-1);
}

// What a connection reads until the listener's side ends it.
std::string read_to_end(platform::TcpConnection& c) {
  std::string reply;
  char buf[4096];
  for (;;) {
    auto n = c.read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    reply.append(buf, *n);
  }
  return reply;
}

std::string send_line(std::uint16_t port, const std::string& text) {
  platform::TcpConnection c = connect_to(port);
  EXPECT_TRUE(c.write_all(text).ok());
  return read_to_end(c);
}

const ConfirmOutcome take_any = [](const LoopbackOutcome&) { return true; };

TEST(WaitForCallback, FirstOutcomeWinsWhileSilentAndStrayRequestsDoNotBlock) {
  auto loopback = open_loopback();
  ASSERT_TRUE(loopback.ok());
  ASSERT_TRUE(loopback->port);
  const std::uint16_t port = *loopback->port;
  std::string favicon, callback;
  std::thread browser([&] {
    const platform::TcpConnection silent = connect_to(port);  // never sends a line
    favicon = send_line(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    callback = send_line(port, "GET /callback?code=first HTTP/1.1\r\n\r\n");
  });
  auto outcome =
      wait_for_callback(loopback->listener, std::chrono::steady_clock::now() + 30s, take_any);
  browser.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(*outcome, (LoopbackOutcome{Kind::Code, "first"}));
  EXPECT_EQ(favicon.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(callback.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(WaitForCallback, DeadlineEndsTheWait) {
  auto loopback = open_loopback();
  ASSERT_TRUE(loopback.ok());
  auto outcome =
      wait_for_callback(loopback->listener, std::chrono::steady_clock::now() + 100ms, take_any);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), kLoginExpired);
}

// Anyone on the machine can connect: an outcome the backend does not confirm leaves the wait
// going, and a request line past its cap is answered and closed, never held.
TEST(WaitForCallback, OnlyAConfirmedOutcomeEndsItAndALongLineIsAnsweredAndClosed) {
  auto loopback = open_loopback();
  ASSERT_TRUE(loopback.ok());
  const std::uint16_t port = *loopback->port;
  std::string long_line, forged_code, forged_denial, own;
  std::thread browser([&] {
    long_line = send_line(port, "GET /callback?code=" + std::string(kMaxRequestLine + 800, 'a'));
    forged_code = send_line(port, "GET /callback?code=forged HTTP/1.1\r\n");
    forged_denial = send_line(port, "GET /callback?error=access_denied HTTP/1.1\r\n");
    own = send_line(port, "GET /callback?code=own HTTP/1.1\r\n");
  });
  std::vector<LoopbackOutcome> asked;
  auto outcome = wait_for_callback(loopback->listener, std::chrono::steady_clock::now() + 30s,
                                   [&](const LoopbackOutcome& o) {
                                     asked.push_back(o);
                                     return o.code == "own";
                                   });
  browser.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(*outcome, (LoopbackOutcome{Kind::Code, "own"}));
  EXPECT_EQ(asked, (std::vector<LoopbackOutcome>{
                       {Kind::Code, "forged"}, {Kind::Denied, {}}, {Kind::Code, "own"}}));
  EXPECT_EQ(long_line.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << long_line.substr(0, 80);
  EXPECT_EQ(forged_code.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(own.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A request line has a deadline of its own from its accepting, whatever pace its bytes keep.
TEST(WaitForCallback, ARequestLineNotWholeInTimeIsClosedUnanswered) {
  auto loopback = open_loopback();
  ASSERT_TRUE(loopback.ok());
  const std::uint16_t port = *loopback->port;
  wait::ManualClock clock;
  std::optional<Result<LoopbackOutcome>> outcome;
  std::thread waiting([&] {
    outcome.emplace(wait_for_callback(loopback->listener, clock.after(600s), take_any, clock));
  });
  platform::TcpConnection slow = connect_to(port);
  ASSERT_TRUE(slow.write_all("GET /callback?code=late").ok());
  // Each step waits for the loop's next pass, so every byte sent has been read.
  for (auto passed = 0ms; passed <= kCallbackRequestTime + 200ms; passed += 100ms) {
    ASSERT_TRUE(clock.next_wait());
    clock.advance(100ms);
  }
  ASSERT_TRUE(clock.next_wait());
  (void)slow.write_all(" HTTP/1.1\r\n");
  EXPECT_EQ(read_to_end(slow), "");
  std::thread browser([&] { (void)send_line(port, "GET /callback?code=own HTTP/1.1\r\n"); });
  while (!outcome) {
    if (clock.next_wait(10ms)) clock.advance(50ms);
  }
  waiting.join();
  browser.join();
  ASSERT_TRUE(outcome->ok());
  EXPECT_EQ(**outcome, (LoopbackOutcome{Kind::Code, "own"}));
}

}  // namespace
}  // namespace vq::org
