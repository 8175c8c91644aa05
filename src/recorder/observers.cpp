#include "recorder/observers.hpp"

#include <thread>

#include "recorder/log.hpp"

namespace vq::recorder {

namespace {

// How long a stopping recorder waits for its observer tasks to notice.
constexpr auto kStopPatience = std::chrono::seconds(2);

}  // namespace

void start_observers(RecorderState& state) {
  (void)state;
}

void spawn_observer(RecorderState& state, std::string id, std::function<Result<void>()> task) {
  ObserverTask entry;
  entry.started = std::chrono::steady_clock::now();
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

void abort_observers(RecorderState& state) {
  state.envelope_rx = sync::Receiver<schema::Envelope>();
  state.retired_tasks.reserve(state.retired_tasks.size() + state.observer_tasks.size());
  for (auto& [id, task] : state.observer_tasks) state.retired_tasks.push_back(task.ended);
  state.observer_tasks.clear();
}

void stop_observers(RecorderState& state) {
  abort_observers(state);
  const auto give_up = std::chrono::steady_clock::now() + kStopPatience;
  for (const auto& ended : state.retired_tasks) {
    while (!ended->load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace vq::recorder
