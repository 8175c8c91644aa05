// The fake backend the online tests share: its own invites and sessions, scripted answers ahead
// of the built-in ones, the request log, added routes and the git server behind it.
#include "support/backend_double.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "session/http.hpp"
#include "support/git_server.hpp"
#include "support/temp_dir.hpp"

namespace vq::testkit {
namespace backend_double_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

session::http::Response post(const std::string& url, const json& body,
                             std::vector<session::http::Header> headers = {}) {
  auto client = session::resolve::http_client(30s);
  EXPECT_TRUE(client.ok());
  session::http::Request req("POST", url);
  req.headers = std::move(headers);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = body.dump();
  auto res = client->send(req);
  EXPECT_TRUE(res.ok()) << res.error().to_string();
  return res.ok() ? *res : session::http::Response{};
}

json minimal_manifest() {
  return {{"schema", 1},        {"session", "x"},
          {"vertical", "swe"},  {"profile", "local"},
          {"time_limit", "1h"}, {"observer", json::array({{{"id", "workspace"}}})}};
}

TEST(BackendDouble, OpensAndClaimsItsOwnInviteOnce) {
  BackendDouble backend;
  const Invite invite = backend.create_invite({.manifest = minimal_manifest(), .live = true});
  EXPECT_EQ(invite.link, backend.url("/start/" + invite.session) + "#" + invite.token);

  auto landing =
      post(backend.url("/v1/invites/" + invite.session + "/open"), {{"token", invite.token}});
  ASSERT_EQ(landing.status, 200) << landing.body;
  const json l = json::parse(landing.body);
  EXPECT_EQ(l["consent"]["observers"], json::array({"workspace"}));
  EXPECT_EQ(l["consent"]["call"], true);

  const json claim = {{"token", invite.token},
                      {"public_key", std::string(64, 'a')},
                      {"cli_version", "0.22.0"},
                      {"platform", "linux-x86_64"}};
  auto claimed = post(backend.url("/v1/sessions/claim"), claim);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const json c = json::parse(claimed.body);
  EXPECT_EQ(c["session"], invite.session);
  EXPECT_EQ(c["manifest"]["session"], invite.session);
  EXPECT_EQ(backend.session(invite.session)->public_key, std::string(64, 'a'));

  // Claimed now: a second claim and a second open are refused as used.
  EXPECT_EQ(post(backend.url("/v1/sessions/claim"), claim).status, 409);
  EXPECT_EQ(backend.requests(BackendDouble::kClaim).size(), 2u);
  EXPECT_EQ(backend.requests(BackendDouble::kOpenInvite).size(), 1u);
}

TEST(BackendDouble, ScriptsComeFirstThenTheRouteAnswers) {
  BackendDouble backend;
  const Invite invite = backend.create_invite({.manifest = minimal_manifest()});
  backend.script(BackendDouble::kOpenInvite,
                 {Answer::error(503, "busy", "later"), Answer::raw(200, "[1,2")});
  const std::string url = backend.url("/v1/invites/" + invite.session + "/open");
  EXPECT_EQ(post(url, {{"token", invite.token}}).status, 503);
  EXPECT_EQ(post(url, {{"token", invite.token}}).body, "[1,2");
  EXPECT_EQ(post(url, {{"token", invite.token}}).status, 200);
  EXPECT_EQ(post(url, {{"token", "wrong"}}).status, 404);

  backend.set_array_form(true);
  const json arr = json::parse(post(url, {{"token", invite.token}}).body);
  ASSERT_TRUE(arr.is_array());
  EXPECT_EQ(arr.size(), 16u);
  EXPECT_EQ(arr[0], invite.session);
}

TEST(BackendDouble, BearerRoutesAndAddedRoutes) {
  BackendDouble backend;
  const Invite invite = backend.create_invite({.manifest = minimal_manifest()});
  post(backend.url("/v1/sessions/claim"), {{"token", invite.token},
                                           {"public_key", std::string(64, 'b')},
                                           {"cli_version", "0.22.0"},
                                           {"platform", "linux-x86_64"}});
  const std::string credential = backend.session(invite.session)->credential;
  const std::string record = backend.url("/v1/sessions/" + invite.session + "/record-link");
  EXPECT_EQ(post(record, json::object()).status, 401);
  auto ok = post(record, json::object(), {{"Authorization", "Bearer " + credential}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body)["url"], backend.url("/record/" + invite.session));

  backend.add_route("POST /v1/sessions/{id}/heartbeat", [](RouteCall& call) {
    if (auto refused = call.backend.check_bearer(call)) return *refused;
    return Answer::json(200, {{"id", call.params["id"]}}).reply();
  });
  auto beat = post(backend.url("/v1/sessions/" + invite.session + "/heartbeat"), json::object(),
                   {{"Authorization", "Bearer " + credential}});
  EXPECT_EQ(json::parse(beat.body)["id"], invite.session);
  const auto seen = backend.requests("POST /v1/sessions/{id}/heartbeat");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + credential);
}

TEST(BackendDouble, StandsInFrontOfTheGitServer) {
  TempDir dir;
  GitServer git(dir.path() / "srv");
  git.create_repo("fork");
  git.require_token("tok_1");
  BackendDouble backend;
  backend.front_git(git);
  const std::string url = backend.git_url("fork");
  const GitRun refused = git_run(dir.path(), {"ls-remote", url});
  EXPECT_NE(refused.exit_code, 0);
  const GitRun listed =
      git_run(dir.path(), {"-c", "http.extraHeader=Authorization: Bearer tok_1", "ls-remote", url});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_FALSE(git.requests(GitRoute::kDiscovery).empty());
}

}  // namespace
}  // namespace backend_double_test
}  // namespace vq::testkit
