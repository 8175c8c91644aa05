// The observers the recorder runs: each started observer is a task on a thread of its own that
// sends its envelopes into the main loop's channel and, when it ends, one ObserverEnded notice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "observers/observer.hpp"
#include "recorder/observer_table.hpp"
#include "recorder/state.hpp"

namespace vq::recorder {

// The context of observer `id`: the values every observer of the session shares and the
// manifest's entry for the id (the id alone, config null, when the manifest has none). None
// without a workspace.
std::optional<observers::ObserverContext> observer_context(const RecorderState& state,
                                                           std::string_view id);

// Starts a task for every observer of the record that has not failed (the browser only for
// the browser profile; otherwise it starts on request). An observer this build cannot run, or
// one without a context (no workspace), is skipped without a message. The workspace observer's
// baseline snapshot runs beside it on the blocking pool.
void start_observers(RecorderState& state);

// Starts `observer` in a task of its own: its `start` is called inside the task with the
// context and a sender of the envelope channel.
void spawn_observer(RecorderState& state, observers::ObserverHandle observer,
                    observers::ObserverContext ctx);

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
