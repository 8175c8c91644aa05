// The recorded shell's integration scripts for zsh, bash and PowerShell: recognising a shell by
// its program, and rendering a script for one executable, session and optional data home. The
// templates are the files under resources/shell, compiled into the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace vq::resources {
extern const std::string_view shell_zsh;
extern const std::string_view shell_bash;
extern const std::string_view shell_powershell;
}  // namespace vq::resources

namespace vq::observers::shell {

enum class ShellKind { Zsh, Bash, PowerShell };

// The value of "shell" in the scripts' reports: "zsh", "bash", "pwsh".
std::string_view report_name(ShellKind kind);
// The script's file name in the session's "shell" folder.
std::string_view script_file_name(ShellKind kind);
std::string_view template_text(ShellKind kind);

// The PowerShell to start when none is named: "pwsh" when it is on PATH, else "powershell"
// (Windows PowerShell, which every Windows has and which runs the same script) when that is,
// else "pwsh".
std::string default_powershell(const platform::EnvLookup& env = platform::process_env());

// The user's login shell: `SHELL` when it is valid UTF-8 and, on Windows, names an existing
// program by a Windows path; shells ported to Windows set POSIX-style values such as
// "/usr/bin/bash" that no Windows program can start, and those are passed over.
std::optional<std::string> login_shell(const platform::EnvLookup& env = platform::process_env());

// The kind of a shell program by its file name without extension, case-insensitively: zsh,
// bash, pwsh or powershell; none for any other program.
std::optional<ShellKind> shell_kind_of(const std::filesystem::path& program);

// `value` as one literal word of the kind's language: in single quotes, each single quote
// inside written as '\'' (zsh, bash) or twice (PowerShell, whose typographic single quotes count
// as quotes too), so nothing in it is expanded.
std::string quote_for(ShellKind kind, std::string_view value);

// The kind's script for this executable and session; with a home, the hook command it runs
// carries that home. Never fails.
std::string render_script(ShellKind kind, const std::filesystem::path& exe,
                          std::string_view session, const std::optional<std::string>& home);

// What the kind's script file holds for `script`: PowerShell's starts with a UTF-8 byte-order
// mark, without which Windows PowerShell reads the file in the ANSI code page and a path with é
// or 日本 in it names another file; the others are the script as it is.
std::string script_file_text(ShellKind kind, std::string script);

// `script` with the home option added to its hook command; unchanged without a home.
std::string hook_line(ShellKind kind, std::string script, const std::optional<std::string>& home);

}  // namespace vq::observers::shell
