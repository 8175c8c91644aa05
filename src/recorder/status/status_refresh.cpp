#include "recorder/status/status_refresh.hpp"

#include "platform/process.hpp"
#include "session/observer_table.hpp"

namespace vq::recorder {

namespace {

// A browser or workspace task counts as working once it has run this long.
constexpr auto kSyntheticCanaryAfter = std::chrono::milliseconds(300);
// How long the canary waits for an observer's start to tell what it found (the workspace's
// shadow repository). A start that takes longer (a slow or busy machine) must not fail the
// start's self-test of an observer that is running; what it finds later still goes into the
// observer's health.
constexpr auto kReadinessPatience = std::chrono::seconds(5);

bool gets_synthetic_canary(std::string_view id) {
  const session::ObserverRow* row = session::observer_row(id);
  return row != nullptr && row->synthetic_canary;
}

}  // namespace

std::vector<ObserverBeat> health_list(const std::map<std::string, ObserverHealth>& health) {
  std::vector<ObserverBeat> beats;
  beats.reserve(health.size());
  for (const auto& [name, h] : health) beats.push_back({name, h.status, h.detail});
  return beats;
}

bool grant_synthetic_canaries(StatusPart& state) {
  const auto steady_now = state.steady().now();
  bool granted = false;
  for (const auto& [id, task] : state.observer_tasks) {
    if (!gets_synthetic_canary(id) || !task.running()) continue;
    const auto running_for = steady_now - task.started;
    if (running_for <= kSyntheticCanaryAfter) continue;
    if (!task.ready() && running_for <= kReadinessPatience) continue;
    granted = state.canaries.try_emplace(id, state.now()).second || granted;
  }
  return granted;
}

DaemonStatus build_status(StatusPart& state) {
  grant_synthetic_canaries(state);

  DaemonStatus status;
  status.session = state.session;
  status.pid = static_cast<std::uint32_t>(platform::current_process_id());
  status.updated_at = state.now();
  status.head_seq = state.pipeline.head().first;
  status.events = state.pipeline.derive().events();
  status.summary = *state.pipeline.summary();
  for (const auto& [name, h] : state.health) {
    auto task = state.observer_tasks.find(name);
    const bool running = task != state.observer_tasks.end() && task->second.running();
    status.observers.emplace(name, ObserverHealthView{h.status, h.detail, running});
  }
  status.canaries = state.canaries;
  status.canary_nonces = state.canary_nonces;
  status.steady_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(state.steady().now().time_since_epoch())
          .count();
  status.clock_offset_ns = state.clock_offset_at_start.count();
  status.upload.api = state.record.api;
  if (state.uploader) {
    const UploadStatus& up = *state.uploader->status();
    status.upload.online = true;
    status.upload.stored_through = up.stored_through();
    const std::uint64_t durable = state.pipeline.journal().durable()->seq();
    status.upload.backlog =
        durable > status.upload.stored_through ? durable - status.upload.stored_through : 0;
    status.upload.last_error = up.last_error();
    status.upload.fatal = up.fatal();
    status.upload.last_heartbeat = up.last_heartbeat();
  }
  status.remaining_secs = state.record.remaining_secs(state.now());
  status.scope_pending = state.pipeline.scope().pending();
  status.scope_dropped = state.pipeline.scope().out_of_scope();
  status.stopping = state.stopping;
  return status;
}

void refresh_status(StatusPart& state, StatusWrite when) {
  {
    std::lock_guard lock(state.shared_health->mu);
    state.shared_health->beats = health_list(state.health);
  }
  // Through the one writer either way, so an older record still being written in the
  // background can never land after this one.
  state.status_writer->post(state.session_dir, build_status(state));
  if (when == StatusWrite::Now) state.status_writer->flush();
  state.canary_unwritten = false;
}

}  // namespace vq::recorder
