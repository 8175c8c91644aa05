#include "observers/tail/tail_task.hpp"

#include <chrono>
#include <random>
#include <system_error>
#include <utility>

namespace vq::observers::tail {

namespace fs = std::filesystem;

Result<std::unique_ptr<platform::Watcher>> make_watcher(sync::Sender<fs::path> changes) {
  return platform::Watcher::create(
      [changes = std::move(changes)](const Result<platform::WatchEvent>& event) {
        on_change_event(event, changes);
      });
}

void on_change_event(const Result<platform::WatchEvent>& event,
                     const sync::Sender<fs::path>& changes) {
  if (!event.ok()) return;
  for (const fs::path& path : event->paths) {
    if (path.extension() == ".jsonl") changes.send(path);
  }
}

void add_watches(WatchedSet& watched, platform::Watcher* watcher,
                 const std::vector<fs::path>& dirs) {
  if (watcher == nullptr) return;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || watched.count(dir) != 0) continue;
    if (watcher->add(dir, platform::Recursion::kRecursive)) watched.insert(dir);
  }
}

Result<void> run(TailSource source, fs::path state_path, time::Instant recording_start, Sink sink,
                 std::shared_ptr<JournalAcks> acks) {
  std::vector<fs::path> dirs = source.watch_dirs();
  Tail tail =
      Tail::open(std::move(source), recording_start, std::move(state_path), std::move(acks));
  tail.poll_all(sink);
  tail.save();

  auto signal = std::make_shared<sync::Signal>();
  auto [change_tx, changes] = sync::make_channel<fs::path>(signal);
  std::unique_ptr<platform::Watcher> watcher;
  if (auto made = make_watcher(std::move(change_tx))) watcher = std::move(*made);
  WatchedSet watched;
  add_watches(watched, watcher.get(), dirs);
  sync::IntervalTimer tick(std::chrono::seconds(1));

  std::minstd_rand coin(std::random_device{}());
  bool changes_open = true;
  for (;;) {
    const auto seen = signal->epoch();
    // When both are ready, either may go first.
    const bool tick_first = (coin() & 1) != 0;
    bool handled = false;
    for (int turn = 0; turn < 2 && !handled; ++turn) {
      if ((turn == 0) == tick_first) {
        if (!tick.poll()) continue;
        if (sink.is_closed()) {
          tail.save();
          return {};
        }
        tail.poll_all(sink);
        tail.save();
        add_watches(watched, watcher.get(), tail.source().watch_dirs());
        handled = true;
      } else if (changes_open) {
        if (auto path = changes.try_recv()) {
          std::error_code ec;
          fs::path canonical = fs::canonical(*path, ec);
          tail.read_file(ec ? *path : canonical, sink);
          handled = true;
        } else if (changes.is_closed()) {
          changes_open = false;
        }
      }
    }
    if (!handled) signal->wait_until(seen, tick.next_deadline());
  }
}

}  // namespace vq::observers::tail
