// The finish's workspace steps: the final snapshot into the private shadow repository, and the
// final workspace submit (commit and push to the session fork with a fresh credential).
#pragma once

#include <string>
#include <vector>

#include "recorder/state.hpp"

namespace vq::recorder {

// The final shadow snapshot of a session whose workspace observer did not fail; its record is
// ingested, a failure becomes the warning (and log line) "final snapshot: {error}".
void final_snapshot(RecorderState& state, std::vector<std::string>& warnings);

// Commits and pushes the final workspace of a session with a workspace credential; every
// problem is appended to `warnings` (and, with `record_events`, journalled as workspace health),
// a successful push journals "vcs.commit". Never fails.
void finish_workspace(RecorderState& state, std::vector<std::string>& warnings, bool record_events);

}  // namespace vq::recorder
