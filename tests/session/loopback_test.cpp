#include "session/loopback.hpp"

#include <gtest/gtest.h>

namespace vq::session {
namespace {

TEST(SinkAddress, PlainHttpOnlyToLoopback) {
  for (const char* url :
       {"https://api.example.com", "https://", "http://localhost", "http://LOCALHOST:8080/v1",
        "http://127.0.0.1:3000", "http://127.9.8.7/x?y", "http://[::1]:99/p", "http://[::1]",
        // An API base keeps the letter case of its link: schemes and hosts are case-blind.
        "HTTPS://Host/prefix", "HtTpS://x", "HTTP://127.0.0.1:8080/start/ses_1",
        "Http://LocalHost/v1"}) {
    EXPECT_TRUE(sink_api_allowed(url)) << url;
  }
  for (const char* url :
       {"", "http://", "http://example.com", "HTTP://example.com", "http://127.0.0.1.evil.com",
        "http://localhost.evil.com", "http://127.0.0.1@evil.com", "http://evil.com#@127.0.0.1",
        "http://128.0.0.1", "http://127.0.0.256", "http://[::2]", "http://localhost:x",
        "ftp://localhost", "http://127.1"}) {
    EXPECT_FALSE(sink_api_allowed(url)) << url;
  }
  EXPECT_FALSE(is_loopback_http("https://localhost"));
  EXPECT_FALSE(is_loopback_http("HTTPS://localhost"));
}

}  // namespace
}  // namespace vq::session
