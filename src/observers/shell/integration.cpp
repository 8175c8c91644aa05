#include "observers/shell/integration.hpp"

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "observers/probe.hpp"
#include "platform/file_info.hpp"
#include "platform/shell_quote.hpp"
#include "platform/system.hpp"

namespace vq::observers::shell {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

struct KindFacts {
  std::string_view report;
  std::string_view file;
  const std::string_view* text;  // the embedded template, filled in before main runs
};

const KindFacts& facts(ShellKind kind) {
  static const KindFacts table[] = {
      {"zsh", "vantorque.zsh", &resources::shell_zsh},
      {"bash", "vantorque.bash", &resources::shell_bash},
      {"pwsh", "vantorque.ps1", &resources::shell_powershell},
  };
  return table[static_cast<int>(kind)];
}

}  // namespace

std::string_view report_name(ShellKind kind) {
  return facts(kind).report;
}
std::string_view script_file_name(ShellKind kind) {
  return facts(kind).file;
}
std::string_view template_text(ShellKind kind) {
  return *facts(kind).text;
}

std::string default_powershell(const platform::EnvLookup& env) {
  if (util::which("pwsh", env)) return "pwsh";
  if (util::which("powershell", env)) return "powershell";
  return "pwsh";
}

std::optional<std::string> login_shell(const platform::EnvLookup& env) {
  std::optional<std::string> shell = env("SHELL");
  if (!shell || !utf8::valid(*shell)) return std::nullopt;
  if constexpr (platform::kShellFamily == platform::ShellFamily::kWindows) {
    // A path on a drive or a share; "/usr/bin/bash" is absolute to Windows too, on the current
    // drive, but it is a POSIX shell's own name for its program.
    const bool windows_form =
        shell->size() >= 3 &&
        ((shell->at(1) == ':' && (shell->at(2) == '\\' || shell->at(2) == '/')) ||
         (shell->at(0) == '\\' && shell->at(1) == '\\'));
    if (!windows_form) return std::nullopt;
    std::optional<platform::FileKind> kind = platform::kind_at(path_from_text(*shell));
    // Windows runs a program named without an extension as the ".exe" of that name.
    if (!kind && !path_from_text(*shell).has_extension()) {
      std::string exe = *shell + ".exe";
      kind = platform::kind_at(path_from_text(exe));
      if (kind) shell = std::move(exe);
    }
    if (!kind || *kind == platform::FileKind::kDirectory) return std::nullopt;
  }
  return shell;
}

std::optional<ShellKind> shell_kind_of(const std::filesystem::path& program) {
  if (!program.has_filename()) return std::nullopt;
  std::string name = path_lossy(program.stem());
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "zsh") return ShellKind::Zsh;
  if (name == "bash") return ShellKind::Bash;
  if (name == "pwsh" || name == "powershell") return ShellKind::PowerShell;
  return std::nullopt;
}

std::string quote_for(ShellKind kind, std::string_view value) {
  if (kind == ShellKind::PowerShell) return platform::powershell_literal(value);
  return platform::shell_literal(value);
}

std::string render_script(ShellKind kind, const std::filesystem::path& exe,
                          std::string_view session, const std::optional<std::string>& home) {
  // One pass over the template, so a value that holds a placeholder's text is left as it is.
  const std::string_view text = template_text(kind);
  const std::string quoted_exe = quote_for(kind, path_lossy(exe));
  const std::string quoted_session = quote_for(kind, session);
  std::string script;
  script.reserve(text.size() + quoted_exe.size() + quoted_session.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with("@EXE@")) {
      script += quoted_exe;
      at += 5;
    } else if (text.substr(at).starts_with("@SESSION@")) {
      script += quoted_session;
      at += 9;
    } else {
      script.push_back(text[at++]);
    }
  }
  return hook_line(kind, std::move(script), home);
}

std::string script_file_text(ShellKind kind, std::string script) {
  if (kind == ShellKind::PowerShell) script.insert(0, "\xEF\xBB\xBF");
  return script;
}

std::string hook_line(ShellKind kind, std::string script, const std::optional<std::string>& home) {
  if (!home) return script;
  replace_all(script, "hook shell --session",
              "hook shell --home " + quote_for(kind, *home) + " --session");
  return script;
}

}  // namespace vq::observers::shell
