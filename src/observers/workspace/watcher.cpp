#include "observers/workspace/watcher.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync/wait.hpp"
#include "base/text/path_text.hpp"
#include "base/time.hpp"
#include "git/snapshot_files.hpp"
#include "observers/probe.hpp"
#include "observers/workspace/index_file.hpp"
#include "platform/watcher.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::observers::workspace {
namespace {

namespace fs = std::filesystem;
using Snapshot = Result<std::optional<schema::Envelope>>;

// A period that no session outlives; larger values would overflow the timer's clock.
constexpr std::chrono::seconds kLongestPeriod = std::chrono::hours(24 * 365);
constexpr std::chrono::seconds kCheckEvery{1};
// How long after the last record the index is kept, and how often at most.
constexpr std::chrono::seconds kIndexQuiet{1};
constexpr std::chrono::seconds kIndexEvery{5};
// A start snapshot made this long before the watcher began may be the recorder's of this start:
// the workspace is compared with an older snapshot then (a change may be recorded twice, never
// missed).
constexpr std::int64_t kStartSnapshotSlack = 120;

// The baseline snapshot, run on a thread of its own so notices are served meanwhile. Whoever
// holds it waits for the snapshot's end when letting it go: the task never ends while git still
// writes into the session folder, which its owner may remove as soon as the task has ended.
class PendingSnapshot {
 public:
  PendingSnapshot(git::ShadowTarget target, std::shared_ptr<sync::Signal> wake)
      : thread_([this, target = std::move(target), wake = std::move(wake)] {
          Outcome outcome;
          try {
            outcome.result.emplace(git::shadow_snapshot(target, "baseline"));
          } catch (const std::exception& e) {
            outcome.crash = e.what();
          } catch (...) {
            outcome.crash = "unknown exception";
          }
          {
            std::lock_guard lock(mu_);
            outcome_ = std::move(outcome);
          }
          wake->notify();
        }) {}
  PendingSnapshot(const PendingSnapshot&) = delete;
  PendingSnapshot& operator=(const PendingSnapshot&) = delete;
  ~PendingSnapshot() {
    if (thread_.joinable()) thread_.join();
  }

  struct Outcome {
    std::optional<Snapshot> result;  // none when the task itself failed
    std::string crash;
  };

  // The outcome, once the snapshot has ended, however long that takes.
  Outcome wait() {
    if (thread_.joinable()) thread_.join();
    return take().value_or(Outcome{});
  }

  // The outcome once the snapshot has ended.
  std::optional<Outcome> take() {
    std::lock_guard lock(mu_);
    return std::exchange(outcome_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<Outcome> outcome_;
  std::thread thread_;  // last: it starts once the members it writes exist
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

  // Whatever ends the task, a baseline snapshot still at work is waited for and reported.
  Result<void> run() {
    Result<void> served = serve();
    if (baseline_) {
      PendingSnapshot::Outcome outcome = baseline_->wait();
      baseline_.reset();
      (void)handle(std::move(outcome), "baseline snapshot", "baseline");
    }
    return served;
  }

 private:
  Result<void> serve() {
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
    const std::vector<json::Value> missed = catch_up(root);

    if (git) baseline_.emplace(setup_.shadow, wake_);
    setup_.log("[workspace] watching " + path_lossy(setup_.shadow.workspace) + " (" +
               std::to_string(index_.files.size()) + " files)");

    for (const json::Value& record : missed) {
      if (!send(record)) return ok();
    }
    if (catch_up_health_ && !send_health(*catch_up_health_)) return ok();

    const wait::SteadyClock& clock = *setup_.clock;
    sync::IntervalTimer snapshots(snapshot_period(setup_.config), clock);
    snapshots.poll();  // the first tick is now; the first periodic snapshot is one period away
    sync::IntervalTimer check(kCheckEvery, clock);

    for (;;) {
      const std::uint64_t seen = wake_->epoch();
      bool busy = false;
      if (auto path = path_rx_.try_recv()) {
        if (!settle(std::move(*path))) return ok();
        busy = true;
      } else if (path_rx_.is_closed()) {
        return ok();
      }
      if (baseline_) {
        if (auto outcome = baseline_->take()) {
          baseline_.reset();
          if (!handle(std::move(*outcome), "baseline snapshot", "baseline")) return ok();
          busy = true;
        }
      }
      if (git && !baseline_ && snapshots.poll()) {
        PendingSnapshot::Outcome outcome;
        try {
          outcome.result.emplace(git::shadow_snapshot(setup_.shadow, "periodic"));
        } catch (const std::exception& e) {
          outcome.crash = e.what();
        }
        if (!handle(std::move(outcome), "snapshot", "periodic")) return ok();
        busy = true;
      }
      if (check.poll()) {
        if (sender_.is_closed()) return ok();
        keep_index();
      }
      if (busy) continue;
      sync::TimePoint next = check.next_deadline();
      if (git && !baseline_) next = sync::earliest({next, snapshots.next_deadline()});
      clock.wait_until(next, wake_.get(), seen);
    }
  }

  // The index of the workspace as it is now. When an earlier run of the watcher kept its state,
  // the workspace is compared with it: the changes made while no recorder ran, in the order
  // rescan gives them, are returned to be recorded like any other. A kept state that cannot be
  // read gives way to the shadow repository's last snapshot before this start, and a health
  // record says since when that compares; with neither, it says that those changes could not be
  // compared. Without a kept state the scan is the start, as the baseline snapshot is.
  std::vector<json::Value> catch_up(const fs::path& root) {
    auto saved = load_index(index_file());
    if (saved.ok() && *saved) {
      index_ = WorkspaceIndex{root, setup_.shadow.ignore, std::move(**saved)};
      std::vector<json::Value> missed = rescan(index_, setup_.max_indexed);
      setup_.log("[workspace] " + std::to_string(missed.size()) +
                 " changes since the recorder last ran");
      changed_ = true;
      return missed;
    }
    // Read before the scan: a start snapshot taken meanwhile is told apart by its time.
    std::optional<Result<std::optional<git::SnapshotFiles>>> snapshot;
    std::size_t start_snapshots = 0;  // passed over as too recent
    if (!saved.ok()) {
      snapshot.emplace(git::snapshot_before(setup_.shadow, started_secs_ - kStartSnapshotSlack,
                                            &start_snapshots));
    }
    index_ = scan(root, setup_.shadow.ignore, setup_.max_indexed);
    changed_ = true;
    if (saved.ok()) return {};
    const std::string lost = "the last state cannot be read (" + saved.error().to_string() + ")";
    if (snapshot->ok() && **snapshot) {
      const git::SnapshotFiles& files = ***snapshot;
      // What the snapshot lacks is new unless git's ignore rules left it out; asked of git for
      // those alone. Unanswered, each counts as new: a change recorded twice, never missed.
      std::vector<std::string> absent;
      for (const auto& [key, state] : index_.files) {
        if (files.files.count(key) == 0) absent.push_back(key);
      }
      auto left_out = git::ignored_paths(setup_.shadow, absent);
      if (!left_out.ok()) {
        setup_.log("[workspace] which files git leaves out cannot be told (" +
                   left_out.error().to_string() + "); each the snapshot lacks counts as new");
      }
      std::vector<json::Value> missed =
          compare_with_snapshot(index_, files, left_out.ok() ? *left_out : std::set<std::string>());
      setup_.log("[workspace] " + lost + "; compared the workspace with snapshot " + files.commit +
                 ": " + std::to_string(missed.size()) + " changes");
      // A file made after the snapshot and gone again by this start is in neither.
      catch_up_health_ =
          "the watcher's last state of the workspace cannot be read, so the changes made while "
          "the recorder was down were found by comparing the workspace with the snapshot of " +
          time::format_rfc3339(time::Instant{files.committed_secs, 0}) +
          ": changes between it and the stop may be missed";
      return missed;
    }
    std::string why;
    if (!snapshot->ok()) {
      why = "the last snapshot cannot be read (" + snapshot->error().to_string() + ")";
    } else if (start_snapshots > 0) {
      why = "the shadow repository holds " + std::to_string(start_snapshots) +
            " snapshot(s), each a start snapshot under " + std::to_string(kStartSnapshotSlack) +
            " s old that may already hold those changes";
    } else {
      why = "no snapshot holds the workspace";
    }
    setup_.log("[workspace] " + lost + " and " + why + "; starting from the workspace as it is");
    catch_up_health_ = "the watcher's last state of the workspace cannot be read and " + why +
                       ": changes made while the recorder was down could not be compared";
    return {};
  }

  fs::path index_file() const { return setup_.shadow.session_dir / kIndexFileName; }

  // Keeps the index once the changes it holds had time to be journalled (nothing sent for a
  // while), at most every few seconds: a state that ran ahead of the journal would hide a
  // change from the next start, one that lags behind only records a change twice.
  void keep_index() {
    const sync::TimePoint now = setup_.clock->now();
    if (!changed_ || now - last_sent_ < kIndexQuiet || now - last_kept_ < kIndexEvery) return;
    last_kept_ = now;
    changed_ = false;
    if (auto kept = save_index(index_.files, index_file()); !kept.ok()) {
      setup_.log("[workspace] keeping the state failed: " + kept.error().to_string());
    }
  }

  // One settle window from its first path; false when the recorder is gone.
  bool settle(fs::path first) {
    PendingSet pending;
    pending.insert(std::move(first));
    // Every path that comes within the window joins it; the window ends early only when the
    // notices stop.
    const wait::SteadyClock& clock = *setup_.clock;
    wait::await(clock, clock.after(kSettleWindow), *wake_, [&] {
      while (auto path = path_rx_.try_recv()) pending.insert(std::move(*path));
      return path_rx_.is_closed();
    });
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
    changed_ = true;
    last_sent_ = setup_.clock->now();
    schema::Envelope envelope;
    envelope.session = setup_.shadow.session_id;
    envelope.source = "workspace";
    envelope.surface = schema::Surface::Watcher;
    envelope.received_at = time::now_utc();
    envelope.payload = std::move(payload);
    return sender_.send(std::move(envelope));
  }

  // A health record of the workspace observer, degraded, journalled as the recorder's own are;
  // false when the recorder is gone.
  bool send_health(const std::string& detail) {
    schema::Envelope envelope =
        schema::health_envelope("workspace", schema::HealthStatus::Degraded, detail);
    envelope.session = setup_.shadow.session_id;
    return sender_.send(std::move(envelope));
  }

  // Reports a snapshot's outcome (`what` in the log, of `reason`); false when the recorder is
  // gone. A snapshot that failed degrades the observer with its reason: the recording lacks it.
  bool handle(PendingSnapshot::Outcome outcome, std::string_view what, std::string_view reason) {
    if (!outcome.result) {
      setup_.log("[workspace] " + std::string(what) + " task failed: " + outcome.crash);
      return send_health(std::string(reason) + " snapshot failed: " + outcome.crash);
    }
    Snapshot& result = *outcome.result;
    if (!result.ok()) {
      const std::string error = result.error().to_string();
      setup_.log("[workspace] " + std::string(what) + " failed: " + error);
      return send_health(std::string(reason) + " snapshot failed: " + error);
    }
    if (!result->has_value()) return true;
    // The commit is in the shadow repository whether or not the recorder still listens: a
    // record it can no longer take is kept for its finish.
    if (sender_.send(**result)) return true;
    keep_unsent(std::move(**result));
    return false;
  }

  WatchSetup setup_;
  sync::Sender<schema::Envelope> sender_;
  std::shared_ptr<sync::Signal> wake_ = std::make_shared<sync::Signal>();
  sync::Receiver<fs::path> path_rx_;
  WorkspaceIndex index_;
  bool changed_ = false;  // since the index was last kept
  // When this watcher began, in seconds since the epoch.
  std::int64_t started_secs_ = time::now_utc().secs;
  // Why the changes made while no recorder ran could not be compared, or not all of them, when
  // the watcher's own last state was lost.
  std::optional<std::string> catch_up_health_;
  sync::TimePoint last_sent_{};
  sync::TimePoint last_kept_{};
  std::optional<PendingSnapshot> baseline_;  // last: it is joined before the rest goes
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
