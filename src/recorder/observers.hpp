// The observers the recorder runs: each started observer is a task on a thread of its own that
// sends its envelopes into the main loop's channel and, when it ends, one ObserverEnded notice.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "recorder/state.hpp"

namespace vq::recorder {

// The seven observer ids in their fixed order.
inline constexpr std::array<std::string_view, 7> kObserverIds = {
    "claude-code", "codex", "cursor", "workspace", "shell", "browser", "mcp"};

// Starts a task for every observer of the record that has not failed (the browser only for
// the browser profile; otherwise it starts on request). An observer this build cannot run, or
// one without a context (no workspace), is skipped without a message.
void start_observers(RecorderState& state);

// Runs `task` on a thread of its own under `id`; its end (with the error and its causes, if
// any) arrives on the ended channel. An earlier task of the same id is left to end by itself.
void spawn_observer(RecorderState& state, std::string id, std::function<Result<void>()> task);

// Stops taking envelopes from the observers: their channel closes (each task ends at its next
// look at it) and the task table is emptied. Envelopes still queued are dropped, so take them
// in first.
void abort_observers(RecorderState& state);

// abort_observers, then a short wait for the tasks to end before the process goes.
void stop_observers(RecorderState& state);

}  // namespace vq::recorder
