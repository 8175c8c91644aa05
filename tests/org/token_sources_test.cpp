#include "org/token_sources.hpp"

#include <gtest/gtest.h>

#include <map>

#include "org/fixture.hpp"

namespace vq::org {
namespace {

using testing::login;

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class TokenSourcesTest : public testing::StoreTest {
 protected:
  ResolvedToken resolve(const session::UserConfig& config, TokenOptions options,
                        std::map<std::string, std::string> vars = {}) {
    auto r = resolve_org_token(config, "A", options, env_of(std::move(vars)));
    if (auto* e = std::get_if<OrgError>(&r)) ADD_FAILURE() << e->message;
    return std::get_if<ResolvedToken>(&r) ? std::get<ResolvedToken>(r) : ResolvedToken{};
  }
  OrgError fail(const session::UserConfig& config, TokenOptions options) {
    auto r = resolve_org_token(config, "A", options, env_of({}));
    EXPECT_TRUE(std::holds_alternative<OrgError>(r));
    return std::get_if<OrgError>(&r) ? std::get<OrgError>(r) : OrgError{};
  }
};

TEST_F(TokenSourcesTest, FlagThenVariablesThenStoredLogin) {
  session::UserConfig config;
  auto r = resolve(config, {.token = "  vqk_flag  "});
  EXPECT_EQ(r.token, "vqk_flag");
  EXPECT_EQ(token_source_text(r.source), "--token");
  r = resolve(config, {.token = "vqk_flag", .org = "acme"});
  EXPECT_EQ(token_source_text(r.source), "--token for org acme");
  // A blank --token is a mistake of use, not a token to send.
  EXPECT_EQ(fail(config, {.token = "  "}), OrgError::make("usage", "--token needs a token"));
  r = resolve(config, {}, {{"VANTORQUE_TOKEN", "   "}, {"VANTORQUE_ORG_TOKEN", " vqk_org "}});
  EXPECT_EQ(r.token, "vqk_org");
  EXPECT_EQ(token_source_text(r.source), "VANTORQUE_ORG_TOKEN");
  r = resolve(config, {}, {{"VANTORQUE_TOKEN", " vqk_env "}, {"VANTORQUE_ORG_TOKEN", "vqk_org"}});
  EXPECT_EQ(r.token, "vqk_env");
  // Not valid UTF-8: skipped.
  r = resolve(config, {}, {{"VANTORQUE_TOKEN", "\xff"}, {"VANTORQUE_ORG_TOKEN", "vqk_org"}});
  EXPECT_EQ(r.token, "vqk_org");

  config.login = login("A", "file", "acme_id", "Acme Inc");
  config.login->token = "vqk_stored";
  r = resolve(config, {.org = " acme inc "});
  EXPECT_EQ(r.token, "vqk_stored");
  EXPECT_EQ(token_source_text(r.source), "the stored login (`vantorque login`) for org Acme Inc");
  EXPECT_EQ(fail(config, {.org = "ACME_ID"}).code, "not_logged_in");
}

TEST_F(TokenSourcesTest, ExportTakesValuesUntrimmed) {
  session::UserConfig config;
  auto env = env_of({{"VANTORQUE_TOKEN", " vqk_key "}});
  EXPECT_EQ(token_for_export(config, "A", std::nullopt, env),
            std::optional<std::string>(" vqk_key "));
  EXPECT_EQ(token_for_export(config, "A", std::string(""), env), std::optional<std::string>(""));
  EXPECT_EQ(token_for_export(config, "A", std::nullopt, env_of({})), std::nullopt);
  auto r = resolve_org_token(config, "A", {}, env);
  EXPECT_EQ(std::get<ResolvedToken>(r).token, "vqk_key");
}

TEST_F(TokenSourcesTest, SeveralOtherLoginsAreAmbiguousWithoutOrg) {
  session::UserConfig config;
  config.other_logins = {login("A", "file", "org_1", "Acme"), login("A", "file", "org_2")};
  config.other_logins[0].token = "t1";
  config.other_logins[1].token = "t2";
  config.other_logins.push_back(login("B", "file", "org_3"));
  auto lookup = find_stored_login(config, "A", std::nullopt);
  auto* ambiguous = std::get_if<StoredLookup::Ambiguous>(&lookup.result);
  ASSERT_NE(ambiguous, nullptr);
  EXPECT_EQ(ambiguous->labels, (std::vector<std::string>{"Acme", "org_2"}));
  OrgError e = fail(config, {});
  EXPECT_EQ(e.code, "usage");
  EXPECT_EQ(e.message, "logged in to several orgs at A (Acme, org_2); pass --org with one of them");
  EXPECT_EQ(resolve(config, {.org = "org_2"}).token, "t2");
  EXPECT_EQ(login_label(login("A", "file")), "(unknown org)");
}

TEST_F(TokenSourcesTest, LegacyTokensAndTheMainLoginOfAnotherApi) {
  session::UserConfig config;
  config.org_token = "vqk_legacy";
  auto lookup = find_stored_login(config, "A", std::nullopt);
  ASSERT_NE(lookup.found(), nullptr);
  EXPECT_EQ(lookup.found()->token, "vqk_legacy");
  EXPECT_EQ(lookup.found()->login.api, "A");
  EXPECT_EQ(lookup.found()->login.storage, "");

  // The org_token belongs to B's main login; A looks under its own account in the store.
  config.login = login("B", "file");
  EXPECT_EQ(find_stored_login(config, "A", std::nullopt).found(), nullptr);
  // (The absence is cached for the process: a fresh process sees the new entry.)
  creds::use_store_for_tests(&store_);
  put("A", "vqk_from_store");
  ASSERT_NE(find_stored_login(config, "A", std::nullopt).found(), nullptr);
  EXPECT_EQ(find_stored_login(config, "A", std::nullopt).found()->token, "vqk_from_store");
}

TEST_F(TokenSourcesTest, AStoredLoginWithoutItsEntryIsNotLoggedIn) {
  session::UserConfig config;
  config.login = login("A", "keychain", "o1");
  config.login->account = "A#k1";
  OrgError e = fail(config, {});
  EXPECT_EQ(e, OrgError::make("not_logged_in", "not logged in to A"));
  EXPECT_EQ(fail(config, {.org = "zzz"}).message,
            "not logged in to an org called zzz at A; run `vantorque login` while signed in to it");
}

TEST(RejectedKeyMessage, NamesTheSourceAndItsRemedy) {
  TokenSource stored{TokenSource::Kind::Stored, {}, "acme"};
  EXPECT_EQ(rejected_key_message(stored, "A", 401, "  "),
            "the org API key from the stored login (`vantorque login`) for org acme was rejected "
            "by A (HTTP 401). Run `vantorque login`, then reconnect the vantorque MCP server "
            "(Claude Code: `/mcp`, vantorque, Reconnect).");
  TokenSource env{TokenSource::Kind::Env, "VANTORQUE_TOKEN", std::nullopt};
  EXPECT_EQ(rejected_key_message(env, "A", 401, "key revoked"),
            "the org API key from VANTORQUE_TOKEN was rejected by A (HTTP 401: key revoked). Set "
            "VANTORQUE_TOKEN to a working org API key (or unset it and run `vantorque login`), "
            "then reconnect the vantorque MCP server (Claude Code: `/mcp`, vantorque, "
            "Reconnect).");
  TokenSource flag{TokenSource::Kind::Flag, {}, std::nullopt};
  EXPECT_EQ(rejected_key_message(flag, "A", 403, ""),
            "the org API key from --token was rejected by A (HTTP 403). Pass a working org API "
            "key with --token (or drop it and run `vantorque login`), then reconnect the "
            "vantorque MCP server (Claude Code: `/mcp`, vantorque, Reconnect).");
}

TEST(OrgKeyForm, PrefixOfFourCharacters) {
  EXPECT_TRUE(is_org_api_key(kOrgKeyPrefix));
  EXPECT_TRUE(is_org_api_key(std::string(kOrgKeyPrefix) + "abc"));
  EXPECT_FALSE(is_org_api_key(kOrgKeyPrefix.substr(0, 3)));
  EXPECT_FALSE(is_org_api_key("static-token"));
}

}  // namespace
}  // namespace vq::org
