#include "observers/workspace/watcher.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "base/time.hpp"
#include "observers/probe.hpp"
#include "platform/watcher.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::observers::workspace {
namespace {

namespace fs = std::filesystem;
using Snapshot = Result<std::optional<schema::Envelope>>;

// A period that no session outlives; larger values would overflow the timer's clock.
constexpr std::chrono::seconds kLongestPeriod = std::chrono::hours(24 * 365);
constexpr std::chrono::seconds kCheckEvery{1};

// The baseline snapshot, run on a thread of its own so notices are served meanwhile. The task
// may end before it does; the snapshot then finishes by itself and its result is dropped.
class PendingSnapshot {
 public:
  PendingSnapshot(git::ShadowTarget target, std::shared_ptr<sync::Signal> wake)
      : shared_(std::make_shared<Shared>()) {
    std::thread([shared = shared_, target = std::move(target), wake = std::move(wake)] {
      Outcome outcome;
      try {
        outcome.result.emplace(git::shadow_snapshot(target, "baseline"));
      } catch (const std::exception& e) {
        outcome.crash = e.what();
      } catch (...) {
        outcome.crash = "unknown exception";
      }
      {
        std::lock_guard lock(shared->mu);
        shared->outcome = std::move(outcome);
      }
      wake->notify();
    }).detach();
  }

  struct Outcome {
    std::optional<Snapshot> result;  // none when the task itself failed
    std::string crash;
  };

  // The outcome once the snapshot has ended.
  std::optional<Outcome> take() {
    std::lock_guard lock(shared_->mu);
    return std::exchange(shared_->outcome, std::nullopt);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::optional<Outcome> outcome;
  };
  std::shared_ptr<Shared> shared_;
};

class Task {
 public:
  Task(WatchSetup setup, sync::Sender<schema::Envelope> sender)
      : setup_(std::move(setup)), sender_(std::move(sender)) {
    if (!setup_.log) {
      setup_.log = [](std::string_view line) {
        std::string text(line);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      };
    }
  }

  Result<void> run() {
    const fs::path root = setup_.shadow.workspace.lexically_normal();
    const bool git = util::which("git").has_value();
    auto [path_tx, path_rx] = sync::make_channel<fs::path>(wake_);
    path_rx_ = std::move(path_rx);
    // The handler runs on the watcher's thread: it only forwards paths, never blocks. Dropped
    // notices come as the empty path, which asks for a rescan.
    VQ_ASSIGN(std::unique_ptr<platform::Watcher> watcher,
              platform::Watcher::create(
                  [tx = std::move(path_tx)](const Result<platform::WatchEvent>& event) {
                    if (!event.ok()) return;
                    if (event->kind == platform::WatchKind::kOverflow) (void)tx.send(fs::path());
                    for (const fs::path& path : event->paths) (void)tx.send(path);
                  }));
    VQ_TRY(watcher->add(root, platform::Recursion::kRecursive));
    index_ = scan(root, setup_.shadow.ignore, setup_.max_indexed);

    std::optional<PendingSnapshot> baseline;
    if (git) baseline.emplace(setup_.shadow, wake_);
    setup_.log("[workspace] watching " + setup_.shadow.workspace.string() + " (" +
               std::to_string(index_.files.size()) + " files)");

    sync::IntervalTimer snapshots(snapshot_period(setup_.config));
    snapshots.poll();  // the first tick is now; the first periodic snapshot is one period away
    sync::IntervalTimer check(kCheckEvery);

    for (;;) {
      const std::uint64_t seen = wake_->epoch();
      bool busy = false;
      if (auto path = path_rx_.try_recv()) {
        if (!settle(std::move(*path))) return ok();
        busy = true;
      } else if (path_rx_.is_closed()) {
        return ok();
      }
      if (baseline) {
        if (auto outcome = baseline->take()) {
          baseline.reset();
          if (!handle(std::move(*outcome), "baseline snapshot")) return ok();
          busy = true;
        }
      }
      if (git && !baseline && snapshots.poll()) {
        PendingSnapshot::Outcome outcome;
        try {
          outcome.result.emplace(git::shadow_snapshot(setup_.shadow, "periodic"));
        } catch (const std::exception& e) {
          outcome.crash = e.what();
        }
        if (!handle(std::move(outcome), "snapshot")) return ok();
        busy = true;
      }
      if (check.poll() && sender_.is_closed()) return ok();
      if (busy) continue;
      sync::TimePoint next = check.next_deadline();
      if (git && !baseline) next = sync::earliest({next, snapshots.next_deadline()});
      wake_->wait_until(seen, next);
    }
  }

 private:
  // One settle window from its first path; false when the recorder is gone.
  bool settle(fs::path first) {
    PendingSet pending;
    pending.insert(std::move(first));
    const sync::TimePoint deadline = sync::deadline_after(kSettleWindow);
    while (auto path = path_rx_.recv_until(deadline)) pending.insert(std::move(*path));
    std::vector<json::Value> records;
    if (pending.erase(fs::path()) != 0) {
      // The system dropped notices: what changed in them is known only by looking again.
      records = rescan(index_, setup_.max_indexed);
      setup_.log("[workspace] change notices were lost; rescanned the workspace: " +
                 std::to_string(records.size()) + " changes");
    } else {
      records = collect_changes(index_, pending);
    }
    for (json::Value& record : records) {
      if (!send(std::move(record))) return false;
    }
    return true;
  }

  bool send(json::Value payload) {
    schema::Envelope envelope;
    envelope.session = setup_.shadow.session_id;
    envelope.source = "workspace";
    envelope.surface = schema::Surface::Watcher;
    envelope.received_at = time::now_utc();
    envelope.payload = std::move(payload);
    return sender_.send(std::move(envelope));
  }

  // Reports a snapshot's outcome; false when the recorder is gone.
  bool handle(PendingSnapshot::Outcome outcome, std::string_view what) {
    if (!outcome.result) {
      setup_.log("[workspace] " + std::string(what) + " task failed: " + outcome.crash);
      return true;
    }
    Snapshot& result = *outcome.result;
    if (!result.ok()) {
      setup_.log("[workspace] " + std::string(what) + " failed: " + result.error().to_string());
      return true;
    }
    if (!result->has_value()) return true;
    return sender_.send(std::move(**result));
  }

  WatchSetup setup_;
  sync::Sender<schema::Envelope> sender_;
  std::shared_ptr<sync::Signal> wake_ = std::make_shared<sync::Signal>();
  sync::Receiver<fs::path> path_rx_;
  WorkspaceIndex index_;
};

}  // namespace

std::chrono::seconds snapshot_period(const json::Value& config) {
  std::uint64_t seconds = 0;
  if (config.is_object()) {
    auto it = config.find("snapshot_every");
    if (it != config.end()) {
      if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() > 0)) {
        seconds = it->get<std::uint64_t>();
      } else if (it->is_string()) {
        auto parsed = schema::manifest::parse_duration(it->get<std::string>());
        if (parsed.ok()) seconds = *parsed;
      }
    }
  }
  if (seconds == 0) return kDefaultSnapshotPeriod;
  if (seconds > static_cast<std::uint64_t>(kLongestPeriod.count())) return kLongestPeriod;
  return std::chrono::seconds(seconds);
}

Result<void> watch(WatchSetup setup, sync::Sender<schema::Envelope> sender) {
  return Task(std::move(setup), std::move(sender)).run();
}

}  // namespace vq::observers::workspace
