// The credential and URL rules of git requests.
#include "git/credentials.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "schema/wire/api.hpp"
#include "session/loopback.hpp"

namespace vq::git {
namespace {

const GitAuth::Basic* basic_of(const std::optional<GitAuth>& auth) {
  return auth ? std::get_if<GitAuth::Basic>(&auth->value) : nullptr;
}

TEST(SplitUserinfo, Table) {
  struct Case {
    std::string in;
    std::string url;
    std::optional<std::pair<std::string, std::string>> basic;
  };
  const std::vector<Case> cases = {
      {"https://alice:p%40ss@git.example/r.git", "https://git.example/r.git",
       std::pair<std::string, std::string>{"alice", "p@ss"}},
      {"https://alice@git.example/r.git", "https://git.example/r.git", std::nullopt},
      {"https://alice:@git.example/r.git", "https://git.example/r.git", std::nullopt},
      // The last "@" of the authority ends the user-info.
      // An "@" inside the user-info makes a URL the transfer would not send: nothing before the
      // last "@" is kept, and none of it is taken for a login.
      {"https://a@b:c@git.example/", "https://git.example/", std::nullopt},
      {"https://u:pw@127.1/", "https://127.1/", std::pair<std::string, std::string>{"u", "pw"}},
      // An "@" behind the authority is not user-info.
      {"https://git.example/u@x?q=a@b#f@g", "https://git.example/u@x?q=a@b#f@g", std::nullopt},
      {"git.example/alice:pw@x", "git.example/alice:pw@x", std::nullopt},
      // Without a scheme the text is git's to read (ssh's "user@host:path").
      {"git@git.example:org/r.git", "git@git.example:org/r.git", std::nullopt},
  };
  for (const auto& c : cases) {
    SplitUrl split = split_userinfo(c.in);
    EXPECT_EQ(split.url, c.url) << c.in;
    const GitAuth::Basic* b = basic_of(split.basic);
    ASSERT_EQ(b != nullptr, c.basic.has_value()) << c.in;
    if (b != nullptr) {
      EXPECT_EQ(b->user, c.basic->first);
      EXPECT_EQ(b->password, c.basic->second);
    }
  }
}

TEST(PercentDecode, EscapesAndStrayPercents) {
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode("%ff"), "\uFFFD");
}

TEST(RefusePlainHttp, OnlyHttpsOrLoopbackCarryACredential) {
  const std::string plain =
      "refusing to send the session token over unencrypted HTTP to http://git.example/r; the "
      "workspace URL must use https";
  struct Case {
    std::string url;
    std::string error;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"https://git.example/r", ""},
      {"HTTPS://git.example/r", ""},
      {"http://localhost/r", ""},
      {"http://127.0.0.1:8080/r", ""},
      {"http://[::1]:9/r", ""},
      {"HTTP://localhost/r", ""},
      {"http://user:pw@localhost/r", ""},
      {"http://git.example/r", plain},
      {"http://u:secret@git.example/r?token=x", plain},
      // Loopback is judged as everywhere else: any letter case, any form of 127.0.0.0/8.
      {"http://LOCALHOST/r", ""},
      {"http://127.1:8080/r", ""},
      {"http://192.0.2.2/r",
       "refusing to send the session token over unencrypted HTTP to http://192.0.2.2/r; the "
       "workspace URL must use https"},
      {"http://localhost.git.example/r",
       "refusing to send the session token over unencrypted HTTP to "
       "http://localhost.git.example/r; the workspace URL must use https"},
      // Other transports, or none, never get the token.
      {"ftp://git.example/r",
       "refusing to send the session token to ftp://git.example/r; the workspace URL must use "
       "https"},
      {"git.example/r",
       "refusing to send the session token to git.example/r; the workspace URL must use https"},
      {"/srv/repos/r.git",
       "refusing to send the session token to /srv/repos/r.git; the workspace URL must use "
       "https"},
  };
  for (const auto& c : cases) {
    Result<void> r = refuse_plain_http(c.url, true);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_TRUE(refuse_plain_http(c.url, false).ok()) << c.url;
  }
}

// Both gates that let a secret travel judge an address alike, by the host the transfer reaches.
TEST(RefusePlainHttp, JudgesAsTheSinkGateDoes) {
  const std::pair<const char*, bool> cases[] = {
      {"https://git.example/r", true},
      {"HtTpS://git.example/r", true},
      {"http://LOCALHOST/r", true},
      {"http://%31%32%37.0.0.1/r", true},
      {"http://0x7f.1:8080/r", true},
      {"http://[0:0:0:0:0:0:0:1]/r", true},
      {"http://[::1%25lo]/r", true},
      {"http://evil.example\\@127.0.0.1/r", true},
      {"http:/127.0.0.1/r", true},
      {"http://127.0.0.1@evil.example/r", false},
      {"http://evil.example#@127.0.0.1/r", false},
      {"http://127.0.0.1.nip.io/r", false},
      {"http://localhost:x/r", false},
      {"http://localhost:99999/r", false},
      {"http://[::1]x/r", false},
      {"http://127.0.0.1 /r", false},
      {"https://", false},
      {"https://a@b:c@git.example/r", false},
      {"ftp://localhost/r", false},
      {"localhost/r", false},
  };
  for (auto [url, allowed] : cases) {
    EXPECT_EQ(refuse_plain_http(url, true).ok(), allowed) << url;
    EXPECT_EQ(session::sink_api_allowed(url), allowed) << url;
  }
}

TEST(RedactedRemote, KeepsSchemeHostPortAndPath) {
  EXPECT_EQ(redacted_remote("https://u:pw@git.example:8443/a/r.git?token=t#frag"),
            "https://git.example:8443/a/r.git");
  EXPECT_EQ(redacted_remote("https://git.example/r.git#x"), "https://git.example/r.git");
}

TEST(AuthHeader, BearerAndBasic) {
  schema::WorkspaceCredential credential;
  credential.token = "tok_abcdef";
  EXPECT_EQ(auth_header(token_auth(credential)), "Bearer tok_abcdef");
  EXPECT_EQ(auth_header(GitAuth{GitAuth::Basic{"alice", "s3cret"}}),
            "Basic " + crypto::base64_encode(std::string_view("alice:s3cret")));
}

TEST(ScrubSecrets, MasksEveryFormOfTheSecret) {
  const GitAuth bearer{GitAuth::Bearer{"tok_abcdef?expires=99"}};
  Error e = Error("server said tok_abcdef?expires=99 and tok_abcdef alone").context("fetch x");
  Error scrubbed = scrub_secrets(e, bearer);
  EXPECT_EQ(scrubbed.to_string(), "fetch x: server said *** and *** alone");
  EXPECT_EQ(scrubbed.layers().size(), 1u);

  const GitAuth basic{GitAuth::Basic{"alice", "password1"}};
  const std::string b64 = crypto::base64_encode(std::string_view("alice:password1"));
  EXPECT_EQ(scrub_secrets(Error("sent Basic " + b64 + " with password1"), basic).to_string(),
            "sent Basic *** with ***");

  // Five bytes or fewer are left alone: masking them would garble ordinary words.
  EXPECT_EQ(scrub_secrets(Error("abcde"), GitAuth{GitAuth::Bearer{"abcde"}}).to_string(), "abcde");
  Error chained = Error("root tok_abcdef").context("outer");
  EXPECT_EQ(scrub_secrets(chained, std::nullopt).layers().size(), 2u);
}

TEST(IsTokenRefused, FindsTheTextInAnyCause) {
  Error e = Error(std::string(kTokenRefused)).context("fetch https://x").context("cloning");
  EXPECT_TRUE(is_token_refused(e));
  EXPECT_TRUE(is_token_refused(scrub_secrets(e, GitAuth{GitAuth::Bearer{"tok_abcdef"}})));
  EXPECT_TRUE(is_token_refused(Error(token_refused_for("https://x", "401 Unauthorized"))));
  EXPECT_FALSE(is_token_refused(Error("push to https://x: HTTP 500 Internal Server Error")));
}

}  // namespace
}  // namespace vq::git
