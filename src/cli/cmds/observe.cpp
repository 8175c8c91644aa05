#include "cli/cmds/observe.hpp"

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "base/contexts.hpp"
#include "base/json/json.hpp"
#include "base/sync/sync.hpp"
#include "base/text/path_text.hpp"
#include "base/time.hpp"
#include "cli/cmds/event_line.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "ipc/transport.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"
#include "recorder/observers/observer_table.hpp"
#include "schema/envelope.hpp"
#include "schema/manifest/manifest.hpp"
#include "session/lib.hpp"
#include "session/observer_table.hpp"

namespace vq::cli::observe {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifest = R"(schema = 1
session = "dev"
vertical = "coding"
profile = "local"
time_limit = "24h"

[[observer]]
id = "claude-code"

[[observer]]
id = "codex"

[[observer]]
id = "workspace"
)";

constexpr auto kFlushPeriod = std::chrono::milliseconds(200);

struct RunSettings {
  session::DataHome home;
  fs::path observed;
  fs::path work_dir;
  bool json = false;
  std::shared_ptr<const schema::Manifest> manifest;
};

// The observers' tasks: each calls its observer's work on a thread of its own and says on
// standard error why it stopped, if it failed. They end once the envelope channel is gone (each
// within about a second, or once a snapshot it is taking has ended), and are waited for before
// the command goes on: what they write goes into the work folder, which is removed after them.
class ObserverTasks {
 public:
  ObserverTasks() = default;
  ObserverTasks(const ObserverTasks&) = delete;
  ObserverTasks& operator=(const ObserverTasks&) = delete;
  // Let go only after the envelope channel, which is what ends the tasks.
  ~ObserverTasks() { wait(); }

  void spawn(observers::ObserverHandle observer, observers::ObserverContext ctx,
             observers::EnvelopeSender tx) {
    threads_.emplace_back(
        [observer = std::move(observer), ctx = std::move(ctx), tx = std::move(tx)] {
          Result<void> result = Error("observer task failed");
          try {
            result = observer->start(observer, ctx, tx)();
          } catch (const std::exception& e) {
            result = Error(e.what());
          }
          if (!result.ok()) {
            ui::emit_line(true,
                          std::string(observer->id()) + " stopped: " + result.error().to_string());
          }
        });
  }

  // Waits for every task to end.
  void wait() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

Result<derive::SessionSummary> run(const RunSettings& s) {
  // Ctrl-C and SIGTERM end the loop instead of the process, so the summary is still printed.
  auto wake = std::make_shared<sync::Signal>();
  auto stop = std::make_shared<sync::WatchFlag>(false);
  stop->attach(wake);
  auto signals = platform::StopSignals::watch([stop] { stop->set(true); });
  if (!signals.ok()) stop->set(true);

  auto chosen = session::paths::serving_endpoint(s.home, kSession);
  if (!chosen.ok()) {
    return std::move(chosen).error().context(
        ctx::listen_on(session::paths::control_endpoint(s.home, kSession)));
  }
  const ipc::Endpoint endpoint{std::move(*chosen)};
  auto served = ipc::serve(endpoint);
  if (!served.ok()) return std::move(served).error().context(ctx::listen_on(endpoint.text()));
  ipc::Server server = std::move(served).value();
  server.lines().attach(wake);
  // The pipe of "dev" belongs to this run alone: its lock file goes with it, removed while the
  // lock is still held (before the server stops, on every way out).
  struct LockFile {
    fs::path path;
    void remove() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
      path.clear();
    }
    ~LockFile() { remove(); }
  } lock_file{ipc::lock_path(endpoint)};

  const fs::path exe = cmds::current_exe_path();
  ui::emit_line(true, "observing " + path_lossy(s.observed) + " (hooks: `" + path_lossy(exe) +
                          " hook <source> --session " + std::string(kSession) +
                          "`); Ctrl-C to stop");

  pipeline::PipelineConfig config;
  config.dir = s.work_dir;
  config.session = std::string(kSession);
  config.workspace_root = s.observed;
  config.sync = pipeline::JournalSync{64, kFlushPeriod};
  config.capture = schema::ContentLevel::Full;
  VQ_ASSIGN(pipeline::Pipeline pipeline, pipeline::Pipeline::open(std::move(config)));

  // Before the channel, so that a run ending in an error closes the channel first and then
  // waits for the tasks.
  ObserverTasks tasks;
  auto [tx, rx] = sync::make_channel<schema::Envelope>(wake);
  // The observers whose work runs on by itself: the transcript tails and the file watcher.
  for (const session::ObserverRow& row : session::observer_rows()) {
    if (row.stop != session::ObserverStop::kDegraded) continue;
    observers::ObserverHandle observer = recorder::observer_by_id(row.id);
    if (!observer) continue;
    observers::ObserverContext ctx;
    ctx.session = std::string(kSession);
    if (const schema::ObserverSpec* spec = s.manifest->observer_by_id(observer->id())) {
      ctx.observer = *spec;
    } else {
      ctx.observer.id = std::string(observer->id());
    }
    ctx.workspace = s.observed;
    ctx.home = s.home.user_home;
    ctx.session_dir = s.work_dir;
    ctx.exe = exe;
    ctx.manifest = s.manifest;
    ctx.recording_start = time::now_utc();
    tasks.spawn(std::move(observer), std::move(ctx), tx);
  }

  sync::IntervalTimer flush(kFlushPeriod);
  std::minstd_rand random(std::random_device{}());
  auto take = [&](schema::Envelope envelope) -> Result<void> {
    VQ_ASSIGN(std::vector<schema::Event> events, pipeline.ingest(std::move(envelope)));
    print_events(s.json, events);
    return ok();
  };
  // Each pass starts at a source drawn at random, so a flood on one cannot starve the others.
  constexpr std::size_t kSources = 4;
  bool stopping = false;
  while (!stopping) {
    const std::uint64_t seen = wake->epoch();
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, kSources - 1)(random);
    bool handled = false;
    for (std::size_t k = 0; k < kSources && !handled && !stopping; ++k) {
      switch ((start + k) % kSources) {
        case 0:
          if (auto line = server.lines().try_recv()) {
            handled = true;
            // Control messages and anything else that is no envelope get no answer here.
            if (auto envelope = schema::Envelope::from_json_text(*line); envelope.ok()) {
              VQ_TRY(take(std::move(envelope).value()));
            }
          }
          break;
        case 1:
          if (auto envelope = rx.try_recv()) {
            handled = true;
            VQ_TRY(take(std::move(*envelope)));
          }
          break;
        case 2:
          if (flush.poll()) {
            handled = true;
            // A failed flush is tried again on the next tick; an append that fails ends the
            // run at the next envelope.
            if (auto ticked = pipeline.tick(); ticked.ok()) print_events(s.json, *ticked);
          }
          break;
        default:
          if (stop->get()) stopping = true;
          break;
      }
    }
    if (!handled && !stopping) wake->wait_until(seen, flush.next_deadline());
  }

  // The observers see their channel close and end; the pipe stops taking lines.
  rx = sync::Receiver<schema::Envelope>();
  lock_file.remove();
  server.stop();
  VQ_TRY(pipeline.drop_pending());
  tasks.wait();
  return *pipeline.summary();
}

}  // namespace

void print_events(bool json, const std::vector<schema::Event>& events,
                  platform::Terminal& terminal) {
  for (const schema::Event& event : events) {
    if (json) {
      ui::emit_line(false, cmds::escape_terminal_controls(json::to_compact(event.to_json())),
                    terminal);
    } else {
      ui::emit_line(false, cmds::format_event_line(event), terminal);
    }
  }
}

void print_summary(const derive::SessionSummary& summary, platform::Terminal& terminal) {
  ui::emit_line(false, cmds::escape_terminal_controls(summary.to_pretty_json()), terminal);
}

Result<int> cmd_dev_observe(const session::DataHome& home, const ObserveOptions& options) {
  fs::path observed;
  if (auto cwd = nonempty(options.cwd)) {
    observed = path_from_text(*cwd);
  } else {
    std::error_code ec;
    observed = fs::current_path(ec);
    if (ec) return Error(ec.message()).context("read the current directory");
  }
  observed = session::paths::absolute_dir(observed);
  std::error_code ec;
  if (!fs::is_directory(observed, ec)) {
    return Exit::make(exit_code::kUsage, path_lossy(observed) + " is not a directory");
  }
  const bool keep = options.keep;

  const fs::path work_dir =
      home.root / "dev" / path_from_text("observe-" + session::lib::random_hex(4));
  VQ_TRY(platform::create_private_dirs(work_dir));
  VQ_ASSIGN(schema::Manifest manifest, schema::Manifest::parse_toml(kManifest));

  RunSettings settings{home, observed, work_dir, options.json,
                       std::make_shared<const schema::Manifest>(std::move(manifest))};
  VQ_ASSIGN(derive::SessionSummary summary, run(settings));

  ui::emit_line(true, "");
  print_summary(summary);
  if (keep) {
    ui::emit_line(true, "journal kept in " + path_lossy(work_dir));
  } else {
    (void)platform::remove_tree(work_dir);
  }
  return exit_code::kOk;
}

}  // namespace vq::cli::observe
