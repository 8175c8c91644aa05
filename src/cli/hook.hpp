// The `hook` fast path: an AI tool or the recorded shell runs `vantorque hook <source>
// [<payload>] --session <id> [--home <dir>]` once per observed event. The process turns the
// event into one envelope, delivers it to the session (session/delivery: the recorder for at
// most 250 ms, else the spool file), and exits 0 whatever happens, printing nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::cli {

// The most standard input a hook reads (32 MiB); a longer document is cut and not delivered.
inline constexpr std::size_t kMaxHookInput = 33'554'432;

// How long a hook waits for the next byte of standard input before it gives up: a tool that
// leaves the pipe open without writing would otherwise keep one process per event for ever.
inline constexpr std::chrono::seconds kHookInputIdle{10};

// The words after "hook".
struct HookArgs {
  std::string source;                  // the first positional word; empty when missing
  std::optional<std::string> payload;  // the last further positional word
  std::optional<std::string> session;  // --session ID or --session=ID
  std::optional<std::string> home;     // --home DIR
};

// Reads the words after "hook" from left to right: "--home" and "--session" take the next
// word ("--session=ID" too; "--home=DIR" does not count), any other word starting with "--" is
// skipped, and every other word is positional.
HookArgs parse_hook_args(const std::vector<std::string_view>& args);

// The hook process. Takes main's argc/argv as they are (argv[1] is "hook"). Never prints and
// always returns 0; main returns that as the exit code.
int run_hook(int argc, char** argv) noexcept;

}  // namespace vq::cli
