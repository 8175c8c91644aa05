#include "recorder/workspace_submit.hpp"

namespace vq::recorder {

void final_snapshot(RecorderState& state, std::vector<std::string>& warnings) {
  (void)state;
  (void)warnings;
}

void finish_workspace(RecorderState& state, std::vector<std::string>& warnings,
                      bool record_events) {
  (void)record_events;
  if (!state.record.workspace || !state.record.workspace_access) return;
  warnings.push_back("pushing the final workspace failed: not available in this build");
}

}  // namespace vq::recorder
