#include "observers/hook_command.hpp"

#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "observers/probe.hpp"
#include "platform/system.hpp"
#include "session/paths.hpp"

namespace vq::observers::util {

namespace fs = std::filesystem;

namespace {

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_plain(std::string_view word, std::string_view punctuation) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    if (!is_alnum(c) && punctuation.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

constexpr std::string_view kPlainPunctuation = "-_./:=@+,";

// The UTF-8 forms of the characters PowerShell reads as a single quote: U+0027 and U+2018 to
// U+201B.
std::size_t powershell_quote_length(std::string_view rest) {
  if (!rest.empty() && rest[0] == '\'') return 1;
  if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
      static_cast<unsigned char>(rest[2]) >= 0x98 && static_cast<unsigned char>(rest[2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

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

}  // namespace

HookShell hook_shell_of(std::string_view source) {
  if (platform::kShellFamily == platform::ShellFamily::kPosix) return HookShell::kPosix;
  return source == "cursor" ? HookShell::kPowerShell : HookShell::kCmd;
}

std::string shell_quote(std::string_view word) {
  if (is_plain(word, kPlainPunctuation)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Result<std::string> cmd_quote(std::string_view word) {
  // "!" expands only with delayed expansion, which the hook's "cmd /S /C" does not turn on.
  if (word.find_first_of(std::string_view("\"%\r\n\0", 5)) != std::string_view::npos) {
    return Error("cmd.exe would not read " + utf8::lossy(word) + " as it is");
  }
  if (is_plain(word, kPlainPunctuation)) return std::string(word);
  // The program splits its command line the C runtime's way, where backslashes before a quote
  // escape it: those before the closing quote are written twice.
  std::size_t trailing = 0;
  while (trailing < word.size() && word[word.size() - 1 - trailing] == '\\') ++trailing;
  return "\"" + std::string(word) + std::string(trailing, '\\') + "\"";
}

std::string powershell_quote(std::string_view word) {
  if (is_plain(word, "-_./:")) return std::string(word);
  return powershell_literal(word);
}

std::string powershell_literal(std::string_view word) {
  std::string out = "'";
  for (std::size_t at = 0; at < word.size();) {
    if (const std::size_t n = powershell_quote_length(word.substr(at))) {
      out.append(word.substr(at, n));
      out.append(word.substr(at, n));
      at += n;
    } else {
      out.push_back(word[at++]);
    }
  }
  return out + "'";
}

Result<std::string> quote_for(HookShell shell, std::string_view word) {
  switch (shell) {
    case HookShell::kCmd:
      return cmd_quote(word);
    case HookShell::kPowerShell:
      return powershell_quote(word);
    case HookShell::kPosix:
      break;
  }
  return shell_quote(word);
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
  VQ_ASSIGN(std::string line, quote_for(shell, without_trailing_separator(path_lossy(exe))));
  VQ_ASSIGN(const std::string id, quote_for(shell, session));
  line += " hook " + std::string(source) + " --session " + id;
  if (home) {
    // The same absolute form the data home itself takes.
    const fs::path absolute = session::DataHome::with_root(*home).root;
    VQ_ASSIGN(const std::string quoted,
              quote_for(shell, without_trailing_separator(path_lossy(absolute))));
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
    // written, whatever quotes the line holds.
    command.raw_args = "/S /C \"" + line + "\"";
  }
  return command;
}

}  // namespace vq::observers::util
