// `vantorque replay BUNDLE [--events] [--json]`: audits a session bundle offline. The journal's
// chain is checked, events and summary are derived again from the raw envelopes, the summary is
// compared with the one the bundle recorded, and the integrity signals are listed.
#pragma once

#include <optional>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "cli/options.hpp"
#include "platform/terminal.hpp"

namespace vq::cli::cmds {

// Exit code 0 whatever the signals and the comparison. A UsageError for an option other than
// --events and --json; Exit 2 "usage: vantorque replay BUNDLE" without a path; errors of reading
// the bundle, "bundle has no journal.ndjson", and "journal line {n}" over a line that is not a
// record (n counts the non-blank lines from 1).
Result<int> cmd_replay(const ReplayOptions& options, platform::Terminal& terminal);

// Whether the replayed summary agrees with the recorded one on prompts, responses, turns,
// tool_calls and files_touched, compared as JSON of the same types (3 and 3.0 differ; object
// keys in any order, arrays in order). None without a recorded summary.
std::optional<bool> summaries_match(const json::Value& replayed,
                                    const std::optional<json::Value>& recorded);

}  // namespace vq::cli::cmds
