#include "session/loopback.hpp"

#include <gtest/gtest.h>

namespace vq::session {
namespace {

TEST(SinkAddress, PlainHttpOnlyToLoopback) {
  for (const char* url :
       {"https://api.example.com", "http://localhost", "http://LOCALHOST:8080/v1",
        "http://127.0.0.1:3000", "http://127.9.8.7/x?y", "http://[::1]:99/p", "http://[::1]",
        // An API base keeps the letter case of its link: schemes and hosts are case-blind.
        "HTTPS://Host/prefix", "HtTpS://x", "HTTP://127.0.0.1:8080/start/ses_1",
        "Http://LocalHost/v1", "http://127.1:8080", "http://[0:0:0:0:0:0:0:1]:1",
        // Read as the transfer reads them: an empty port is the default one, escapes in the
        // host are decoded.
        "http://127.1:", "http://%31%32%37.0.0.1/"}) {
    EXPECT_TRUE(sink_api_allowed(url)) << url;
  }
  for (const char* url :
       {"", "http://", "https://", "http://example.com", "HTTP://example.com",
        "http://127.0.0.1.evil.com", "http://localhost.evil.com", "http://127.0.0.1@evil.com",
        "http://evil.com#@127.0.0.1", "http://128.0.0.1", "http://127.0.0.256", "http://[::2]",
        "http://localhost:x", "ftp://localhost", "http://[::1]x", "http://192.0.2.2:80"}) {
    EXPECT_FALSE(sink_api_allowed(url)) << url;
  }
  EXPECT_FALSE(is_loopback_http("https://localhost"));
  EXPECT_FALSE(is_loopback_http("HTTPS://localhost"));
}

// Every text the transport reads as an address in 127.0.0.0/8, or as ::1, is loopback; a host
// that only looks alike is not.
TEST(LoopbackHost, EveryFormOfTheLoopbackNetwork) {
  for (const char* host : {"localhost",       "LocalHost",
                           "127.0.0.1",       "127.255.255.254",
                           "127.1",           "127.0.1",
                           "127.65535",       "127.16777215",
                           "2130706433",      "2130706432",
                           "0x7f000001",      "0x7f.1",
                           "0X7F.0.0.1",      "0177.0.0.1",
                           "0177.1",          "[::1]",
                           "[0::1]",          "[0:0:0:0:0:0:0:1]",
                           "[::0:1]",         "[::ffff:127.0.0.1]",
                           "[::FFFF:7f00:1]", "[0:0:0:0:0:ffff:127.9.9.9]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"",
                           "127",
                           "128.0.0.1",
                           "126.255.255.255",
                           "2130706431",
                           "2164260864",
                           "127.0.0.256",
                           "127.16777216",
                           "127.1.1.1.1",
                           "127.0.0.1.",
                           ".127.0.0.1",
                           "127..1",
                           "0x",
                           "0x7f.0x",
                           "0189.0.0.1",
                           "1.127.0.0",
                           "127.0.0.1a",
                           "+127.0.0.1",
                           " 127.0.0.1",
                           "localhost.",
                           "localhost.evil.com",
                           "foo.localhost",
                           "192.0.2.2",
                           "[::]",
                           "[::2]",
                           "[1::1]",
                           "[::1%25lo]",
                           "[::1]x",
                           "::1",
                           "[:::1]",
                           "[::1::]",
                           "[1:2:3:4:5:6:7:8:9]",
                           "[::ffff:128.0.0.1]",
                           "[::ffff:127.1]",
                           "[::fffe:127.0.0.1]",
                           "[fe80::1]"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace vq::session
