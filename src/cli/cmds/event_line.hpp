// The one-line human form of an event, shared by the commands that list events.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "schema/events/event.hpp"

namespace vq::cli::cmds {

// "{seq:>5}  {HH:MM:SS}  {source:<11} {kind:<20} {summary}", widths in characters and only
// minimums; the summary depends on the kind (a prompt's text, a tool call's command or path,
// a file change, a shell command, the data of other named kinds, nothing for custom kinds).
std::string format_event_line(const schema::Event& event);

// Line feeds become spaces; a text longer than `limit` characters keeps its first `limit`
// characters and gets "...".
std::string one_line(std::string_view text, std::size_t limit);

}  // namespace vq::cli::cmds
