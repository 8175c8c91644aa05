#include "org/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::org {
namespace records_test {
namespace {

const std::string kKey =
    R"({"id":"key_1","name":"CI","scopes":["jobs:read"],"prefix":"vqk_ab","created_at":"2024-05-01T11:30:00+02:00"})";

std::string error_of(std::string_view body) {
  auto r = json::read_json<Whoami>(body);
  return r.ok() ? "" : r.error().to_string();
}

TEST(WhoamiRecord, DefaultsAndReadingErrors) {
  auto w = json::read_json<Whoami>(R"({"org":"o1","key":)" + kKey + "}");
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  EXPECT_EQ(w->org_name, std::nullopt);
  EXPECT_FALSE(w->staff);
  EXPECT_TRUE(w->scopes.empty());
  EXPECT_EQ(w->key.scopes, std::vector<ApiScope>{ApiScope::JobsRead});

  struct Case {
    std::string body, starts;
  };
  for (const Case& c : {
           Case{R"({"org":"o","staff":null,"key":)" + kKey + "}",
                "invalid type: null, expected a boolean at line 1 column"},
           Case{R"({"org":"o","scopes":["admin:all"],"key":)" + kKey + "}",
                "unknown variant `admin:all`, expected one of `assessments:read`, `invites:write`, "
                "`sessions:read`, `scorecards:read`, `candidates:read`, `jobs:read`, "
                "`members:read`, `assessments:write`, `jobs:write`, `decisions:write`, "
                "`referrals:read`, `referrals:write` at line 1"},
           Case{R"({"org":"o","scopes":[{"members:read":true}],"key":)" + kKey + "}",
                "invalid type: boolean `true`, expected unit at line 1"},
           Case{R"({"Org":"o","key":)" + kKey + "}", "missing field `org` at line 1"},
           Case{R"({"org":"o","role":null,"role":"x","key":)" + kKey + "}",
                "duplicate field `role` at line 1"},
           Case{R"(["o"])", "invalid length 5, expected struct Whoami with 6 elements at line 1"},
           Case{R"([])", "invalid length 0, expected struct Whoami with 6 elements at line 1"},
           Case{R"("x")", "invalid type: string \"x\", expected struct Whoami at line 1"},
           Case{R"({"org":"o","key":)" + kKey + "} {}", "trailing characters at line 1"},
       }) {
    EXPECT_EQ(error_of(c.body).rfind(c.starts, 0), 0u) << c.body << "\n" << error_of(c.body);
  }
  auto scoped =
      json::read_json<Whoami>(R"({"org":"o","scopes":[{"members:read":null}],"key":)" + kKey + "}");
  ASSERT_TRUE(scoped.ok());
  EXPECT_EQ(scoped->scopes, std::vector<ApiScope>{ApiScope::MembersRead});
}

TEST(ApiKeyRecord, WritesSortedUtcWithNullsAndNoAbsentConnection) {
  auto key = json::read_json<ApiKey>(kKey);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(json::to_compact(key->to_value()),
            R"({"created_at":"2024-05-01T09:30:00Z","created_by":null,"expires_at":null,)"
            R"("id":"key_1","last_used_at":null,"name":"CI","prefix":"vqk_ab","revoked_at":null,)"
            R"("scopes":["jobs:read"]})");
  auto with_null =
      json::read_json<ApiKey>(kKey.substr(0, kKey.size() - 1) + R"(,"connection":null})");
  ASSERT_TRUE(with_null.ok());
  EXPECT_FALSE(with_null->to_value().contains("connection"));
  auto five = json::read_json<ApiKey>(R"(["k","n",[],"p","2024-05-01T09:30:00Z"])");
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().to_string().rfind(
                "invalid length 5, expected struct ApiKey with 10 elements", 0),
            0u);
}

TEST(LoginRecords, RequestBodiesAndAnswerErrors) {
  TokenRequest device{std::string(kDeviceGrant), "dc", "ver", std::nullopt, {}};
  EXPECT_EQ(
      json::to_compact(device.to_value()),
      R"({"code_verifier":"ver","device_code":"dc","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  TokenRequest browser{std::string(kAuthorizationCodeGrant), "dc", "ver", "c", {"k1", "k2"}};
  EXPECT_EQ(
      json::to_compact(browser.to_value()),
      R"({"code":"c","code_verifier":"ver","device_code":"dc","grant_type":"authorization_code","replaces":["k1","k2"]})");
  EXPECT_EQ(json::to_compact(LoginStartRequest{"me", "ch", std::nullopt}.to_value()),
            R"({"client":"me","code_challenge":"ch"})");
  EXPECT_EQ(json::to_compact(LoginStartRequest{"me", "ch", 8080}.to_value()),
            R"({"client":"me","code_challenge":"ch","redirect_port":8080})");

  const std::string start =
      R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":"vc","expires_in":)";
  struct Case {
    std::string body, starts;
  };
  for (
      const Case& c : {
          Case{start + R"(-1,"interval":5})", "invalid value: integer `-1`, expected "},
          Case{start + R"(60,"interval":5.5})", "invalid type: floating point `5.5`, expected "},
          Case{
              R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1,"interval":1})",
              "missing field `verification_uri_complete`"},
      }) {
    auto r = json::read_json<CliLoginStarted>(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().to_string().rfind(c.starts, 0), 0u) << r.error().to_string();
  }
  auto zero = json::read_json<CliLoginStarted>(start + R"(60,"interval":0})");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->interval, 0u);

  const std::string token_head =
      R"({"token":"vqk_t","key_id":"k","scopes":[],"org":{"id":"o","name":"Acme"},"user":)";
  auto no_name = json::read_json<CliToken>(token_head + R"({"id":"u","email":"a@b"}})");
  ASSERT_TRUE(no_name.ok());
  EXPECT_EQ(no_name->user.name, std::nullopt);
  auto no_email = json::read_json<CliToken>(token_head + R"({"id":"u"}})");
  ASSERT_FALSE(no_email.ok());
  EXPECT_EQ(no_email.error().to_string().rfind("missing field `email`", 0), 0u);
  auto four = json::read_json<CliToken>(R"(["t","k",[],{"id":"o","name":"n"}])");
  ASSERT_FALSE(four.ok());
  EXPECT_EQ(four.error().to_string().rfind(
                "invalid length 4, expected struct CliToken with 5 elements", 0),
            0u);
}

}  // namespace
}  // namespace records_test
}  // namespace vq::org
