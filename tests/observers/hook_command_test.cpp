#include "observers/hook_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/process.hpp"

namespace vq::observers {
namespace {

namespace fs = std::filesystem;

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ShellQuote, LeavesPlainWordsAndSingleQuotesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ses_AbC-09", "ses_AbC-09"},
      {"/usr/local/bin/vantorque", "/usr/local/bin/vantorque"},
      {"a,b+c=d@e:f", "a,b+c=d@e:f"},
      {"", "''"},
      {"/opt/my tools/vantorque", "'/opt/my tools/vantorque'"},
      {"C:\\Program Files\\x", "'C:\\Program Files\\x'"},
      {"it's", "'it'\\''s'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"$(rm -rf ~)`x`", "'$(rm -rf ~)`x`'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(util::shell_quote(word), quoted) << word;
}

TEST(ShellQuote, EveryQuotedWordReachesAShellUnchanged) {
  for (std::string word : {"it's", "a b", "$HOME", "`id`", "\\n\"", "''", "x'\\''y", "*"}) {
    platform::RunCommand sh;
    sh.program = "sh";
    sh.args = {"-c", "printf %s " + util::shell_quote(word)};
    auto r = platform::run(sh);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->out, word);
  }
}

TEST(HookCommand, FormatsQuotesAndChecksTheSession) {
  auto plain =
      util::format_hook_command("/usr/bin/vantorque", "claude-code", "ses_1", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "/usr/bin/vantorque hook claude-code --session ses_1");

  auto homed = util::format_hook_command("/opt/v q/vantorque", "codex", "ses_1",
                                         fs::path("/home/u/it's home"));
  ASSERT_TRUE(homed);
  EXPECT_EQ(*homed,
            "'/opt/v q/vantorque' hook codex --session ses_1 --home '/home/u/it'\\''s home'");

  // A relative home is written absolute, so the hook finds the same home from any directory.
  auto relative = util::format_hook_command("/v", "cursor", "ses_1", fs::path("./data/home"));
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, "/v hook cursor --session ses_1 --home " +
                           util::shell_quote((fs::current_path() / "data" / "home").string()));

  for (const char* bad : {"", "ses_", "ses_a;rm -rf ~", "ses_a'b", "abc_1", "ses_a b"}) {
    auto r = util::format_hook_command("/v", "codex", bad, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid session id")) << r.error().message();
  }
}

TEST(HookCommand, HomeOverrideCountsOnlyWhenSetUtf8AndNotEmpty) {
  EXPECT_EQ(util::home_env_override(env_of({})), std::nullopt);
  EXPECT_EQ(util::home_env_override(env_of({{"VANTORQUE_HOME", ""}})), std::nullopt);
  EXPECT_EQ(util::home_env_override(env_of({{"VANTORQUE_HOME", "/h\xff"}})), std::nullopt);
  EXPECT_EQ(util::home_env_override(env_of({{"VANTORQUE_HOME", "/h"}})), "/h");

  EXPECT_EQ(*util::hook_command("/v", "codex", "ses_1", env_of({{"VANTORQUE_HOME", ""}})),
            "/v hook codex --session ses_1");
  EXPECT_EQ(*util::hook_command("/v", "codex", "ses_1", env_of({{"VANTORQUE_HOME", "/h"}})),
            "/v hook codex --session ses_1 --home /h");
}

}  // namespace
}  // namespace vq::observers
