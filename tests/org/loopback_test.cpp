#include "org/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::string send_line(std::uint16_t port, const std::string& text) {
  const int fd = connect_to(port);
  EXPECT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

TEST(WaitForCallback, FirstOutcomeWinsWhileSilentAndStrayRequestsDoNotBlock) {
  auto loopback = open_loopback();
  ASSERT_TRUE(loopback.ok());
  ASSERT_TRUE(loopback->port);
  const std::uint16_t port = *loopback->port;
  std::string favicon, callback;
  std::thread browser([&] {
    const int silent = connect_to(port);  // never sends a line
    favicon = send_line(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    callback = send_line(port, "GET /callback?code=first HTTP/1.1\r\n\r\n");
    ::close(silent);
  });
  auto outcome = wait_for_callback(loopback->listener, std::chrono::steady_clock::now() + 30s);
  browser.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(*outcome, (LoopbackOutcome{Kind::Code, "first"}));
  EXPECT_EQ(favicon.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(callback.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(WaitForCallback, DeadlineEndsTheWait) {
  auto loopback = open_loopback();
  ASSERT_TRUE(loopback.ok());
  auto outcome = wait_for_callback(loopback->listener, std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), kLoginExpired);
}

}  // namespace
}  // namespace vq::org
