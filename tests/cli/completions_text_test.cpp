// The completion scripts as text: every shell's script offers every command, and the
// PowerShell one is a profile's well-formed block.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/completions.hpp"
#include "cli/support.hpp"

namespace vq::cli::testing {
namespace completions_text_test {
namespace {

std::string script(std::string_view shell) {
  auto s = completion_script(full_cli(), shell);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : std::string{};
}

const std::vector<std::string> kAllShells = {"bash", "elvish", "fish", "powershell", "zsh"};

TEST(Completions, UnknownShellIsAnInvalidVariant) {
  for (std::string bad : {"", "cmd", "Bash"}) {
    auto r = completion_script(full_cli(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid variant: " + bad);
  }
}

TEST(Completions, PowerShellAsText) {
  const std::string ps = script("powershell");
  // Appended to a profile (`>> $PROFILE`), so no `using` line, which only a script's top allows.
  EXPECT_EQ(ps.find("using "), std::string::npos);
  EXPECT_EQ(ps.rfind("# PowerShell completion for vantorque\n"
                     "Register-ArgumentCompleter -Native -CommandName 'vantorque' -ScriptBlock {\n",
                     0),
            0u);
  EXPECT_NE(ps.find("[System.Management.Automation.CompletionResult]::new('start', 'start', "
                    "[System.Management.Automation.CompletionResultType]::ParameterValue, "
                    "'Show what is recorded, open your invite, prepare the workspace, start "
                    "recording')"),
            std::string::npos);
  EXPECT_EQ(ps.find(" [CompletionResult]"), std::string::npos);
  // Quotes inside descriptions are doubled, as single-quoted PowerShell strings want.
  EXPECT_NE(ps.find("'Open the session''s recorded browser window'"), std::string::npos);
  EXPECT_NE(ps.find("'vantorque__dev' = @{ 'observe' = 'vantorque__dev__observe'; 'manifest' = "
                    "'vantorque__dev__manifest'; 'help' = 'vantorque__dev__help'; }"),
            std::string::npos);
  EXPECT_NE(ps.find("'vantorque__completions:--color' = @('auto', 'always', 'never')"),
            std::string::npos);
  EXPECT_EQ(ps.find("CompletionResult]::new('--home'"), std::string::npos);
  // Braces balance, so the script block closes.
  EXPECT_EQ(std::count(ps.begin(), ps.end(), '{'), std::count(ps.begin(), ps.end(), '}'));
  EXPECT_EQ(std::count(ps.begin(), ps.end(), '('), std::count(ps.begin(), ps.end(), ')'));
}

TEST(Completions, EveryCommandIsOfferedByEveryShell) {
  const Command root = full_cli();
  for (const auto& shell : kAllShells) {
    const std::string s = script(shell);
    for (const auto& c : root.subcommands) {
      EXPECT_NE(s.find(c.name), std::string::npos) << shell << " lacks " << c.name;
    }
    EXPECT_NE(s.find("dry-run"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace completions_text_test
}  // namespace vq::cli::testing
