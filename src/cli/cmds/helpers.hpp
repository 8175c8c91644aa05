// Small operations that many command handlers share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "cli/args.hpp"
#include "platform/terminal.hpp"
#include "session/paths.hpp"

namespace vq::cli::cmds {

// The session a command acts on: the --session value (unless empty) when its state.json exists
// (else Exit 4 "no session {} on this machine"), or the session started last (else Exit 4 "no
// active session (start one with `vantorque start <session>`)"). Nothing is written.
Result<std::string> resolve_session(const session::DataHome& home, const OptionText& session);

// The absolute path of the running executable; "vantorque" when the system cannot tell.
std::filesystem::path current_exe_path();

// JSON text with DEL and the C1 controls written as \u escapes: the output streams would
// replace them raw, and escaped the document still reads back unchanged.
std::string escape_terminal_controls(std::string_view json_text);

// The same escapes over a text that comes in pieces: a C1 control cut between two pieces is
// still escaped, so the pieces' results put together are the escaped whole.
class TerminalControlEscaper {
 public:
  // The escaped text of `piece`, less a last byte that may begin a C1 control (it comes first
  // in the next result); `last` ends the text and keeps nothing back.
  std::string next(std::string_view piece, bool last);

 private:
  bool held_ = false;  // a 0xC2 kept back from the end of the last piece
};

// The value as pretty JSON (two-space indent, keys sorted) and a line feed on standard output;
// an empty line when it cannot be written.
void print_json(const nlohmann::json& value,
                platform::Terminal& terminal = platform::real_terminal());

// "{}s ago", "{}m ago" or "{}h ago": whole seconds from `at` to `now`, a future time as 0.
std::string format_ago(time::Instant at, time::Instant now);
std::string format_ago(time::Instant at);
// The UTC date of `at` as "%Y-%m-%d".
std::string format_date(time::Instant at);
// "{h}:{mm}:{ss}" of a signed number of seconds, "-" in front when negative.
std::string format_clock(std::int64_t seconds);
// The error's message, then ": " and each cause not already part of the line.
std::string error_chain_line(const Error& error);

}  // namespace vq::cli::cmds
