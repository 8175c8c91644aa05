#include "observers/hook/hook_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "platform/shell_quote.hpp"
#include "platform/system.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace {

namespace fs = std::filesystem;
using util::HookShell;

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A line run the way the tools of this system run hook commands reaches the program with each
// quoted word as it was.
TEST(HookShellProcess, QuotedWordsReachTheProgramThroughTheToolsShell) {
  testkit::TempDir dir;
  const fs::path program =
      dir.path() / "my tools" / ("vantorque" + std::string(platform::kExecutableSuffix));
  fs::create_directories(program.parent_path());
  fs::copy_file(testkit::fake_agent_binary(), program);
  const fs::path log = dir.path() / "log";
  const HookShell shell = util::hook_shell_of("claude-code");
  for (std::string word :
       {"it's", "a b", "$HOME", "`id`", "a&b|c", "a^b", "(x)", "<y>", "*", "", "d:\\x y\\", "a!b!",
        "!PATH!", "100%", "%PATH%", "a%PATH%b%", "d:\\x\\%", "%%"}) {
    SCOPED_TRACE(word);
    fs::remove(log);
    auto line =
        *util::quote_for(shell, program.string()) + " hook " + *util::quote_for(shell, word);
    auto command = util::hook_shell_process("claude-code", line);
    ASSERT_TRUE(command) << command.error().to_string();
    command->set_env = {{"VQ_FAKE_AGENT_HOOK_LOG", log.string()}};
    command->input = "{\"x\":1}";
    auto ran = platform::run(*command);
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    std::ifstream in(log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto got = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << text.str();
    EXPECT_EQ(got["args"], (nlohmann::json{"hook", word}));
    EXPECT_EQ(got["input"], "{\"x\":1}");
  }
}

TEST(HookShellProcess, ShellOfEachToolOnThisSystem) {
  const bool windows = platform::kShellFamily == platform::ShellFamily::kWindows;
  EXPECT_EQ(util::hook_shell_of("claude-code"), windows ? HookShell::kCmd : HookShell::kPosix);
  EXPECT_EQ(util::hook_shell_of("codex"), windows ? HookShell::kCmd : HookShell::kPosix);
  EXPECT_EQ(util::hook_shell_of("cursor"), windows ? HookShell::kPowerShell : HookShell::kPosix);

  // The shells come from PATH, never from wherever the hook runs.
  testkit::TempDir dir;
  auto none = util::hook_shell_process("cursor", "x", env_of({{"PATH", dir.path().string()}}));
  if (windows) {
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "powershell is not on PATH");
    // The user's AutoRun command and delayed expansion (which Wine's cmd.exe ignores) are kept
    // away from the line.
    auto cmd = util::hook_shell_process("claude-code", "\"C:\\v.exe\" hook claude-code");
    ASSERT_TRUE(cmd) << cmd.error().to_string();
    EXPECT_EQ(cmd->raw_args, "/D /V:OFF /S /C \"\"C:\\v.exe\" hook claude-code\"");
  } else {
    ASSERT_TRUE(none);
    EXPECT_EQ(none->program, "/bin/sh");
    EXPECT_EQ(none->args, (std::vector<std::string>{"-c", "x"}));
  }
}

TEST(HookCommand, CallOperatorBeforeAQuotedProgramInPowerShellOnly) {
  EXPECT_EQ(util::hook_invocation("'C:\\x y\\vq.exe' hook cursor", HookShell::kPowerShell),
            "& 'C:\\x y\\vq.exe' hook cursor");
  EXPECT_EQ(util::hook_invocation("\"C:\\x\\vq.exe\" hook cursor", HookShell::kPowerShell),
            "& \"C:\\x\\vq.exe\" hook cursor");
  // Once is enough: the line begins with the operator afterwards.
  EXPECT_EQ(util::hook_invocation("& 'C:\\vq.exe' hook cursor", HookShell::kPowerShell),
            "& 'C:\\vq.exe' hook cursor");
  EXPECT_EQ(util::hook_invocation("vq hook cursor", HookShell::kPowerShell), "vq hook cursor");
  EXPECT_EQ(util::hook_invocation("'/v q/vq' hook cursor", HookShell::kPosix),
            "'/v q/vq' hook cursor");
  EXPECT_EQ(util::hook_invocation("\"C:\\vq.exe\" hook cursor", HookShell::kCmd),
            "\"C:\\vq.exe\" hook cursor");
}

TEST(HookCommand, FormatsQuotesAndChecksTheSession) {
  // A home that is absolute on this system, with a blank and a quote in its last name.
  const fs::path home = fs::temp_directory_path() / "it's home";
  const std::string h = home.string();
  struct Case {
    HookShell shell;
    std::string plain, homed;
  };
  const Case cases[] = {
      {HookShell::kPosix, "/usr/bin/vantorque hook claude-code --session ses_1",
       "'/opt/v q/vantorque' hook codex --session ses_1 --home " + platform::shell_quote(h)},
      {HookShell::kCmd, "/usr/bin/vantorque hook claude-code --session ses_1",
       "\"/opt/v q/vantorque\" hook codex --session ses_1 --home \"" + h + "\""},
      {HookShell::kPowerShell, "/usr/bin/vantorque hook claude-code --session ses_1",
       "'/opt/v q/vantorque' hook codex --session ses_1 --home " + platform::powershell_quote(h)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shell));
    auto plain = util::format_hook_command("/usr/bin/vantorque", "claude-code", "ses_1",
                                           std::nullopt, c.shell);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, c.plain);
    auto homed = util::format_hook_command("/opt/v q/vantorque", "codex", "ses_1", home, c.shell);
    ASSERT_TRUE(homed);
    EXPECT_EQ(*homed, c.homed);
  }

  // A relative home is written absolute, so the hook finds the same home from any directory.
  auto relative =
      util::format_hook_command("/v", "cursor", "ses_1", fs::path("data"), HookShell::kPosix);
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, "/v hook cursor --session ses_1 --home " +
                           platform::shell_quote((fs::current_path() / "data").string()));

  // A path's closing separator is dropped: quoted, it would make some shells' argument passing
  // swallow the words after it.
  for (HookShell shell : {HookShell::kPosix, HookShell::kCmd, HookShell::kPowerShell}) {
    const fs::path trailing = fs::temp_directory_path() / "sp ace" / "";
    auto line = util::format_hook_command("/opt/v q/", "codex", "ses_1", trailing, shell);
    ASSERT_TRUE(line);
    const std::string home_text = (fs::temp_directory_path() / "sp ace").string();
    EXPECT_EQ(*line, *util::quote_for(shell, "/opt/v q") + " hook codex --session ses_1 --home " +
                         *util::quote_for(shell, home_text));
  }

  // A "%" that cmd.exe would expand stands outside the quotes, where no variable's name reaches
  // it; in the program's name, which must stand in one pair of quotes, a second one is refused.
  const std::string odd = (fs::temp_directory_path() / "100%PATH%").string();
  auto expanded = util::format_hook_command("/v", "codex", "ses_1", fs::path(odd), HookShell::kCmd);
  ASSERT_TRUE(expanded) << expanded.error().to_string();
  EXPECT_EQ(*expanded, "/v hook codex --session ses_1 --home " + *platform::cmd_quote(odd));
  EXPECT_TRUE(expanded->ends_with("100\"%\"PATH\"%")) << *expanded;
  auto program =
      util::format_hook_command("/a%b%/v", "codex", "ses_1", std::nullopt, HookShell::kCmd);
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error().to_string(), "cmd.exe would not read /a%b%/v as it is");

  for (const char* bad : {"", "ses_", "ses_a;rm -rf ~", "ses_a'b", "abc_1", "ses_a b"}) {
    for (HookShell shell : {HookShell::kPosix, HookShell::kCmd, HookShell::kPowerShell}) {
      auto r = util::format_hook_command("/v", "codex", bad, std::nullopt, shell);
      ASSERT_FALSE(r) << bad;
      EXPECT_TRUE(r.error().message().starts_with("invalid session id")) << r.error().message();
    }
  }
}

TEST(HookCommand, HomeOverrideCountsOnlyWhenSetUtf8AndNotEmpty) {
  EXPECT_EQ(util::home_env_override(env_of({})), std::nullopt);
  EXPECT_EQ(util::home_env_override(env_of({{"VANTORQUE_HOME", ""}})), std::nullopt);
  EXPECT_EQ(util::home_env_override(env_of({{"VANTORQUE_HOME", "/h\xff"}})), std::nullopt);
  EXPECT_EQ(util::home_env_override(env_of({{"VANTORQUE_HOME", "/h"}})), "/h");

  // The tool's own shell on this system quotes the words.
  const std::string home = (fs::temp_directory_path() / "h").string();
  const HookShell shell = util::hook_shell_of("codex");
  EXPECT_EQ(*util::hook_command("/v", "codex", "ses_1", env_of({{"VANTORQUE_HOME", ""}})),
            "/v hook codex --session ses_1");
  EXPECT_EQ(*util::hook_command("/v", "codex", "ses_1", env_of({{"VANTORQUE_HOME", home}})),
            "/v hook codex --session ses_1 --home " + *util::quote_for(shell, home));
}

}  // namespace
}  // namespace vq::observers
