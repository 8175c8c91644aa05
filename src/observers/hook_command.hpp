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
#include "observers/hook_envelope.hpp"
#include "platform/process.hpp"

namespace vq::observers::util {

// The shells that run hook command lines.
enum class HookShell { kPosix, kCmd, kPowerShell };

// The shell that runs the hook commands of `source`'s tool on this system: sh on POSIX systems;
// on Windows PowerShell for Cursor and cmd.exe for the other tools.
HookShell hook_shell_of(std::string_view source);

// A word as it may stand on a POSIX shell command line: unchanged when it is not empty and
// holds only ASCII letters, digits and "-_./:=@+,"; otherwise in single quotes, each single
// quote inside written as '\''. Nothing inside single quotes is special to the shell.
std::string shell_quote(std::string_view word);

// A word as it may stand on a cmd.exe command line: unchanged when plain (as for shell_quote),
// otherwise in double quotes (backslashes at its end written twice, since the program would
// take the last one with the closing quote for a quote). cmd.exe expands "%" and "!" even between
// quotes and a quote inside would end them, so a word holding '"', "%", "!", a line break or NUL
// is refused.
Result<std::string> cmd_quote(std::string_view word);

// A word as it may stand on a PowerShell command line: unchanged when it holds only ASCII
// letters, digits and "-_./:", otherwise powershell_literal.
std::string powershell_quote(std::string_view word);
// The word as a PowerShell string in single quotes, where nothing is special but a single
// quote; each one inside (PowerShell takes the typographic single quotes for one too) is
// written twice.
std::string powershell_literal(std::string_view word);

// The word quoted for `shell`.
Result<std::string> quote_for(HookShell shell, std::string_view word);

// The value of VANTORQUE_HOME when it is set, valid UTF-8 and not empty.
std::optional<std::string> home_env_override(
    const platform::EnvLookup& env = platform::process_env());

// "{exe} hook {source} --session {id}" plus " --home {home}" when a home is given, with the
// executable (invalid UTF-8 replaced), the session id and the home quoted for `shell`; the
// source is one of the program's own names and stands as it is. The id is refused unless it has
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
// `sh -c {line}` on POSIX systems; on Windows `cmd /S /C "{line}"` (the line as written) for
// Claude Code and Codex, and `powershell -NoProfile -NonInteractive -Command` with the line
// after hook_invocation for Cursor. The shell is taken from PATH (never from the working
// directory); an error when it is not there.
Result<platform::RunCommand> hook_shell_process(
    std::string_view source, std::string line,
    const platform::EnvLookup& env = platform::process_env());

}  // namespace vq::observers::util
