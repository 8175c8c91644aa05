#include "base/text/url.hpp"

#include <gtest/gtest.h>

namespace vq {
namespace {

// Hostile addresses as the transfer reads them: the host it connects to and the login it sends,
// whatever the text looks like.
TEST(Url, HostileAddressesReadAsTheTransferReadsThem) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: not a URL the transfer would send
    std::optional<std::uint16_t> port = std::nullopt;
    std::optional<std::string> user = std::nullopt;
    std::optional<std::string> password = std::nullopt;
  };
  const Case cases[] = {
      {"HTTP://LocalHost:8080/x", "LocalHost", 8080},
      {"http://127.1/x", "127.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://017700000001/", "127.0.0.1"},
      {"http://%31%32%37.0.0.1/", "127.0.0.1"},
      {"http://127.0.0.1.nip.io/", "127.0.0.1.nip.io"},
      {"http://localhost./", "localhost."},
      {"http://256.0.0.1/", "256.0.0.1"},
      {"http://[::1]:80/", "[::1]", 80},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[::1%25eth0]/", "[::1]"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]"},
      {"https://h:00080/", "h", 80},
      {"http://host:/x", "host"},
      // User-info never names the host: the last part of the authority does.
      {"http://127.0.0.1@evil.example/", "evil.example", std::nullopt, "127.0.0.1"},
      {"http://evil.example\\@127.0.0.1/", "127.0.0.1", std::nullopt, "evil.example\\"},
      {"http://evil.example#@127.0.0.1/", "evil.example"},
      {"http://evil.example%23@127.0.0.1/", "127.0.0.1", std::nullopt, "evil.example%23"},
      {"https://u:p%40ss@h/", "h", std::nullopt, "u", "p%40ss"},
      {"https://:pw@h/", "h", std::nullopt, "", "pw"},
      {"https://u;o:p@h/", "h", std::nullopt, "u;o", "p"},
      // One slash is as good as two to the transfer.
      {"http:/127.0.0.1/", "127.0.0.1"},
      {"http:///x", "x"},
      {"git+ssh://h/x", "h"},
      // Not sent at all.
      {"http://a@b:c@127.0.0.1/", nullptr},
      {"http://user:pa/ss@host/x", nullptr},
      {"http://127.0.0.1:99999/", nullptr},
      {"http://127.0.0.1:8080abc/", nullptr},
      {"http://127.0.0.1:80:80/", nullptr},
      {"http://[::1]x/", nullptr},
      {"http://[::1/", nullptr},
      {" http://127.0.0.1/", nullptr},
      {"http://127.0.0.1 /", nullptr},
      {"http://127.0.0.1\\x/", nullptr},
      {"http:127.0.0.1", nullptr},
      {"https://", nullptr},
      {"127.0.0.1/x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<url::Url> got = url::parse(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(got) << c.text << " read with host " << got->host;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->user, c.user) << c.text;
    EXPECT_EQ(got->password, c.password) << c.text;
  }
  // A NUL would end the text the parser sees.
  EXPECT_FALSE(url::parse(std::string_view("http://127.0.0.1\0.evil.example/", 31)));
}

TEST(Url, SchemePathQueryAndFragmentAsWritten) {
  const std::optional<url::Url> u = url::parse("HtTpS://h/a/../b%20c?x=%zz&y#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->path, "/a/../b%20c");
  EXPECT_EQ(u->query, "x=%zz&y");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_EQ(url::parse("https://h")->path, "/");
  EXPECT_FALSE(url::parse("https://h")->query);
  // Without a scheme the transfer sends https; a gate asks for one.
  EXPECT_FALSE(url::parse("h.example/x"));
  EXPECT_EQ(url::parse("h.example/x", url::SchemeRule::kOptional)->host, "h.example");
}

TEST(Url, ARefusalSaysWhetherThePortWasTheFault) {
  const std::pair<const char*, url::Fault> cases[] = {
      {"http://127.0.0.1:99999/", url::Fault::kPort},
      {"http://127.0.0.1:8080abc/", url::Fault::kPort},
      {"http://h:+80/", url::Fault::kPort},
      {"http://*.h/", url::Fault::kOther},
      {"http://[::1/", url::Fault::kOther},
      {"127.0.0.1/x", url::Fault::kOther},
  };
  for (auto [text, want] : cases) {
    url::Fault fault = want == url::Fault::kPort ? url::Fault::kOther : url::Fault::kPort;
    EXPECT_FALSE(url::parse(text, url::SchemeRule::kRequired, &fault)) << text;
    EXPECT_EQ(fault, want) << text;
  }
  EXPECT_EQ(url::authority_start("git+ssh://h/x"), 10u);
  for (const char* none : {"https:/h", "a:b://c", "://h", "/tmp/a://b", "h:path"}) {
    EXPECT_EQ(url::authority_start(none), 0u) << none;
  }
}

TEST(Url, WithoutUserinfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h/x?q#f", "https://h/x?q#f"},
      {"HTTPS://U:P@H", "HTTPS://H"},
      {"u:p@h/x", "h/x"},
      {"https://h/a@b", "https://h/a@b"},
      {"https://u:p/w@h/x", "https://h/x"},
      {"https://a@b@h/", "https://h/"},
      {"not a url", "not a url"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(url::without_userinfo(in), out) << in;
  EXPECT_EQ(url::without_userinfo("git@h:r.git"), "h:r.git");
  EXPECT_EQ(url::without_userinfo("git@h:r.git", url::SchemeRule::kRequired), "git@h:r.git");
  EXPECT_EQ(url::without_userinfo("https://a@b@h/", url::SchemeRule::kRequired), "https://h/");
}

TEST(Url, WithoutTrailingSlashes) {
  EXPECT_EQ(url::without_trailing_slashes("https://h/v1//"), "https://h/v1");
  EXPECT_EQ(url::without_trailing_slashes("https://h"), "https://h");
  EXPECT_EQ(url::without_trailing_slashes("///"), "");
}

}  // namespace
}  // namespace vq
