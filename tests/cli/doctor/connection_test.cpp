// The doctor's org login and stored login checks against a backend double that knows one good
// and one revoked key.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/doctor/connection.hpp"
#include "cli/support.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"

namespace vq::cli::doctor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class DoctorLogins : public ::testing::Test {
 protected:
  testkit::HttpServer backend{[](const testkit::HttpExchange& in) {
    if (in.path == "/healthz") return testkit::HttpReply{200, {}, "ok"};
    const std::string auth = in.header("Authorization").value_or("");
    if (auth == "Bearer vqk_good")
      return testkit::HttpReply{200, {{"Content-Type", "application/json"}}, R"({"org":"acme"})"};
    if (auth == "Bearer vqk_silent") return testkit::HttpReply{403, {}, ""};
    return testkit::HttpReply{401,
                              {{"Content-Type", "application/json"}},
                              R"({"error":"unauthorized","message":"  key revoked  "})"};
  }};
  TempDir tmp;
  session::DataHome home = session::DataHome::with_root(tmp.path() / "home");
  std::map<std::string, std::string> vars{{"VANTORQUE_KEYRING", "file"}};
  DoctorEnv denv;

  void SetUp() override { denv.env = testkit::env_of(vars); }
  void config(const std::string& toml) {
    fs::create_directories(home.root);
    std::ofstream(session::paths::config_file(home)) << toml;
  }
  std::vector<DoctorCheck> run() { return connection_checks(home, backend.url(), denv); }
  std::size_t whoami_requests() const {
    std::size_t n = 0;
    for (const auto& r : backend.requests()) n += r.path == "/public/v1/whoami";
    return n;
  }
};

TEST_F(DoctorLogins, WithoutAnyTokenNothingIsAsked) {
  vars["VANTORQUE_TOKEN"] = "  \t";
  config("[login]\napi = \"https://elsewhere.example\"\nstorage = \"file\"\ntoken = \"static\"\n");
  const auto checks = run();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].name, "backend");
  EXPECT_EQ(checks[0].level, DoctorLevel::Ok);
  EXPECT_EQ(checks[1].name, "org login");
  EXPECT_EQ(checks[1].level, DoctorLevel::Info);
  EXPECT_EQ(checks[1].detail, "not logged in to " + backend.url() +
                                  " (only org commands and `vantorque mcp` need one)");
  EXPECT_EQ(whoami_requests(), 0u);
}

TEST_F(DoctorLogins, TheKeyInUseByItsSource) {
  struct Case {
    std::string variable, token;
    DoctorLevel level;
    std::string detail;
    std::optional<std::string> fix;
  };
  const std::string api = backend.url();
  const std::string reconnect =
      "then reconnect the vantorque MCP server (Claude Code: `/mcp`, vantorque, Reconnect).";
  const std::vector<Case> cases = {
      {"VANTORQUE_TOKEN", " vqk_good\n", DoctorLevel::Ok,
       "key from VANTORQUE_TOKEN accepted by " + api + " (org acme)", std::nullopt},
      {"VANTORQUE_ORG_TOKEN", "vqk_bad", DoctorLevel::Warn,
       "key from VANTORQUE_ORG_TOKEN rejected by " + api + " (HTTP 401: key revoked)",
       "Set VANTORQUE_ORG_TOKEN to a working org API key (or unset it and run `vantorque "
       "login`), " +
           reconnect},
      {"VANTORQUE_TOKEN", "vqk_silent", DoctorLevel::Warn,
       "key from VANTORQUE_TOKEN rejected by " + api + " (HTTP 403)", std::nullopt},
      {"VANTORQUE_TOKEN", "legacy-static", DoctorLevel::Info,
       "a static org token from VANTORQUE_TOKEN (not an API key; not checked)", std::nullopt},
  };
  for (const Case& c : cases) {
    vars.erase("VANTORQUE_TOKEN");
    vars.erase("VANTORQUE_ORG_TOKEN");
    vars[c.variable] = c.token;
    backend.clear_requests();
    const auto checks = run();
    ASSERT_EQ(checks.size(), 2u) << c.token;
    EXPECT_EQ(checks[1].level, c.level) << c.token;
    EXPECT_EQ(checks[1].detail, c.detail);
    if (c.fix) {
      EXPECT_EQ(checks[1].fix, c.fix);
    }
    EXPECT_EQ(whoami_requests(), c.level == DoctorLevel::Info ? 0u : 1u) << c.token;
  }
}

TEST_F(DoctorLogins, StoredLoginsAreCheckedAgainstTheirOwnApiOnce) {
  const std::string api = backend.url();
  testkit::HttpServer other_backend([](const testkit::HttpExchange&) {
    return testkit::HttpReply{401, {}, "revoked"};
  });
  config("[login]\napi = \"" + api +
         "\"\norg_id = \"org_1\"\norg_name = \"Acme\"\nstorage = \"file\"\ntoken = \"vqk_good\"\n"
         "[[other_logins]]\napi = \"" +
         api +
         "\"\norg_id = \"org_2\"\norg_name = \"Beta\"\nstorage = \"file\"\ntoken = \"vqk_bad\"\n"
         "[[other_logins]]\napi = \"" +
         other_backend.url() +
         "\"\norg_id = \"org_3\"\nstorage = \"file\"\ntoken = \"vqk_elsewhere\"\n"
         "[[other_logins]]\napi = \"http://127.0.0.1:1\"\norg_id = \"org_4\"\n"
         "storage = \"file\"\ntoken = \"vqk_offline\"\n");
  const auto checks = run();
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[1].detail,
            "key from the stored login (`vantorque login`) for org Acme accepted by " + api +
                " (org acme)");
  EXPECT_EQ(checks[2].name, "stored login");
  EXPECT_EQ(checks[2].level, DoctorLevel::Warn);
  EXPECT_EQ(checks[2].detail,
            "the key stored for org Beta (org_2) at " + api + " is rejected (HTTP 401)");
  EXPECT_EQ(checks[2].fix, "Remove it with `vantorque logout --api " + api +
                               " --org org_2`, or log in to that org again.");
  EXPECT_EQ(checks[3].detail,
            "the key stored for org org_3 at " + other_backend.url() + " is rejected (HTTP 401)");
  // The key in use was asked once, by the org login check, not again as a stored key.
  std::size_t good = 0;
  for (const auto& r : backend.requests()) good += r.header("Authorization") == "Bearer vqk_good";
  EXPECT_EQ(good, 1u);
}

}  // namespace
}  // namespace vq::cli::doctor
