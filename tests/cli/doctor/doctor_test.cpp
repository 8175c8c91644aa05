// The doctor's record, report, Codex hook-trust check and backend check, in process.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/toml/toml.hpp"
#include "base/version.hpp"
#include "cli/doctor/check.hpp"
#include "cli/doctor/connection.hpp"
#include "cli/doctor/hook_trust.hpp"
#include "cli/doctor/report.hpp"
#include "cli/support.hpp"
#include "schema/manifest/manifest.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"

namespace vq::cli::doctor {
namespace {

namespace fs = std::filesystem;
using testing::FakeTerminal;
using testing::TempDir;

std::string report(std::vector<DoctorCheck> checks, bool unicode, std::size_t width = 80) {
  FakeTerminal t;
  return print_report(Ui::make(width, unicode, false, t), checks).render(false);
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DoctorCheck, GroupsByExactNameAndJsonLeavesOutFixAndGroup) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"claude", "AI tools"},           {"codex", "AI tools"},       {"cursor", "AI tools"},
      {"codex hook trust", "AI tools"}, {"git", "Browser and git"},  {"chrome", "Browser and git"},
      {"backend", "Connection"},        {"org login", "Connection"}, {"stored login", "Connection"},
      {"vantorque", "This machine"},    {"Codex", "This machine"},   {"codex ", "This machine"},
  };
  for (const auto& [name, group] : table) EXPECT_EQ(group_of_check(name), group) << name;

  DoctorCheck check("git", DoctorLevel::Warn, "not installed");
  check.with_fix("Install git");
  EXPECT_EQ(check.to_json().dump(), R"({"detail":"not installed","level":"warn","name":"git"})");
  for (auto [level, name] :
       std::vector<std::pair<DoctorLevel, std::string>>{{DoctorLevel::Ok, "ok"},
                                                        {DoctorLevel::Warn, "warn"},
                                                        {DoctorLevel::Fail, "fail"},
                                                        {DoctorLevel::Info, "info"}})
    EXPECT_EQ(DoctorCheck("x", level, "").to_json()["level"], name);
}

TEST(DoctorReport, GroupsInFirstAppearanceOrderWithGlyphsAndFixes) {
  std::vector<DoctorCheck> checks;
  checks.emplace_back("vantorque", DoctorLevel::Ok, "0.22.0 on here");
  checks.emplace_back("claude", DoctorLevel::Warn, "not found on PATH");
  checks.back().with_fix("Run `npm i`, then open a new terminal.");
  checks.emplace_back("git", DoctorLevel::Info, "");
  checks.emplace_back("state directory", DoctorLevel::Fail, "/nowhere");
  const std::string want_unicode =
      "▁▃▅▇ vantorque " + std::string(kVersion) +
      "\n"
      "\n  This machine\n"
      "  ✓ vantorque         0.22.0 on here\n"
      "  ✗ state directory   /nowhere\n"
      "\n  AI tools\n"
      "  ! claude            not found on PATH\n"
      "                      → Run `npm i`, then open a new terminal.\n"
      "\n  Browser and git\n"
      "  · git               \n"
      "\n✗ 1 problem to fix before a session can record.\n";
  EXPECT_EQ(report(checks, true), want_unicode);
  const std::string ascii = report(checks, false);
  EXPECT_NE(ascii.find("  + vantorque "), std::string::npos);
  EXPECT_NE(ascii.find("  x state directory "), std::string::npos);
  EXPECT_NE(ascii.find("  - git "), std::string::npos);
  EXPECT_NE(ascii.find("\n                      -> Run `npm i`"), std::string::npos);
  EXPECT_TRUE(ascii.ends_with("\nx 1 problem to fix before a session can record.\n"));
}

TEST(DoctorReport, ClosingLineCountsProblemsThenWarnings) {
  auto closing = [](std::vector<DoctorLevel> levels) {
    std::vector<DoctorCheck> checks;
    for (DoctorLevel level : levels) checks.emplace_back("x", level, "d");
    std::string text = report(checks, true);
    text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  };
  using L = DoctorLevel;
  EXPECT_EQ(closing({L::Ok, L::Info}), "✓ All good: ready to record.");
  EXPECT_EQ(closing({L::Warn}), "! Ready, with 1 warning worth a look.");
  EXPECT_EQ(closing({L::Warn, L::Warn, L::Info}), "! Ready, with 2 warnings worth a look.");
  EXPECT_EQ(closing({L::Warn, L::Fail, L::Fail}),
            "✗ 2 problems to fix before a session can record.");
}

TEST(DoctorReport, LongDetailsAndFixesWrapUnderThemselves) {
  std::vector<DoctorCheck> checks;
  checks.emplace_back("codex", DoctorLevel::Warn,
                      std::string(30, 'a') + " " + std::string(30, 'b'));
  checks.back().with_fix(std::string(30, 'c') + " " + std::string(30, 'd'));
  for (bool unicode : {true, false}) {
    const std::string text = report(checks, unicode, 60);
    EXPECT_NE(text.find(std::string(30, 'a') + "\n" + std::string(22, ' ') + std::string(30, 'b')),
              std::string::npos);
    const std::size_t indent = unicode ? 24 : 25;
    EXPECT_NE(
        text.find(std::string(30, 'c') + "\n" + std::string(indent, ' ') + std::string(30, 'd')),
        std::string::npos)
        << text;
  }
}

TEST(CodexHookTrust, EventOfAnEntry) {
  toml::Table trusted;
  trusted.insert("trusted_hash", {}, toml::Value("abc"));
  const toml::Value yes(trusted), no(toml::Table{}), text("x");
  const std::string path = "/w/.codex/hooks.json";
  EXPECT_EQ(trusted_event_of(path, path + ":Stop", yes), "Stop");
  EXPECT_EQ(trusted_event_of(path, path + ":Stop:0:1", yes), "Stop");
  EXPECT_EQ(trusted_event_of(path, path + ":", yes), "");
  EXPECT_EQ(trusted_event_of(path, path + ":Stop", no), std::nullopt);
  EXPECT_EQ(trusted_event_of(path, path + ":Stop", text), std::nullopt);
  EXPECT_EQ(trusted_event_of(path, path, yes), std::nullopt);
  EXPECT_EQ(trusted_event_of(path, path + "x:Stop", yes), std::nullopt);
  EXPECT_EQ(trusted_event_of(path, "/other/.codex/hooks.json:Stop", yes), std::nullopt);
}

class CodexHookTrustCheck : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path workspace = tmp.path() / "work";
  fs::path codex_home = tmp.path() / "codex";
  session::DataHome home = session::DataHome::with_root(tmp.path() / "home");
  std::map<std::string, std::string> vars{{"CODEX_HOME", codex_home.string()}};
  platform::EnvLookup env = testkit::env_of(vars);
  std::string hooks() const { return (workspace / ".codex" / "hooks.json").string(); }
  DoctorCheck check() const { return check_codex_hook_trust(home, env, workspace); }
};

TEST_F(CodexHookTrustCheck, MissingHooksFileIsInfoAndUnknownDirectoryToo) {
  DoctorCheck c = check();
  EXPECT_EQ(c.level, DoctorLevel::Info);
  EXPECT_EQ(c.detail, "no " + hooks() + " (installed when a session starts)");
  EXPECT_EQ(check_codex_hook_trust(home, env, std::nullopt).detail, "no workspace");
}

TEST_F(CodexHookTrustCheck, ReadsTrustedEventsOfThisHooksFileOnly) {
  write(hooks(), "{}");
  DoctorCheck untrusted = check();  // no config.toml at all
  EXPECT_EQ(untrusted.level, DoctorLevel::Warn);
  EXPECT_EQ(untrusted.detail, "Codex has not trusted " + hooks());
  EXPECT_EQ(untrusted.fix, "Open Codex in the workspace and accept the hooks when it asks.");

  const std::string other = (tmp.path() / "other" / ".codex" / "hooks.json").string();
  // Literal keys: a Windows path holds backslashes, which a basic string would read as escapes.
  write(codex_home / "config.toml",
        "model = \"x\"\n"
        "[hooks.state.'" +
            hooks() +
            ":stop:a']\ntrusted_hash = \"1\"\n"
            "[hooks.state.'" +
            hooks() +
            ":stop:b']\ntrusted_hash = \"2\"\n"
            "[hooks.state.'" +
            hooks() +
            ":UserPromptSubmit']\ntrusted_hash = \"3\"\n"
            "[hooks.state.'" +
            hooks() +
            ":PreToolUse']\nseen = true\n"
            "[hooks.state.'" +
            hooks() +
            "x:Other']\ntrusted_hash = \"4\"\n"
            "[hooks.state.'" +
            other + ":Elsewhere']\ntrusted_hash = \"5\"\n");
  DoctorCheck trusted = check();
  EXPECT_EQ(trusted.level, DoctorLevel::Ok);
  EXPECT_EQ(trusted.detail, "trusted events: UserPromptSubmit, stop");

  write(codex_home / "config.toml", "[hooks\nbroken");
  EXPECT_EQ(check().level, DoctorLevel::Warn);
}

TEST_F(CodexHookTrustCheck, TheCurrentSessionsWorkspaceWins) {
  const fs::path session_ws = tmp.path() / "session-ws";
  write(session_ws / ".codex" / "hooks.json", "{}");
  const std::string id = "ses_hooktrust1";
  auto record = session::SessionRecord::create(id, schema::Manifest{}, "/bin/vantorque");
  record.workspace = session_ws;
  fs::create_directories(session::paths::session_dir(home, id));
  ASSERT_TRUE(record.save(session::paths::state_file(home, id)).ok());
  ASSERT_TRUE(session::paths::set_current(home, id).ok());
  EXPECT_EQ(check().detail,
            "Codex has not trusted " + (session_ws / ".codex" / "hooks.json").string());
  // A record that does not read falls back to the working directory without a word.
  write(session::paths::state_file(home, id), "{");
  EXPECT_EQ(check().detail, "no " + hooks() + " (installed when a session starts)");
}

TEST(DoctorBackend, HealthzAnswersAndNoAnswer) {
  int status = 200;
  testkit::HttpServer server([&](const testkit::HttpExchange&) {
    return testkit::HttpReply{status, {}, "ignored"};
  });
  const std::string api = server.url();
  DoctorCheck up = check_backend(api, std::chrono::seconds(5));
  EXPECT_EQ(up.level, DoctorLevel::Ok);
  EXPECT_EQ(up.detail, api + " reachable");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/healthz");

  status = 503;
  DoctorCheck busy = check_backend(api, std::chrono::seconds(5));
  EXPECT_EQ(busy.level, DoctorLevel::Warn);
  EXPECT_EQ(busy.detail, api + "/healthz: HTTP 503 Service Unavailable");
  EXPECT_EQ(busy.fix, "The backend answered with an error; try again in a minute.");
  status = 599;
  EXPECT_EQ(check_backend(api, std::chrono::seconds(5)).detail,
            api + "/healthz: HTTP 599 <unknown status code>");

  DoctorCheck down = check_backend("http://127.0.0.1:1", std::chrono::seconds(5));
  EXPECT_EQ(down.level, DoctorLevel::Fail);
  EXPECT_TRUE(down.detail.starts_with("http://127.0.0.1:1 unreachable: ")) << down.detail;
  EXPECT_EQ(down.fix,
            "Check your internet connection, VPN or proxy, then run `vantorque doctor` again.");
}

}  // namespace
}  // namespace vq::cli::doctor
