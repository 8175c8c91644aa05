#include "browser/rules/origin.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::browser {
namespace {

using Kind = UrlClass::Kind;

TEST(ParseUrl, SplitsTheParts) {
  struct Case {
    const char* url;
    ParsedUrl want;
  };
  const Case cases[] = {
      {"https://Example.COM:443/A/b?x=1&y#top", {"https", "example.com", 443, "/A/b", "x=1&y"}},
      {"http://user:pw@host:8080", {"http", "host", 8080, "/", ""}},
      {"http://host:0/", {"http", "host", 0, "/", ""}},
      {"http://host:/", {"http", "host", std::nullopt, "/", ""}},
      {"http://[::1]:8080/", {"http", "[::1]", 8080, "/", ""}},
      {"http://127.1/", {"http", "127.0.0.1", std::nullopt, "/", ""}},
      {"http://host?q", {"http", "host", std::nullopt, "/", "q"}},
      {"http://host#f?q", {"http", "host", std::nullopt, "/", ""}},
      {"file:///srv/x", {"file", "", std::nullopt, "/srv/x", ""}},
      // Read as the transfer reads it: the host after the slashes.
      {"HTTP:///x", {"http", "x", std::nullopt, "/", ""}},
  };
  for (const Case& c : cases) {
    auto got = origin::parse_url(c.url);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(*got, c.want) << c.url;
  }
  for (const char* bad :
       {"http://host:99999/", "http://host:8o/", "example.com/x", "http://[::1/", "http://host:-1/",
        "http://host:+80/", "http://a@b@host/x", "http://[::1]:99999/", "http://[::1]x/"}) {
    EXPECT_FALSE(origin::parse_url(bad)) << bad;
  }
}

TEST(ParseUrl, OriginText) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Example.COM:443/A/b?x=1&y#top", "https://example.com"},
      {"ftp://h:21/", "ftp://h:21"},
      {"https://h:443", "https://h"},
      {"http://h:443", "http://h:443"},
      {"http://[::1]:80/", "http://[::1]"},
      {"https://h:8443/x", "https://h:8443"},
  };
  for (auto [url, want] : cases) {
    EXPECT_EQ(origin::format_origin(*origin::parse_url(url)), want) << url;
  }
}

TEST(OriginPatterns, ParseAndErrors) {
  auto p = origin::parse_pattern(" https://Example.com/ ");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (OriginPattern{OriginPattern::Form::Explicit, "https", "example.com", {}}));
  EXPECT_EQ(origin::parse_pattern("[::1]").value(),
            (OriginPattern{OriginPattern::Form::BareHost, "", "[::1]", {}}));
  EXPECT_EQ(origin::parse_pattern("https://example.com:*")->port.kind, PortRule::Kind::Any);
  EXPECT_EQ(origin::parse_pattern("https://[::1]")->host, "[::1]");
  EXPECT_EQ(origin::parse_pattern("https://[::1]")->port.kind, PortRule::Kind::Default);
  EXPECT_EQ(origin::parse_pattern("https://[::1]:8443")->port,
            (PortRule{PortRule::Kind::Exact, 8443}));

  const std::pair<const char*, const char*> errors[] = {
      {"", "empty origin"},
      {"   ", "empty origin"},
      {"///", "empty origin"},
      {"https://example.com/app", "origin https://example.com/app must not have a path"},
      {"https://example.com/app/", "origin https://example.com/app must not have a path"},
      {"https://example.com:", "bad port in origin https://example.com:"},
      {"https://example.com:70000", "bad port in origin https://example.com:70000"},
      {"https://example.com:8080:*", "bad port in origin https://example.com:8080:*"},
      {"https://example.com?x", "origin https://example.com?x must not have a path"},
      {"https://*.example.com", "bad host in origin https://*.example.com"},
      {"https://u@example.com", "bad host in origin https://u@example.com"},
      // A bare host is matched against URL hosts alone, which hold no port, path, user, "*"
      // or scheme: one that holds any of them could never match, and is refused the same way.
      {"localhost:3000", "bad port in origin localhost:3000"},
      {"example.com:443", "bad port in origin example.com:443"},
      {"[::1]:8080", "bad port in origin [::1]:8080"},
      {"https://", "bad port in origin https:"},
      {"docs.example.com/api", "origin docs.example.com/api must not have a path"},
      {"example.com?x", "origin example.com?x must not have a path"},
      {"example.com#top", "origin example.com#top must not have a path"},
      {"*.example.com", "bad host in origin *.example.com"},
      {"user@example.com", "bad host in origin user@example.com"},
      {"[::1", "bad host in origin [::1"},
      {"*://example.com", "bad scheme in origin *://example.com"},
      // Nor do blanks or empty labels stand in a host.
      {"exa mple.com", "bad host in origin exa mple.com"},
      {".example.com", "bad host in origin .example.com"},
      {"a..b", "bad host in origin a..b"},
      {"example.com\t.org", "bad host in origin example.com\t.org"},
      {"https://exa mple.com", "bad host in origin https://exa mple.com"},
      {"https://.example.com", "bad host in origin https://.example.com"},
      {"https://a..b", "bad host in origin https://a..b"},
  };
  for (auto [text, message] : errors) {
    auto r = origin::parse_pattern(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message);
  }
  auto list = Allowlist::parse({"a.com", "", "b.com"}, OffAllowlist::Host);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().to_string(), "empty origin");
}

TEST(OriginPatterns, Matching) {
  struct Case {
    const char* pattern;
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"example.com", "wss://live.example.com/socket", true},
      {"example.com", "http://example.com:8080/", true},
      {"example.com", "ftp://example.com/", false},
      {"example.com", "https://badexample.com/", false},
      {"[::1]", "http://[::1]:8080/", true},
      {"https://example.com", "https://example.com/x", true},
      {"https://example.com", "https://example.com:443/x", true},
      {"https://example.com", "https://example.com:8443/", false},
      {"https://example.com", "https://sub.example.com/", false},
      {"ftp://example.com", "ftp://example.com/", true},
      {"ftp://example.com", "ftp://example.com:21/", false},
      {"http://example.com:80", "http://example.com/", true},
      {"https://example.com:*", "https://example.com:9/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origin::parse_pattern(c.pattern)->matches(*origin::parse_url(c.url)), c.want)
        << c.pattern << " " << c.url;
  }
  EXPECT_EQ(origin::parse_pattern("example.com")->match_pattern(), "*://*.example.com/*");
  EXPECT_EQ(origin::parse_pattern("https://example.com:8443")->match_pattern(),
            "https://example.com:8443/*");
  EXPECT_EQ(origin::parse_pattern("https://example.com:*")->match_pattern(),
            "https://example.com/*");
  EXPECT_EQ(origin::parse_pattern("https://example.com")->match_pattern(), "https://example.com/*");
}

TEST(Allowlist, ClassifyAdmitBlock) {
  auto chrome = Allowlist::parse({"chrome://settings", "example.com"}, OffAllowlist::Host).value();
  for (const char* url : {"CHROME://settings", "About:blank", "data:text/html,x"}) {
    EXPECT_EQ(origin::classify_url(chrome, url).kind, Kind::Hidden) << url;
  }
  EXPECT_TRUE(chrome.admits("chrome://settings"));
  EXPECT_EQ(origin::classify_url(chrome, "https://a.example.com/x").kind, Kind::Full);

  const Allowlist empty({}, OffAllowlist::Host);
  EXPECT_EQ(origin::classify_url(empty, "https://example.org/a"),
            (UrlClass{Kind::HostOnly, "example.org"}));
  EXPECT_EQ(origin::classify_url(empty, "not a url").kind, Kind::Hidden);
  EXPECT_EQ(origin::classify_url(empty, "http:///x"), (UrlClass{Kind::HostOnly, "x"}));
  EXPECT_FALSE(empty.admits("not a url"));

  const Allowlist none({}, OffAllowlist::None);
  EXPECT_EQ(origin::classify_url(none, "https://example.org/a").kind, Kind::Hidden);

  const Allowlist block({}, OffAllowlist::Block);
  EXPECT_TRUE(block.should_block("https://example.org/"));
  EXPECT_FALSE(block.should_block("chrome://newtab/"));
  EXPECT_TRUE(block.should_block("garbage"));
  EXPECT_EQ(origin::classify_url(block, "https://example.org/").kind, Kind::Hidden);
  EXPECT_FALSE(empty.should_block("https://example.org/"));
  EXPECT_FALSE(none.should_block("garbage"));
  auto admitted = Allowlist::parse({"example.org"}, OffAllowlist::Block).value();
  EXPECT_FALSE(admitted.should_block("https://example.org/"));
}

TEST(OffAllowlistJson, ReadAndWrite) {
  EXPECT_EQ(off_allowlist::to_value(OffAllowlist::Block), json::Value("block"));
  EXPECT_EQ(off_allowlist::serialize(OffAllowlist::None), "\"none\"");
  EXPECT_EQ(off_allowlist::deserialize(json::Value("block")).value(), OffAllowlist::Block);
  EXPECT_EQ(off_allowlist::deserialize(json::Value::parse(R"({"none":null})")).value(),
            OffAllowlist::None);
  EXPECT_EQ(off_allowlist::deserialize(json::parse(" \"host\" ").value()).value(),
            OffAllowlist::Host);
  const std::pair<const char*, const char*> bad[] = {
      {R"("Block")", "unknown variant `Block`, expected one of `host`, `none`, `block`"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {R"({"host":null,"none":null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"host":1})", "invalid type: integer `1`, expected unit variant"},
  };
  for (auto [text, message] : bad) {
    auto r = off_allowlist::deserialize(json::Value::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message);
  }
}

}  // namespace
}  // namespace vq::browser
