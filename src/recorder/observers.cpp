#include "recorder/observers.hpp"

#include <thread>

#include "git/shadow.hpp"
#include "recorder/log.hpp"
#include "recorder/workspace_submit.hpp"

namespace vq::recorder {

namespace {

// How long a stopping recorder waits for its observer tasks to notice.
constexpr auto kStopPatience = std::chrono::seconds(2);

// The workspace's first snapshot, beside its observer; its record arrives as an envelope.
void start_baseline_snapshot(ObserverStartView state) {
  std::optional<git::ShadowTarget> target = shadow_target(state.setup);
  if (!target) return;
  (void)state.blocking.submit([target = std::move(*target), tx = state.envelope_tx] {
    auto snapshot = git::shadow_snapshot(target, "start");
    if (!snapshot) {
      log_line("baseline snapshot: " + with_causes(snapshot.error()));
    } else if (*snapshot) {
      (void)tx.send(std::move(**snapshot));
    }
  });
}

}  // namespace

std::optional<observers::ObserverContext> observer_context(ObserverBaseView state,
                                                           std::string_view id) {
  if (!state.base) return std::nullopt;
  const ObserverBase& base = *state.base;
  observers::ObserverContext ctx;
  ctx.session = base.session;
  if (const schema::ObserverSpec* spec = state.manifest.observer_by_id(id)) {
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
  return ctx;
}

void start_observers(ObserverStartView state) {
  const observers::ObserverList table = state.services.observers();
  const bool browser_profile = state.setup.manifest.profile == schema::Profile::Browser;
  for (const session::ObserverState& o : state.record.observers) {
    if (o.status == session::ObserverStatus::Failed) continue;
    if (o.id == "browser" && !browser_profile) continue;
    observers::ObserverHandle observer = observers::find_observer(table, o.id);
    std::optional<observers::ObserverContext> ctx = observer_context(state.setup, o.id);
    if (!observer || !is_available(*observer) || !ctx) continue;
    if (o.id == "workspace") start_baseline_snapshot(state);
    spawn_observer(state, std::move(observer), std::move(*ctx));
  }
}

void spawn_observer(ObserverTasksView state, observers::ObserverHandle observer,
                    observers::ObserverContext ctx) {
  std::string id(observer->id());
  spawn_observer(state, std::move(id),
                 [observer = std::move(observer), ctx = std::move(ctx), tx = state.envelope_tx] {
                   return observer->start(observer, ctx, tx)();
                 });
}

void spawn_observer(ObserverTasksView state, std::string id, std::function<Result<void>()> task) {
  ObserverTask entry;
  entry.started = state.steady().now();
  std::thread thread([task = std::move(task), tx = state.ended_tx, id, ended = entry.ended] {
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
  thread.detach();
  if (auto earlier = state.observer_tasks.find(id); earlier != state.observer_tasks.end()) {
    state.retired_tasks.push_back(earlier->second.ended);
  }
  state.observer_tasks.insert_or_assign(std::move(id), std::move(entry));
}

void abort_observers(ObserverTasksView state) {
  state.envelope_rx = sync::Receiver<schema::Envelope>();
  state.retired_tasks.reserve(state.retired_tasks.size() + state.observer_tasks.size());
  for (auto& [id, task] : state.observer_tasks) state.retired_tasks.push_back(task.ended);
  state.observer_tasks.clear();
}

void stop_observers(ObserverTasksView state) {
  abort_observers(state);
  const wait::SteadyClock& clock = state.steady();
  const wait::TimePoint give_up = clock.after(kStopPatience);
  for (const auto& ended : state.retired_tasks) {
    wait::poll_until(clock, give_up, wait::Backoff::fixed(std::chrono::milliseconds(10)),
                     [&] { return ended->load(); });
  }
}

}  // namespace vq::recorder
