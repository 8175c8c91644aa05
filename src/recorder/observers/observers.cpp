#include "recorder/observers/observers.hpp"

#include <algorithm>
#include <thread>

#include "git/shadow.hpp"
#include "observers/workspace/observer.hpp"
#include "recorder/finish/workspace_submit.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/log.hpp"
#include "recorder/observers/browser.hpp"
#include "session/observer_table.hpp"

namespace vq::recorder {

namespace {

// The workspace's first snapshot, beside its observer; its record arrives as an envelope. The
// shadow repository is made first: where git cannot make it (a session folder too deep for it),
// no snapshot can be taken, and the observer is degraded with git's reason; so it is when the
// snapshot itself fails (git cannot write its objects there), since the recording would then
// have no snapshot while the observer said it was fine.
void start_baseline_snapshot(ObserverPart& state, std::shared_ptr<ObserverReadiness> readiness) {
  std::optional<git::ShadowTarget> target = shadow_target(state);
  if (!target || !observers::workspace::snapshots_on()) {
    readiness->done = true;
    return;
  }
  (void)state.blocking->submit([target = std::move(*target), tx = state.envelope_tx, readiness] {
    if (auto made = git::prepare_shadow_repository(target); !made) {
      const std::string problem = "snapshots are off: " + with_causes(made.error());
      log_line("baseline snapshot: " + with_causes(made.error()));
      {
        std::lock_guard hold(readiness->mu);
        readiness->problem = problem;
      }
      readiness->done = true;
      return;
    }
    auto snapshot = git::shadow_snapshot(target, "start");
    if (!snapshot) {
      log_line("baseline snapshot: " + with_causes(snapshot.error()));
      std::lock_guard hold(readiness->mu);
      readiness->problem = "start snapshot failed: " + with_causes(snapshot.error());
    } else if (*snapshot) {
      (void)tx.send(std::move(**snapshot));
    }
    readiness->done = true;
  });
}

}  // namespace

std::optional<observers::ObserverContext> observer_context(const ObserverPart& state,
                                                           std::string_view id) {
  if (!state.observer_base) return std::nullopt;
  const ObserverBase& base = *state.observer_base;
  observers::ObserverContext ctx;
  ctx.session = base.session;
  if (const schema::ObserverSpec* spec = state.manifest->observer_by_id(id)) {
    ctx.observer = *spec;
  } else {
    ctx.observer.id = std::string(id);
  }
  ctx.workspace = base.workspace;
  ctx.home = base.home;
  ctx.session_dir = base.session_dir;
  ctx.exe = base.exe;
  ctx.manifest = base.manifest;
  ctx.recording_start = base.recording_start;
  ctx.acks = state.acks;
  return ctx;
}

void start_observers(ObserverPart& state) {
  const observers::ObserverList table = state.services.observers();
  const bool browser_profile = state.manifest->profile == schema::Profile::Browser;
  for (const session::ObserverState& o : state.record.observers) {
    if (o.status == session::ObserverStatus::Failed) continue;
    if (session::is_observer_kind(o.id, session::ObserverKind::kBrowser) && !browser_profile) {
      continue;
    }
    observers::ObserverHandle observer = observers::find_observer(table, o.id);
    std::optional<observers::ObserverContext> ctx = observer_context(state, o.id);
    if (!observer || !ctx) continue;
    std::shared_ptr<ObserverReadiness> readiness;
    if (session::is_observer_kind(o.id, session::ObserverKind::kWorkspace)) {
      readiness = std::make_shared<ObserverReadiness>();
      start_baseline_snapshot(state, readiness);
    }
    spawn_observer(state, std::move(observer), std::move(*ctx));
    if (readiness) state.observer_tasks[o.id].readiness = std::move(readiness);
  }
}

void spawn_observer(ObserverPart& state, observers::ObserverHandle observer,
                    observers::ObserverContext ctx) {
  std::string id(observer->id());
  spawn_observer(state, std::move(id),
                 [observer = std::move(observer), ctx = std::move(ctx), tx = state.envelope_tx] {
                   return observer->start(observer, ctx, tx)();
                 });
}

void spawn_observer(ObserverPart& state, std::string id, std::function<Result<void>()> task) {
  ObserverTask entry;
  entry.started = state.steady().now();
  // The end flag is set before the notice is sent: whoever the notice wakes sees the task ended.
  entry.thread =
      std::thread([task = std::move(task), tx = state.ended_tx, id, ended = entry.ended] {
        Result<void> result = Error("observer task failed");
        try {
          result = task();
        } catch (const std::exception& e) {
          result = Error(e.what());
        }
        ended->store(true);
        std::optional<std::string> error;
        if (!result) error = with_causes(result.error());
        (void)tx.send(ObserverEnded{id, std::move(error)});
      });
  if (auto earlier = state.observer_tasks.find(id); earlier != state.observer_tasks.end()) {
    state.retired_tasks.push_back(std::move(earlier->second));
  }
  state.observer_tasks.insert_or_assign(std::move(id), std::move(entry));
}

void observer_ended(RecorderState& state, ObserverEnded ended) {
  browser_observer_ended(state, ended);
  if (ended.error) {
    log_line("observer " + ended.id + " stopped: " + *ended.error);
    health_event(state, ended.id, schema::HealthStatus::Failed, std::move(ended.error), true);
  } else if (const session::ObserverRow* row = session::observer_row(ended.id)) {
    if (row->stop == session::ObserverStop::kClosed) {
      health_event(state, ended.id, schema::HealthStatus::Ok, "browser closed");
    } else if (row->stop == session::ObserverStop::kDegraded) {
      health_event(state, ended.id, schema::HealthStatus::Degraded, "observer stopped", true);
    }
  }
}

void take_observer_envelope(ObserverPart& state, schema::Envelope envelope) {
  std::optional<std::string> id;
  if (auto given = envelope.delivery_id()) id = std::string(*given);
  std::string source = envelope.source;
  if (id) *state.observer_line = *id;
  const pipeline::Fate fate = ingest(state, std::move(envelope));
  state.observer_line->clear();
  if (!id) return;
  ObserverPart::AwaitedAck awaited{std::move(source), std::move(*id), state.pipeline.head().first};
  switch (fate) {
    case pipeline::Fate::Settled:
      state.acks_due.push_back(std::move(awaited));
      break;
    case pipeline::Fate::Held:
      // On disk while the scope holds it, as a pipe line the scope holds is: released into a
      // full queue, it is set back and taken in from there again.
      if (auto written =
              state.intake.append(state.pipeline.scope().held().back().envelope.to_json());
          !written) {
        log_line("intake file: " + with_causes(written.error()));
      }
      [[fallthrough]];
    case pipeline::Fate::Queued: {
      // At most what the scope and the queue hold; the oldest beyond go untold, which only has
      // the observer send them again after a restart.
      const std::size_t bound =
          pipeline::Scope::kMaxPending + state.pipeline.queue_limits().envelopes;
      if (state.acks_held.size() >= bound) state.acks_held.pop_front();
      state.acks_held.push_back(std::move(awaited));
      break;
    }
    case pipeline::Fate::GivenUp:
      break;
  }
}

void acknowledge_journalled(ObserverPart& state) {
  if (state.acks_due.empty() && state.acks_held.empty()) return;
  const std::uint64_t head = state.pipeline.head().first;
  std::erase_if(state.acks_held, [&](ObserverPart::AwaitedAck& awaited) {
    if (!state.pipeline.delivered(awaited.id)) return false;
    awaited.seq = head;
    state.acks_due.push_back(std::move(awaited));
    return true;
  });
  const std::uint64_t durable = state.pipeline.journal().durable()->seq();
  while (!state.acks_due.empty() && state.acks_due.front().seq <= durable) {
    state.acks->settle(state.acks_due.front().source, std::move(state.acks_due.front().id));
    state.acks_due.pop_front();
  }
}

void abort_observers(ObserverPart& state) {
  state.envelope_rx = sync::Receiver<schema::Envelope>();
  state.retired_tasks.reserve(state.retired_tasks.size() + state.observer_tasks.size());
  for (auto& [id, task] : state.observer_tasks) state.retired_tasks.push_back(std::move(task));
  state.observer_tasks.clear();
}

bool await_blocking_work(ObserverPart& state, wait::TimePoint deadline) {
  return wait::await(state.steady(), deadline, *state.wake, [&] { return state.blocking->idle(); });
}

bool stop_observers(ObserverPart& state, wait::TimePoint deadline) {
  abort_observers(state);
  std::vector<ObserverTask>& tasks = state.retired_tasks;
  const bool ended = wait::await(state.steady(), deadline, *state.wake, [&] {
    return std::none_of(tasks.begin(), tasks.end(),
                        [](const ObserverTask& task) { return task.running(); });
  });
  // Those that ended are joined; one still at work stays, for a later stop to wait for.
  std::erase_if(tasks, [](ObserverTask& task) {
    if (task.running()) return false;
    task.let_go();
    return true;
  });
  return ended;
}

}  // namespace vq::recorder
