// The command line an AI tool runs to hand one hook event to the program:
// `<exe> hook <source> --session <id>`, with `--home <dir>` when the data home is overridden.
// Each tool runs it through its shell (sh on POSIX systems; cmd.exe or PowerShell on Windows),
// so every outside word is quoted for that shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "observers/hook/hook_envelope.hpp"
#include "platform/process.hpp"

namespace vq::observers::util {

// The shells that run hook command lines.
enum class HookShell { kPosix, kCmd, kPowerShell };

// The shell that runs the hook commands of `source`'s tool on this system: sh on POSIX systems;
// on Windows PowerShell for Cursor and cmd.exe for the other tools.
HookShell hook_shell_of(std::string_view source);

// The word quoted for `shell` (platform::shell_quote, cmd_quote or powershell_quote).
Result<std::string> quote_for(HookShell shell, std::string_view word);

// The value of VANTORQUE_HOME when it is set, valid UTF-8 and not empty.
std::optional<std::string> home_env_override(
    const platform::EnvLookup& env = platform::process_env());

// "{exe} hook {source} --session {id}" plus " --home {home}" when a home is given, with the
// executable (invalid UTF-8 replaced), the session id and the home quoted for `shell`; the
// source is one of the program's own names and stands as it is. For cmd.exe a path holding "%"
// or "!" is named by its short form where that holds fewer, a "%" left is written where no
// variable's name reaches it, and a "!" left is refused while cmd.exe's delayed expansion is on
// ("cmd.exe would not read ..."). The id is refused unless it has
// the session-id form ("invalid session id ..."), and a relative home is made absolute, so the
// hook delivers to the same home whatever directory the tool runs it in.
Result<std::string> format_hook_command(const std::filesystem::path& exe, std::string_view source,
                                        std::string_view session,
                                        const std::optional<std::filesystem::path>& home,
                                        HookShell shell);
// The same for the shell of `source`'s tool on this system.
Result<std::string> format_hook_command(const std::filesystem::path& exe, std::string_view source,
                                        std::string_view session,
                                        const std::optional<std::filesystem::path>& home);

// format_hook_command with the home override of the environment.
Result<std::string> hook_command(const std::filesystem::path& exe, std::string_view source,
                                 std::string_view session,
                                 const platform::EnvLookup& env = platform::process_env());

// The command as it must stand where PowerShell runs it: a command line that begins with a
// quoted program path needs the call operator "& " before it. Unchanged for the other shells
// (and when it has the operator already).
std::string hook_invocation(std::string command, HookShell shell);

// The process that runs a hook command line of `source` the way its tool does on this system:
// `sh -c {line}` on POSIX systems; on Windows `cmd /D /V:OFF /S /C "{line}"` (the line as
// written, without the user's AutoRun and delayed expansion) for
// Claude Code and Codex, and `powershell -NoProfile -NonInteractive -Command` with the line
// after hook_invocation for Cursor. The shell is taken from PATH (never from the working
// directory); an error when it is not there.
Result<platform::RunCommand> hook_shell_process(
    std::string_view source, std::string line,
    const platform::EnvLookup& env = platform::process_env());

}  // namespace vq::observers::util
