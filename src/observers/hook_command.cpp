#include "observers/hook_command.hpp"

#include <algorithm>

#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "observers/probe.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/shell_quote.hpp"
#include "platform/system.hpp"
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

// A path on the line that the tool's cmd.exe runs. cmd.exe expands "%" and, with its delayed
// expansion on, "!"; neither can be kept from a line that cmd.exe started without /V:OFF reads, so
// a path holding one is named by its short (8.3) form where the system keeps one with fewer.
// What is left of "%" is written where no variable's name reaches it (platform::cmd_quote); what
// is left of "!" only where delayed expansion is off.
Result<std::string> cmd_path_word(const fs::path& path, bool program) {
  std::string text = without_trailing_separator(path_lossy(path));
  auto expandable = [](std::string_view t) {
    return std::count_if(t.begin(), t.end(), [](char c) { return c == '%' || c == '!'; });
  };
  if (expandable(text) > 0) {
    if (auto short_form = platform::short_path_name(path)) {
      std::string short_text = without_trailing_separator(path_lossy(*short_form));
      if (expandable(short_text) < expandable(text)) text = std::move(short_text);
    }
  }
  if (text.find('!') != std::string::npos && platform::cmd_delayed_expansion()) {
    return Error("cmd.exe would not read " + text +
                 " as it is: its delayed expansion is on and reads \"!\"");
  }
  return program ? platform::cmd_program_quote(text) : platform::cmd_quote(text);
}

}  // namespace

HookShell hook_shell_of(std::string_view source) {
  if (platform::kShellFamily == platform::ShellFamily::kPosix) return HookShell::kPosix;
  return source == "cursor" ? HookShell::kPowerShell : HookShell::kCmd;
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
  if (shell == HookShell::kPowerShell && !command.empty() &&
      (command.front() == '"' || command.front() == '\'')) {
    return "& " + command;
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
