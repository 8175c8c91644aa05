// The observers the recorder runs: each started observer is a task on a thread of its own that
// sends its envelopes into the main loop's channel and, when it ends, one ObserverEnded notice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "observers/observer.hpp"
#include "recorder/observers/observer_table.hpp"
#include "recorder/state.hpp"

namespace vq::recorder {

// The context of observer `id`: the values every observer of the session shares and the
// manifest's entry for the id (the id alone, config null, when the manifest has none). None
// without a workspace.
std::optional<observers::ObserverContext> observer_context(const ObserverPart& state,
                                                           std::string_view id);

// Starts a task for every observer of the record that has not failed (the browser only for
// the browser profile; otherwise it starts on request). An observer this build cannot run, or
// one without a context (no workspace), is skipped without a message. The workspace observer's
// baseline snapshot runs beside it on the blocking pool.
void start_observers(ObserverPart& state);

// Starts `observer` in a task of its own: its `start` is called inside the task with the
// context and a sender of the envelope channel.
void spawn_observer(ObserverPart& state, observers::ObserverHandle observer,
                    observers::ObserverContext ctx);

// Runs `task` on a thread of its own under `id`; its end (with the error and its causes, if
// any) arrives on the ended channel, which notifies the recorder's signal. An earlier task of
// the same id is left to end by itself among the retired ones.
void spawn_observer(ObserverPart& state, std::string id, std::function<Result<void>()> task);

// An observer's task has ended: a `browser` request waiting on it hears so, and the health says
// what the end means. With an error the observer failed ("observer {id} stopped: {error}" in the
// log); without one, its row's stop says: the browser "browser closed" (ok), an observer that
// records no more "observer stopped" (degraded), the rest nothing.
void observer_ended(RecorderState& state, ObserverEnded ended);

// Takes in an envelope an observer sent (ingest). One with a delivery id is told back to its
// observer (`acks`) once the journal holds it on disk, or settled it for good; one given up, or
// dropped while the scope held it, never is, so the observer sends it again when it next starts.
void take_observer_envelope(ObserverPart& state, schema::Envelope envelope);

// Tells the observers what the journal now holds on disk of what they sent (see above): called
// after the journal's flushes.
void acknowledge_journalled(ObserverPart& state);

// Stops taking envelopes from the observers: their channel closes (each task ends at its next
// look at it) and the task table is emptied. Envelopes still queued are dropped, so take them
// in first.
void abort_observers(ObserverPart& state);

// Waits until the blocking pool has no work left (the workspace's first snapshot, a final one)
// or `deadline` passes; true when none is left. What that work sent is in the envelope channel
// then, if it was still open.
bool await_blocking_work(ObserverPart& state, wait::TimePoint deadline);

// abort_observers, then waits until every task has ended (each within about a second of its
// channel's close, or once a snapshot it is taking has ended) or `deadline` passes, and joins
// those that ended. True when none is still at work: only then may what they write (the
// session's shadow repository among it) be read for the bundle or removed.
bool stop_observers(ObserverPart& state, wait::TimePoint deadline);

}  // namespace vq::recorder
