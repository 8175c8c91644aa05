// The command line an AI tool runs to hand one hook event to the program:
// `<exe> hook <source> --session <id>`, with `--home <dir>` when the data home is overridden.
// Tools run it through a POSIX shell, so every outside word is quoted for that shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "observers/hook_envelope.hpp"

namespace vq::observers::util {

// A word as it may stand on a POSIX shell command line: unchanged when it is not empty and
// holds only ASCII letters, digits and "-_./:=@+,"; otherwise in single quotes, each single
// quote inside written as '\''. Nothing inside single quotes is special to the shell.
std::string shell_quote(std::string_view word);

// The value of VANTORQUE_HOME when it is set, valid UTF-8 and not empty.
std::optional<std::string> home_env_override(
    const platform::EnvLookup& env = platform::process_env());

// "{exe} hook {source} --session {id}" plus " --home {home}" when a home is given, with the
// executable (invalid UTF-8 replaced), the session id and the home quoted; the source is one of
// the program's own names and stands as it is. The id is refused unless it has the session-id
// form ("invalid session id ..."), and a relative home is made absolute, so the hook delivers to
// the same home whatever directory the tool runs it in.
Result<std::string> format_hook_command(const std::filesystem::path& exe, std::string_view source,
                                        std::string_view session,
                                        const std::optional<std::filesystem::path>& home);

// format_hook_command with the home override of the environment.
Result<std::string> hook_command(const std::filesystem::path& exe, std::string_view source,
                                 std::string_view session,
                                 const platform::EnvLookup& env = platform::process_env());

}  // namespace vq::observers::util
