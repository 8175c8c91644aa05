// Looking for a tool: a search of PATH for its executable and a bounded `--version` probe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "observers/hook/hook_envelope.hpp"

namespace vq::observers::util {

// The first executable regular file (links followed) named `program` in a directory of PATH,
// trying in each directory, in order, the name with ".exe", with ".cmd", and bare. Empty and
// relative PATH entries are skipped, so a tool is never taken from whatever directory the caller
// runs in.
// None without PATH or without a match.
std::optional<std::filesystem::path> which(
    std::string_view program, const platform::EnvLookup& env = platform::process_env());

// How long a version probe may run before its tool is killed.
inline constexpr std::chrono::seconds kProbeTimeout{5};

// The first line of `program --version` (a path, or a name looked up on PATH), trimmed; none
// when it cannot be started, prints no line, or runs past `timeout` (its whole process group is
// then killed). The tool runs with standard input empty and CODEX_HOME set to a fresh private
// directory "vantorque-probe-{pid}-{n}" in the temporary directory, removed afterwards; its
// output is drained while it runs, so a chatty tool cannot stall. The exit status is not looked
// at.
std::optional<std::string> probe_version(const std::filesystem::path& program,
                                         std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace vq::observers::util
