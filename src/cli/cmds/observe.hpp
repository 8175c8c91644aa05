// `vantorque dev observe [--cwd DIR] [--json] [--keep]`: records how the AI tools are used in one
// folder without any session, backend or hooks, through the recorder's own pipeline and its
// claude-code, codex and workspace observers in the foreground, printing every event as it is
// made, until Ctrl-C. For those who write manifests and adapters.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/options.hpp"
#include "derive/summary.hpp"
#include "platform/terminal.hpp"
#include "schema/events/event.hpp"
#include "session/paths.hpp"

namespace vq::cli::observe {

// The session id of every run: it names the pipe and fills envelopes that carry none.
inline constexpr std::string_view kSession = "dev";

// One line per event on standard output: its compact JSON (keys sorted) with `json`, else the
// human event line.
void print_events(bool json, const std::vector<schema::Event>& events,
                  platform::Terminal& terminal = platform::real_terminal());

// The summary as pretty JSON (two-space indent, fields in their order) and a line feed on
// standard output.
void print_summary(const derive::SessionSummary& summary,
                   platform::Terminal& terminal = platform::real_terminal());

// Exit 0 after Ctrl-C (or SIGTERM), with the summary printed and the work folder
// `<data home>/dev/observe-<8 hex>` removed unless --keep. An option other than --cwd, --json and
// --keep is a UsageError; a --cwd that is no directory is Exit 2. Once the work folder exists,
// a failure leaves it in place and prints no summary; a second run while one serves the pipe
// fails with "listen on {endpoint}".
Result<int> cmd_dev_observe(const session::DataHome& home, const ObserveOptions& options);

}  // namespace vq::cli::observe
