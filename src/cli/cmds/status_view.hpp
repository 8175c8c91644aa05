// The human view of `status`: where a session stands, drawn from its record, the recorder's
// status file, whether the recorder answers and the undo steps still recorded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "cli/ui/ui.hpp"
#include "recorder/status/status.hpp"
#include "session/record.hpp"

namespace vq::cli::cmds {

struct StatusInputs {
  const session::SessionRecord* record = nullptr;  // always present
  const recorder::DaemonStatus* daemon = nullptr;  // none when status.json is missing or unreadable
  bool listening = false;                          // the recorder answers on the session's pipe
  time::Instant now;
  std::size_t pending_steps = 0;  // install steps still recorded
};

// The whole view, every line ending in a line feed. Never fails: what is missing leaves its
// rows out.
ui::Styled render_status(const Ui& ui, const StatusInputs& inputs);

// The first `limit` texts joined by ", ", then " (+{n} more)" for the ones left out.
std::string join_limited(const std::vector<std::string>& texts, std::size_t limit);

}  // namespace vq::cli::cmds
