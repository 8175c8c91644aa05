#include "org/keycheck.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "org/fixture.hpp"
#include "support/http_server.hpp"

namespace vq::org {
namespace keycheck_test {
namespace {

using namespace std::chrono_literals;
using testing::login;

struct Backend {
  int status = 200;
  std::string body;
  testkit::HttpServer server{[this](const testkit::HttpExchange&) {
    return testkit::HttpReply{status, {{"Content-Type", "application/json"}}, body};
  }};
};

// The gate serves after its bound whatever the backend does: a backend that holds its answer
// is unreachable once the bound has passed, long before the answer would come.
TEST(CheckOrgKey, ABackendThatHoldsItsAnswerIsUnreachableOnceTheBoundPasses) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testkit::HttpServer slow([released](const testkit::HttpExchange&) {
    released.wait_for(20s);
    return testkit::HttpReply{200, {{"Content-Type", "application/json"}}, R"({"org":"org_1"})"};
  });
  const auto began = std::chrono::steady_clock::now();
  KeyCheck check = check_org_key(slow.url(), "vqk_k", 200ms);
  const auto took = std::chrono::steady_clock::now() - began;
  release.set_value();
  EXPECT_EQ(check.kind, KeyCheck::Kind::Unreachable);
  EXPECT_LT(took, 10s);
}

TEST(CheckOrgKey, VerdictsByStatus) {
  Backend backend;
  backend.body = R"({"org":"org_1"})";
  KeyCheck valid = check_org_key(backend.server.url(), "vqk_k", 5s);
  EXPECT_EQ(valid.kind, KeyCheck::Kind::Valid);
  EXPECT_EQ(valid.org, std::optional<std::string>("org_1"));
  EXPECT_EQ(backend.server.requests().at(0).path, "/public/v1/whoami");
  EXPECT_EQ(backend.server.requests().at(0).header("Authorization"), "Bearer vqk_k");

  backend.body = "not json";
  valid = check_org_key(backend.server.url(), "vqk_k", 5s);
  EXPECT_EQ(valid.kind, KeyCheck::Kind::Valid);
  EXPECT_EQ(valid.org, std::nullopt);

  backend.status = 401;
  backend.body = R"({"error":"unauthorized","message":"key revoked"})";
  KeyCheck rejected = check_org_key(backend.server.url(), "vqk_k", 5s);
  EXPECT_EQ(rejected.kind, KeyCheck::Kind::Rejected);
  EXPECT_EQ(rejected.status, 401);
  EXPECT_EQ(rejected.message, "key revoked");

  // A backend that repeats the key in its message.
  backend.body = R"({"error":"unauthorized","message":"key vqk_k revoked"})";
  EXPECT_EQ(check_org_key(backend.server.url(), "vqk_k", 5s).message, "key <redacted> revoked");

  backend.status = 500;
  KeyCheck other = check_org_key(backend.server.url(), "vqk_k", 5s);
  EXPECT_EQ(other.kind, KeyCheck::Kind::Unreachable);
  EXPECT_EQ(other.message, backend.server.url() + "/public/v1/whoami answered HTTP 500");
}

TEST(CheckOrgKey, NothingListeningIsUnreachableAndAControlCharacterIsNeverSent) {
  std::string url;
  {
    Backend gone;
    url = gone.server.url();
  }
  KeyCheck down = check_org_key(url, "vqk_k", 5s);
  EXPECT_EQ(down.kind, KeyCheck::Kind::Unreachable);
  EXPECT_EQ(down.message.rfind("could not reach " + url + ": ", 0), 0u) << down.message;

  Backend backend;
  KeyCheck bad = check_org_key(backend.server.url(), "vqk_k\r\nX-Evil: 1", 5s);
  EXPECT_EQ(bad.kind, KeyCheck::Kind::Unreachable);
  EXPECT_EQ(bad.message.find("vqk_k"), std::string::npos);
  EXPECT_TRUE(backend.server.requests().empty());
}

TEST(McpGate, RefusesWhatIsNoKeyAndWarnsWhenTheKeyCannotBeChecked) {
  Backend backend;
  TokenSource env{TokenSource::Kind::Env, "VANTORQUE_TOKEN", std::nullopt};
  OrgMcpState state = prepare_mcp_server(McpKey{backend.server.url(), "static-token", env});
  EXPECT_EQ(check_key_for_mcp(state, 5s).text,
            "vantorque mcp: this token is not an org API key (vqk_…): run `vantorque login`, or "
            "make a key under Settings → API keys");
  EXPECT_TRUE(backend.server.requests().empty());
  EXPECT_EQ(state.session_id.size(), 36u);
  EXPECT_EQ(state.session_id.rfind("ses_", 0), 0u);

  state = prepare_mcp_server(OrgError::make("not_logged_in", "not logged in to A"));
  McpKeyCheck fatal = check_key_for_mcp(state, 5s);
  EXPECT_EQ(fatal.kind, McpKeyCheck::Kind::Fatal);
  EXPECT_EQ(fatal.text,
            "vantorque mcp: not logged in to A (no --token, VANTORQUE_TOKEN, VANTORQUE_ORG_TOKEN "
            "or stored login). Run `vantorque login` (or set VANTORQUE_TOKEN to an org API key), "
            "then reconnect the vantorque MCP server.");

  state = prepare_mcp_server(McpKey{backend.server.url(), std::string(kOrgKeyPrefix), env});
  backend.status = 500;
  McpKeyCheck warn = check_key_for_mcp(state, 5s);
  EXPECT_EQ(warn.kind, McpKeyCheck::Kind::Warning);
  EXPECT_EQ(warn.text,
            "vantorque mcp: warning: could not check the org API key from "
            "VANTORQUE_TOKEN (" +
                backend.server.url() + "/public/v1/whoami answered HTTP 500); serving anyway");
  backend.status = 401;
  backend.body = R"({"error":"unauthorized","message":"key revoked"})";
  McpKeyCheck rejected = check_key_for_mcp(state, 5s);
  EXPECT_EQ(rejected.kind, McpKeyCheck::Kind::Fatal);
  EXPECT_EQ(rejected.text.rfind("vantorque mcp: the org API key from VANTORQUE_TOKEN was rejected "
                                "by " +
                                    backend.server.url() + " (HTTP 401: key revoked). Set",
                                0),
            0u);
  backend.status = 200;
  EXPECT_EQ(check_key_for_mcp(state, 5s).kind, McpKeyCheck::Kind::Ok);
  EXPECT_NE(prepare_mcp_server(OrgError{}).session_id, session_id_from_seed("1:0"));
}

class OtherKeysTest : public testing::StoreTest {};

TEST_F(OtherKeysTest, SkipsTheKeyInUseStaticTokensAndLoginsWithoutOrg) {
  session::UserConfig config;
  config.login = login("A", "file", "o1");
  config.login->token = "vqk_same";
  config.other_logins = {login("B", "file", "o2"), login("C", "file", "o3"), login("D", "file")};
  config.other_logins[0].token = "vqk_same";
  config.other_logins[1].token = "static";
  config.other_logins[2].token = "vqk_no_org";
  EXPECT_TRUE(find_other_stored_key(config, std::string("vqk_same")).empty());
  auto all = find_other_stored_key(config, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first.api, "A");
  EXPECT_EQ(all[1].first.api, "B");
}

}  // namespace
}  // namespace keycheck_test
}  // namespace vq::org
