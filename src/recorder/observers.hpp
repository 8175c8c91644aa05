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

// What starting and stopping observer tasks may reach: the channels the tasks send their
// envelopes and their ends on, and the table of tasks.
struct ObserverTasksView : ClockView {
  ObserverTasksView(RecorderState& state);  // NOLINT(google-explicit-constructor): a view of it

  const sync::Sender<schema::Envelope>& envelope_tx;
  sync::Receiver<schema::Envelope>& envelope_rx;
  const sync::Sender<ObserverEnded>& ended_tx;
  std::map<std::string, ObserverTask>& observer_tasks;
  std::vector<std::shared_ptr<std::atomic<bool>>>& retired_tasks;
};

// What starting an observer of the record may reach: its task, its context and its entry in the
// record, with the table of observers in the services.
struct ObserverLaunchView : ObserverTasksView {
  ObserverLaunchView(RecorderState& state);  // NOLINT(google-explicit-constructor): a view of it

  ObserverBaseView setup;
  const session::SessionRecord& record;
};

// What starting every observer of the record may reach: the workspace's baseline snapshot also
// runs on the blocking pool.
struct ObserverStartView : ObserverLaunchView {
  ObserverStartView(RecorderState& state);  // NOLINT(google-explicit-constructor): a view of it

  sync::BlockingPool& blocking;
};

inline ObserverTasksView::ObserverTasksView(RecorderState& state)
    : ClockView{state.services},
      envelope_tx(state.envelope_tx),
      envelope_rx(state.envelope_rx),
      ended_tx(state.ended_tx),
      observer_tasks(state.observer_tasks),
      retired_tasks(state.retired_tasks) {}

inline ObserverLaunchView::ObserverLaunchView(RecorderState& state)
    : ObserverTasksView(state), setup(state), record(state.record) {}

inline ObserverStartView::ObserverStartView(RecorderState& state)
    : ObserverLaunchView(state), blocking(*state.blocking) {}

// The context of observer `id`: the values every observer of the session shares and the
// manifest's entry for the id (the id alone, config null, when the manifest has none). None
// without a workspace.
std::optional<observers::ObserverContext> observer_context(ObserverBaseView state,
                                                           std::string_view id);

// Starts a task for every observer of the record that has not failed (the browser only for
// the browser profile; otherwise it starts on request). An observer this build cannot run, or
// one without a context (no workspace), is skipped without a message. The workspace observer's
// baseline snapshot runs beside it on the blocking pool.
void start_observers(ObserverStartView state);

// Starts `observer` in a task of its own: its `start` is called inside the task with the
// context and a sender of the envelope channel.
void spawn_observer(ObserverTasksView state, observers::ObserverHandle observer,
                    observers::ObserverContext ctx);

// Runs `task` on a thread of its own under `id`; its end (with the error and its causes, if
// any) arrives on the ended channel. An earlier task of the same id is left to end by itself.
void spawn_observer(ObserverTasksView state, std::string id, std::function<Result<void>()> task);

// Stops taking envelopes from the observers: their channel closes (each task ends at its next
// look at it) and the task table is emptied. Envelopes still queued are dropped, so take them
// in first.
void abort_observers(ObserverTasksView state);

// abort_observers, then a short wait for the tasks to end before the process goes.
void stop_observers(ObserverTasksView state);

}  // namespace vq::recorder
