// Rendering the shell integration scripts: recognising shells, quoting outside values so the
// shell never expands them, and the home option of the hook command. The bash and zsh scripts
// also run for real in the end-to-end tests; PowerShell is checked as text only.
#include "observers/shell/integration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text/path_text.hpp"

namespace vq::observers::shell {
namespace {

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ShellIntegration, ShellKindByProgramName) {
  struct Case {
    const char* program;
    std::optional<ShellKind> kind;
  } cases[] = {
      {"/bin/zsh", ShellKind::Zsh},
      {"C:/Program Files/PowerShell/7/pwsh.exe", ShellKind::PowerShell},
      {"BASH.EXE", ShellKind::Bash},
      {"powershell", ShellKind::PowerShell},
      {"/usr/bin/fish", std::nullopt},
      {"/usr/bin/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_kind_of(c.program), c.kind) << c.program;
}

TEST(ShellIntegration, TemplatesHoldEachPlaceholderOnce) {
  for (ShellKind kind : {ShellKind::Zsh, ShellKind::Bash, ShellKind::PowerShell}) {
    const std::string text(template_text(kind));
    EXPECT_EQ(count(text, "@EXE@"), 1u);
    EXPECT_EQ(count(text, "@SESSION@"), 1u);
    EXPECT_EQ(count(text, "hook shell --session"), 1u);
  }
}

TEST(ShellIntegration, OutsideValuesAreSingleQuotedForTheirShell) {
  const std::string exe = "/opt/it's $HOME/`x`/vantorque";
  const std::string bash = render_script(ShellKind::Bash, exe, "ses_a", std::nullopt);
  EXPECT_NE(bash.find("__VQ_EXE='/opt/it'\\''s $HOME/`x`/vantorque'\n"), std::string::npos);
  EXPECT_NE(bash.find("__VQ_SESSION='ses_a'\n"), std::string::npos);
  EXPECT_NE(bash.find("hook shell --session \"$__VQ_SESSION\""), std::string::npos);

  const std::string zsh = render_script(ShellKind::Zsh, exe, "ses_a", std::nullopt);
  EXPECT_NE(zsh.find("typeset -g __VQ_EXE='/opt/it'\\''s $HOME/`x`/vantorque'\n"),
            std::string::npos);

  const std::string ps = render_script(ShellKind::PowerShell, exe, "ses_a", std::nullopt);
  EXPECT_NE(ps.find("$global:__VqExe = '/opt/it''s $HOME/`x`/vantorque'\n"), std::string::npos);
  EXPECT_NE(ps.find("$global:__VqSession = 'ses_a'\n"), std::string::npos);
  // PowerShell ends a single-quoted string at a typographic single quote as well.
  const std::string typographic = render_script(
      ShellKind::PowerShell, path_from_text("C:\\Users\\o\xE2\x80\x99neil\\vantorque.exe"), "ses_a",
      std::nullopt);
  EXPECT_NE(typographic.find(
                "$global:__VqExe = 'C:\\Users\\o\xE2\x80\x99\xE2\x80\x99neil\\vantorque.exe'\n"),
            std::string::npos);

  // A value holding a placeholder's text is not filled in again.
  const std::string odd = render_script(ShellKind::Bash, "/x/@SESSION@", "@EXE@", std::nullopt);
  EXPECT_NE(odd.find("__VQ_EXE='/x/@SESSION@'\n__VQ_SESSION='@EXE@'\n"), std::string::npos);
}

TEST(ShellIntegration, HomeGoesIntoTheHookCommand) {
  const std::string home = "/home/o'neil/.vantorque";
  const std::string bash = render_script(ShellKind::Bash, "/bin/vq", "ses_a", home);
  EXPECT_NE(bash.find("hook shell --home '/home/o'\\''neil/.vantorque' --session"),
            std::string::npos);
  EXPECT_EQ(count(bash, "hook shell --session"), 0u);
  const std::string ps = render_script(ShellKind::PowerShell, "/bin/vq", "ses_a", home);
  EXPECT_NE(ps.find("hook shell --home '/home/o''neil/.vantorque' --session $global:__VqSession"),
            std::string::npos);
  EXPECT_EQ(hook_line(ShellKind::Zsh, "x hook shell --session y", std::nullopt),
            "x hook shell --session y");
}

TEST(ShellIntegration, PowerShellScriptReportsAtThePrompt) {
  const std::string ps = render_script(ShellKind::PowerShell, "/bin/vq", "ses_a", std::nullopt);
  // The status is saved before anything else runs, and LASTEXITCODE is given back.
  const auto prompt = ps.find("function global:prompt {");
  ASSERT_NE(prompt, std::string::npos);
  EXPECT_EQ(ps.find("$vqOk = $?", prompt), ps.find('\n', prompt) + 3);
  EXPECT_NE(ps.find("$global:LASTEXITCODE = $vqExitCode"), std::string::npos);
  // Only history entries newer than the last one reported, starting with the newest at load.
  EXPECT_NE(ps.find("$vqEntry.Id -ne $global:__VqLastId"), std::string::npos);
  EXPECT_NE(ps.find("$global:__VqLastId = if ($__vqNewest) { $__vqNewest.Id } else { 0 }"),
            std::string::npos);
  // Both reports as compact JSON, start first, keys in report order, failures swallowed.
  const auto start = ps.find(
      "[ordered]@{ event = 'start'; shell = 'pwsh'; pid = $PID; cmd_id = "
      "$vqEntry.Id; ts_ms = $vqStart; cwd = $vqCwd; command = "
      "$vqEntry.CommandLine }");
  const auto exit = ps.find(
      "[ordered]@{ event = 'exit'; shell = 'pwsh'; pid = $PID; cmd_id = "
      "$vqEntry.Id; ts_ms = $vqEnd; code = $vqCode; duration_ms = "
      "$vqDuration; cwd = $vqCwd }");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(exit, std::string::npos);
  EXPECT_LT(start, exit);
  const auto piped = ps.find("ConvertTo-Json -Compress | & $global:__VqExe hook shell");
  EXPECT_NE(piped, std::string::npos);
  // The pipe carries UTF-8 (Windows PowerShell's default is ASCII), set for the prompt
  // function alone, before the reports are piped.
  const auto utf8 = ps.find("\n    $OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n");
  EXPECT_LT(prompt, utf8);
  EXPECT_LT(utf8, piped);
  EXPECT_EQ(ps.find("$global:OutputEncoding"), std::string::npos);
  EXPECT_NE(ps.find("} catch { }"), std::string::npos);
  // Exit status: 0 on success, else a non-zero LASTEXITCODE, else 1.
  EXPECT_NE(ps.find("if ($vqOk) { 0 } elseif ($null -ne $vqExitCode -and $vqExitCode -ne 0) { "
                    "[int]$vqExitCode } else { 1 }"),
            std::string::npos);
  // No double quotes around an outside value anywhere.
  EXPECT_EQ(ps.find("\"@"), std::string::npos);
}

}  // namespace
}  // namespace vq::observers::shell
