// The seven session API calls against the fake backend: what each sends, and how each kind of
// failure comes back.
#include "session/api.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "session/config.hpp"
#include "session/http.hpp"
#include "session/lib.hpp"
#include "support/backend_double.hpp"

namespace vq::session::resolve {
namespace api_test {
namespace {

using nlohmann::json;
using testkit::Answer;
using testkit::BackendDouble;

const std::string kKey(64, 'c');

json manifest() {
  return {{"schema", 1},        {"session", "x"},
          {"vertical", "swe"},  {"profile", "local"},
          {"time_limit", "1h"}, {"observer", json::array({{{"id", "workspace"}}})}};
}

struct Claimed {
  std::string session, credential;
};

Claimed claimed(BackendDouble& backend, testkit::InviteOptions options = {}) {
  if (options.manifest.is_null()) options.manifest = manifest();
  const auto invite = backend.create_invite(std::move(options));
  auto answer = claim(backend.url(), invite.token, kKey);
  EXPECT_TRUE(answer.ok()) << answer.error().to_string();
  return {invite.session, backend.session(invite.session)->credential};
}

const http::ApiFailure* failure_of(const Error& e) {
  return e.find<http::ApiFailure>();
}

TEST(SessionApi, EachCallSendsItsRequest) {
  BackendDouble backend;
  // Trailing slashes never reach the path: the base is taken as the program reads it.
  const std::string base = config::api_base(UserConfig{}, backend.url() + "//");
  auto options = testkit::InviteOptions{};
  options.manifest = manifest();
  options.live = true;
  options.workspace = BackendDouble::workspace_credential("http://127.0.0.1/x.git",
                                                          std::string(40, 'a'), "main", "tok");
  const auto invite = backend.create_invite(options);

  auto landing = open_invite(base, invite.session, invite.token);
  ASSERT_TRUE(landing.ok()) << landing.error().to_string();
  EXPECT_EQ(landing->consent.observers, std::vector<std::string>{"workspace"});
  EXPECT_TRUE(landing->consent.call);

  auto answer = claim(base, invite.token, kKey);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_EQ(answer->response.session, invite.session);
  ASSERT_TRUE(answer->workspace);
  EXPECT_EQ(answer->workspace, answer->response.workspace);
  const std::string credential = answer->response.credential;

  auto wait = wait_lobby(base, invite.session, credential);
  ASSERT_TRUE(wait.ok()) << wait.error().to_string();
  EXPECT_EQ(wait->state, schema::ServerSessionState::Claimed);
  EXPECT_TRUE(wait->lobby);
  const std::string consent = "the text shown";
  auto link =
      fetch_call_link(base, invite.session, credential, consent, crypto::sha256_hex(consent));
  ASSERT_TRUE(link.ok()) << link.error().to_string();
  EXPECT_EQ(backend.session(invite.session)->accepted_consent_text, consent);
  EXPECT_TRUE(fetch_record_link(base, invite.session, credential).ok());
  EXPECT_TRUE(fetch_workspace_access(base, invite.session, credential).ok());
  auto again = reattach(backend.reattach_url(invite.session), kKey);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->credential, credential);

  struct Expect {
    std::string method, path;
    bool bearer;
    std::string body;
  };
  const std::string id = invite.session;
  const std::string platform_tail = R"(","platform":")" + lib::platform() + R"("})";
  const std::vector<Expect> expected = {
      {"POST", "/v1/invites/" + id + "/open", false, R"({"token":")" + invite.token + R"("})"},
      {"POST", "/v1/sessions/claim", false,
       R"({"token":")" + invite.token + R"(","public_key":")" + kKey +
           R"(","cli_version":"0.22.0)" + platform_tail},
      {"GET", "/v1/sessions/" + id + "/wait", true, ""},
      {"POST", "/v1/sessions/" + id + "/call-link", true,
       R"({"consent_text":"the text shown","consent_digest":")" + crypto::sha256_hex(consent) +
           R"("})"},
      {"POST", "/v1/sessions/" + id + "/record-link", true, ""},
      {"POST", "/v1/sessions/" + id + "/workspace", true, ""},
      {"POST", "/vm/" + id + "/reattach", false,
       R"({"public_key":")" + kKey + R"(","cli_version":"0.22.0)" + platform_tail},
  };
  const auto seen = backend.requests();
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    const auto& r = seen[i];
    EXPECT_EQ(r.method, e.method) << e.path;
    EXPECT_EQ(r.path, e.path);
    EXPECT_EQ(r.body, e.body) << e.path;
    EXPECT_EQ(r.header("Authorization"),
              e.bearer ? std::optional<std::string>("Bearer " + credential) : std::nullopt)
        << e.path;
    EXPECT_EQ(r.header("Content-Type"),
              e.body.empty() ? std::nullopt : std::optional<std::string>("application/json"))
        << e.path;
    EXPECT_EQ(r.header("User-Agent"), "vantorque/0.22.0");
  }
}

TEST(SessionApi, AnswersInArrayForm) {
  BackendDouble backend;
  backend.set_array_form(true);
  auto options = testkit::InviteOptions{};
  options.manifest = manifest();
  const auto invite = backend.create_invite(options);
  EXPECT_TRUE(open_invite(backend.url(), invite.session, invite.token).ok());
  auto answer = claim(backend.url(), invite.token, kKey);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  auto wait = wait_lobby(backend.url(), invite.session, answer->response.credential);
  ASSERT_TRUE(wait.ok()) << wait.error().to_string();
  EXPECT_FALSE(wait->lobby);
}

TEST(SessionApi, FailuresAndTheirContexts) {
  BackendDouble backend;
  const Claimed s = claimed(backend);
  const std::string base = backend.url();
  const std::string wait_url = base + "/v1/sessions/" + s.session + "/wait";

  // An answer outside 2xx is the ApiFailure itself.
  backend.script(BackendDouble::kWait, Answer::error(409, "conflict", "already \x1b[2Jclaimed"));
  auto refused = wait_lobby(base, s.session, s.credential);
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(failure_of(refused.error()), nullptr);
  EXPECT_EQ(failure_of(refused.error())->code, "conflict");
  // Its text reaches the terminal: no escape sequence survives.
  EXPECT_EQ(refused.error().to_string(), "already \xef\xbf\xbd[2Jclaimed (conflict, HTTP 409)");

  backend.script(BackendDouble::kWait,
                 Answer::raw(502, "  <html>" + std::string(400, 'x') + "</html>\n"));
  auto html = wait_lobby(base, s.session, s.credential);
  ASSERT_NE(failure_of(html.error()), nullptr);
  EXPECT_FALSE(failure_of(html.error())->code);
  EXPECT_EQ(failure_of(html.error())->message, "<html>" + std::string(294, 'x'));

  struct Case {
    Answer answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Answer::raw(200, ""), "bad response from " + wait_url + ": EOF while parsing a value"},
      {Answer::raw(200, R"({"state":"claimed"} x)"),
       "bad response from " + wait_url + ": trailing characters at line 1 column 21"},
      // Bytes that are not UTF-8 fail as the reader sees them instead of becoming text.
      {Answer::raw(200, "{\"state\":\"claimed\",\"lobby\":{\"ends_at\":\"\xff\"}}"),
       "bad response from " + wait_url + ": invalid unicode code point at line 1 column"},
  };
  for (const auto& c : cases) {
    backend.script(BackendDouble::kWait, c.answer);
    auto r = wait_lobby(base, s.session, s.credential);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().substr(0, c.message.size()), c.message) << c.answer.body;
  }

  backend.script(BackendDouble::kClaim, Answer::raw(200, ""));
  EXPECT_EQ(claim(base, "t", kKey).error().to_string().substr(0, 18), "bad claim response");
  backend.script(BackendDouble::kReattach, Answer::raw(200, "[]"));
  EXPECT_EQ(reattach(backend.reattach_url(s.session), kKey).error().to_string().substr(0, 21),
            "bad reattach response");
}

TEST(SessionApi, RefusedBeforeAnythingIsSent) {
  BackendDouble backend;
  const Claimed s = claimed(backend);
  backend.clear_requests();
  struct Case {
    std::function<Result<void>()> call;
    std::string starts;
  };
  const auto void_of = [](auto r) -> Result<void> {
    if (!r.ok()) return std::move(r).error();
    return ok();
  };
  const std::vector<Case> cases = {
      // A credential goes over https, or plain http to this machine only.
      {[&] { return void_of(wait_lobby("http://example.invalid/", s.session, s.credential)); },
       "cannot reach http://example.invalid/: the session credential is sent only over https"},
      {[&] { return void_of(fetch_record_link(backend.url(), s.session, "a\nb")); },
       "cannot reach " + backend.url()},
      // Ids that are not session ids never make a URL.
      {[&] { return void_of(open_invite(backend.url(), "ses_a/../b", "t")); },
       "invalid session id \"ses_a/../b\""},
      {[&] { return void_of(fetch_workspace_access(backend.url(), "x?y", s.credential)); },
       "invalid session id"},
      {[&] { return void_of(claim("not a url", "t", kKey)); }, "cannot reach not a url"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().substr(0, c.starts.size()), c.starts);
  }
  EXPECT_TRUE(backend.requests().empty());

  // A dead port: "cannot reach" names the base as given, slashes and all, never its query or
  // user-info (which may carry a secret).
  std::string dead;
  {
    BackendDouble gone;
    dead = gone.url();
  }
  auto r = reattach(dead + "/vm/x?sig=SECRET", kKey);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("cannot reach " + dead + "/vm/x: ", 0), 0u)
      << r.error().to_string();
  EXPECT_EQ(r.error().to_string().find("SECRET"), std::string::npos);
  auto slashes = claim(dead + "//", "t", kKey);
  EXPECT_EQ(slashes.error().to_string().rfind("cannot reach " + dead + "//: ", 0), 0u);
}

// The claim's credential goes into the headers of every later call of the session (the
// uploads'); one with a line break or another control character is refused as it arrives.
TEST(SessionApi, AClaimedCredentialThatCannotStandInAHeaderIsRefused) {
  const auto answer = [](const std::string& credential) {
    return json{{"session", "ses_abc"},
                {"credential", credential},
                {"manifest", manifest()},
                {"server_time", "2025-01-01T00:00:00Z"}}
        .dump();
  };
  ASSERT_TRUE(parse_claim_response(answer("tok_fine")).ok());
  for (const std::string bad :
       {"tok\nX-Injected: 1", "tok\r\nX-Injected: 1", "tok\x01", "tok\x7f", "tok\xc2\x85"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    auto parsed = parse_claim_response(answer(bad));
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().to_string(),
              "bad claim response: the session credential holds control characters, so it "
              "cannot be sent");
  }
}

TEST(SessionApi, PercentEncodesPathSegments) {
  EXPECT_EQ(percent_encode_segment("ses_A-1.~"), "ses_A-1.~");
  EXPECT_EQ(percent_encode_segment("a/b c%"), "a%2Fb%20c%25");
}

}  // namespace
}  // namespace api_test
}  // namespace vq::session::resolve
