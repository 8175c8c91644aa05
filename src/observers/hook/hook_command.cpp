#include "observers/hook/hook_command.hpp"

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "observers/probe.hpp"
#include "platform/shell_quote.hpp"
#include "platform/system.hpp"
#include "session/observer_table.hpp"
#include "session/paths.hpp"

namespace vq::observers::util {

namespace fs = std::filesystem;

namespace {

// A path without the separators it may end with ("C:\\Users\\A B\\" is "C:\\Users\\A B"): quoted,
// a closing backslash makes some shells' argument passing swallow the words after it. A root
// ("/", "C:\\") keeps its own.
std::string without_trailing_separator(std::string path) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (path.size() > 1 && is_sep(path.back()) &&
         !(path.size() == 3 && path[1] == ':' && is_sep(path[2]))) {
    path.pop_back();
  }
  return path;
}

// A path on the line that the tool's cmd.exe runs, which that cmd.exe reads as it is or not at
// all: by its short form where that holds fewer "%" and "!".
Result<std::string> cmd_path_word(const fs::path& path, bool program) {
  const std::string text = without_trailing_separator(path_lossy(platform::cmd_path_form(path)));
  VQ_TRY(platform::cmd_delayed_check(text));
  return program ? platform::cmd_program_quote(text) : platform::cmd_quote(text);
}

}  // namespace

HookShell hook_shell_of(std::string_view source) {
  if (platform::kShellFamily == platform::ShellFamily::kPosix) return HookShell::kPosix;
  const session::ObserverRow* row = session::observer_row(source);
  return row && row->hooks_in_powershell ? HookShell::kPowerShell : HookShell::kCmd;
}

Result<std::string> quote_for(HookShell shell, std::string_view word) {
  switch (shell) {
    case HookShell::kCmd:
      return platform::cmd_quote(word);
    case HookShell::kPowerShell:
      return platform::powershell_quote(word);
    case HookShell::kPosix:
      break;
  }
  return platform::shell_quote(word);
}

std::optional<std::string> home_env_override(const platform::EnvLookup& env) {
  std::optional<std::string> value = env("VANTORQUE_HOME");
  if (!value || value->empty() || !utf8::valid(*value)) return std::nullopt;
  return value;
}

Result<std::string> format_hook_command(const fs::path& exe, std::string_view source,
                                        std::string_view session,
                                        const std::optional<fs::path>& home, HookShell shell) {
  VQ_TRY(session::paths::check_session_id(session));
  const auto path_word = [shell](const fs::path& path, bool program) -> Result<std::string> {
    if (shell == HookShell::kCmd) return cmd_path_word(path, program);
    return quote_for(shell, without_trailing_separator(path_lossy(path)));
  };
  VQ_ASSIGN(std::string line, path_word(exe, true));
  VQ_ASSIGN(const std::string id, quote_for(shell, session));
  line += " hook " + std::string(source) + " --session " + id;
  if (home) {
    // The same absolute form the data home itself takes.
    VQ_ASSIGN(const std::string quoted, path_word(session::DataHome::with_root(*home).root, false));
    line += " --home " + quoted;
  }
  return line;
}

Result<std::string> format_hook_command(const fs::path& exe, std::string_view source,
                                        std::string_view session,
                                        const std::optional<fs::path>& home) {
  return format_hook_command(exe, source, session, home, hook_shell_of(source));
}

Result<std::string> hook_command(const fs::path& exe, std::string_view source,
                                 std::string_view session, const platform::EnvLookup& env) {
  std::optional<fs::path> home;
  if (auto value = home_env_override(env)) home = path_from_text(*value);
  return format_hook_command(exe, source, session, home);
}

std::string hook_invocation(std::string command, HookShell shell) {
  if (shell == HookShell::kPowerShell && (command.starts_with('"') || command.starts_with('\''))) {
    command.insert(0, "& ");
  }
  return command;
}

Result<platform::RunCommand> hook_shell_process(std::string_view source, std::string line,
                                                const platform::EnvLookup& env) {
  platform::RunCommand command;
  const HookShell shell = hook_shell_of(source);
  if (shell == HookShell::kPosix) {
    command.program = "/bin/sh";
    command.args = {"-c", std::move(line)};
    return command;
  }
  const char* program = shell == HookShell::kPowerShell ? "powershell" : "cmd";
  const std::optional<fs::path> found = which(program, env);
  if (!found) return Error(std::string(program) + " is not on PATH");
  command.program = path_lossy(*found);
  if (shell == HookShell::kPowerShell) {
    command.args = {"-NoProfile", "-NonInteractive", "-Command",
                    hook_invocation(std::move(line), shell)};
  } else {
    // cmd.exe reads its own command line: /S takes away the outer quotes and keeps the rest as
    // written, whatever quotes the line holds. /D and /V:OFF keep the user's AutoRun command and
    // delayed expansion away from it.
    command.raw_args = "/D /V:OFF /S /C \"" + line + "\"";
  }
  return command;
}

}  // namespace vq::observers::util
