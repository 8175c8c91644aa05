// `vantorque export SESSION [--format ndjson] [--out FILE] [--api URL] [--token TOKEN]`: every
// event of a recorded session pulled from the backend page by page, for organisation members
// and scripts, written as NDJSON (one compact object per line, keys sorted) as each page arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/options.hpp"
#include "session/paths.hpp"

namespace vq::cli::cmds {

inline constexpr std::uint64_t kExportPageSize = 500;
inline constexpr std::chrono::seconds kExportTimeout{60};

// The API base followed by "/public/v1" for an organisation API key, else by "/v1".
std::string export_base_path(std::string_view api, std::string_view token);

// Takes the event lines to the output as they are written: each `piece` goes on the current
// line, and `line_ends` comes with a line's last piece (the line feed follows it). A large event
// comes in many pieces, so that it is never held a second time as its text.
using EventLineSink = std::function<Result<void>(std::string_view piece, bool line_ends)>;

// Requests the pages of `session` one after another from `base_path` with the token as bearer,
// hands every element of every page to `write` as compact JSON and returns how many there were.
// A short page ends the listing; a full page that brings no "seq" above the one asked after is
// an error, since asking again would bring the same page. The token never appears in an error.
Result<std::uint64_t> fetch_events(std::string_view base_path, std::string_view session,
                                   std::string_view token, const EventLineSink& write);

// Exit 0 after "exported {n} events" on standard error. With --out the lines go to a temporary
// file beside FILE, renamed onto it once every page has arrived; on failure it is removed and
// FILE is left as it was.
Result<int> cmd_export(const session::DataHome& home, const ExportOptions& options);

}  // namespace vq::cli::cmds
