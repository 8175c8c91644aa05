// `vantorque dev manifest validate FILE [--json]`: the authoring check of a manifest file. It
// reads and parses the file, runs the checks session start applies, and reports every finding
// with a verdict. Offline; changes nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>

#include "base/error.hpp"
#include "cli/options.hpp"
#include "platform/terminal.hpp"
#include "session/resolve.hpp"

namespace vq::cli::cmds {

// Exit code 0 when no finding is an error, 1 otherwise (also with --json). An option other
// than --json is a UsageError; no FILE is Exit 2 "usage: vantorque dev manifest validate FILE";
// an unreadable FILE is an error with the context "read {FILE}".
Result<int> cmd_manifest_validate(const ValidateOptions& options,
                                  platform::Terminal& terminal = platform::real_terminal());

// Appends {"error": bool, "message": text} to `array` for each finding, in order.
void problems_to_json(std::span<const session::resolve::ManifestIssue> issues,
                      nlohmann::json& array);

}  // namespace vq::cli::cmds
