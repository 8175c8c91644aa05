// The `hook` fast path: an AI tool or the recorded shell runs `vantorque hook <source>
// [<payload>] --session <id> [--home <dir>]` once per observed event. The process turns the
// event into one envelope, offers it to the session's recorder for at most 250 ms, else appends
// it to the session's spool file, and exits 0 whatever happens, printing nothing.
//
// The same delivery, pipe first and spool second, serves the program's other producers of
// envelopes (`deliver_envelope`).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/envelope.hpp"
#include "session/paths.hpp"

namespace vq::cli {

// How long a delivery may wait for the recorder, the write of the line included.
inline constexpr std::chrono::milliseconds kDeliveryTimeout{250};
// The most standard input a hook reads (32 MiB); a longer document is cut and not delivered.
inline constexpr std::size_t kMaxHookInput = 33'554'432;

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

// Offers the envelope's line to the session's recorder for `kDeliveryTimeout`, else appends it
// to the spool file. True when the recorder took it live; false when it was spooled or could
// not be written at all. Only ids in the session-id form and "dev" (the id of local
// observation) are taken; any other is refused before a path is built from it.
bool deliver_envelope(const session::DataHome& home, std::string_view session_id,
                      const schema::Envelope& envelope);

// Appends `line` and a line feed to the session's spool file with one write, creating the
// spool folder (0700) and the file (0600) when missing. True when the whole line was written;
// false too for a refused session id.
bool spool_line(const session::DataHome& home, std::string_view session_id, std::string_view line);

}  // namespace vq::cli
