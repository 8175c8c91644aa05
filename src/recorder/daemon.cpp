#include "recorder/daemon.hpp"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "base/contexts.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "recorder/control/control.hpp"
#include "recorder/finish/finish.hpp"
#include "recorder/intake/disk.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/intake/spool.hpp"
#include "recorder/log.hpp"
#include "recorder/observers/browser.hpp"
#include "recorder/observers/observers.hpp"
#include "recorder/status/status_refresh.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;

constexpr auto kFlushPeriod = std::chrono::milliseconds(200);
constexpr auto kHousekeepingPeriod = std::chrono::seconds(1);
constexpr auto kHeartbeatEvery = std::chrono::seconds(60);

// The main loop's sources and the wait over them. A source is a member that yields its next
// event when it has one; the table below lists them all.
class Sources {
 public:
  Sources(StatusPart& state, std::shared_ptr<sync::WatchFlag> signalled,
          std::unique_lock<std::mutex>& held)
      : state_(state),
        held_(held),
        signalled_(std::move(signalled)),
        flush_(kFlushPeriod, state.steady()),
        housekeeping_(kHousekeepingPeriod, state.steady()),
        random_(std::random_device{}()) {
    if (state_.pipe) state_.pipe->lines().attach(state_.wake);
    signalled_->attach(state_.wake);
  }

  // The next event: each round starts at a source drawn at random and takes the first one
  // ready, so a flood on one source cannot starve the others; with none ready the spool drain
  // takes its next step (so a long drain never keeps senders waiting), and with nothing to do
  // at all it sleeps until a sender or the next tick wakes it.
  DaemonEvent next() {
    const wait::SteadyClock& clock = state_.steady();
    for (;;) {
      const std::uint64_t seen = state_.wake->epoch();
      const std::size_t start =
          std::uniform_int_distribution<std::size_t>(0, kTable.size() - 1)(random_);
      for (std::size_t k = 0; k < kTable.size(); ++k) {
        if (auto event = (this->*kTable[(start + k) % kTable.size()])()) {
          return std::move(*event);
        }
      }
      if (drain_ready(state_)) return DaemonEvent{DaemonEvent::DrainStep{}};
      // Asleep, the loop lets the pipe's thread take lines in itself (take_line_at_once).
      held_.unlock();
      clock.wait_until(sync::earliest({flush_.next_deadline(), housekeeping_.next_deadline()}),
                       state_.wake.get(), seen);
      held_.lock();
    }
  }

 private:
  std::optional<DaemonEvent> pipe_line() {
    if (!state_.pipe) return std::nullopt;
    auto& lines = state_.pipe->lines();
    if (auto line = lines.try_take()) return DaemonEvent{DaemonEvent::Line{std::move(*line)}};
    if (lines.is_closed()) return DaemonEvent{DaemonEvent::Line{std::nullopt}};
    return std::nullopt;
  }
  std::optional<DaemonEvent> observer_envelope() {
    if (auto env = state_.envelope_rx.try_recv()) {
      return DaemonEvent{DaemonEvent::ObserverEnvelope{std::move(*env)}};
    }
    return std::nullopt;
  }
  std::optional<DaemonEvent> observer_end() {
    if (auto ended = state_.ended_rx.try_recv()) {
      return DaemonEvent{DaemonEvent::ObserverEnd{std::move(*ended)}};
    }
    return std::nullopt;
  }
  std::optional<DaemonEvent> stop_request() {
    if (auto reason = state_.stop_requests.try_recv()) {
      return DaemonEvent{DaemonEvent::StopRequested{std::move(*reason)}};
    }
    return std::nullopt;
  }
  std::optional<DaemonEvent> flush_tick() {
    if (flush_.poll()) return DaemonEvent{DaemonEvent::FlushTick{}};
    return std::nullopt;
  }
  std::optional<DaemonEvent> housekeeping_tick() {
    if (housekeeping_.poll()) {
      return DaemonEvent{DaemonEvent::HousekeepingTick{}};
    }
    return std::nullopt;
  }
  std::optional<DaemonEvent> stop_signal() {
    if (signalled_->get()) return DaemonEvent{DaemonEvent::Signal{}};
    return std::nullopt;
  }

  // Every source the loop serves; a new one is a member above and an entry here.
  static constexpr std::array kTable = {
      &Sources::pipe_line,    &Sources::observer_envelope, &Sources::observer_end,
      &Sources::stop_request, &Sources::flush_tick,        &Sources::housekeeping_tick,
      &Sources::stop_signal,
  };

  StatusPart& state_;
  std::unique_lock<std::mutex>& held_;
  std::shared_ptr<sync::WatchFlag> signalled_;
  sync::IntervalTimer flush_;
  sync::IntervalTimer housekeeping_;
  std::minstd_rand random_;
};

ControlResult answer(const std::string& id, bool ok, std::string message) {
  return ControlResult{id, ok, std::move(message), std::nullopt, nullptr};
}

// A request meant for another session that shares this pipe: it is never acted on. The refusal
// goes into the other session's reply folder, where its requester is waiting, so it does not
// wait for its time-out.
void refuse_foreign(const SessionPart& state, const ControlMsg& msg) {
  log_line("ignoring a control request for session " +
           session::paths::sanitize_name(msg.session.substr(0, 64)));
  if (!session::paths::is_session_id(msg.session)) return;
  const fs::path other = session::paths::session_dir(state.home, msg.session);
  std::error_code ec;
  if (!fs::is_regular_file(other / "state.json", ec)) return;
  control::write_reply(other, answer(msg.id, false,
                                     "the recorder on this pipe records session " + state.session +
                                         ", not " + msg.session));
}

std::optional<EndRequest> handle_control(RecorderState& state, const ControlMsg& msg) {
  if (msg.session != state.session) {
    refuse_foreign(state, msg);
    return std::nullopt;
  }
  switch (msg.op.kind) {
    case ControlOp::Kind::Submit:
      return EndRequest{"submitted", true, msg.id};
    case ControlOp::Kind::Abort:
      return EndRequest{"aborted", msg.op.upload, msg.id};
    case ControlOp::Kind::Browser: {
      auto opened = open_browser(state, msg.op.url);
      if (opened) {
        await_browser_launch(state, msg.id, std::move(*opened));
      } else {
        control::write_reply(state.session_dir, answer(msg.id, false, with_causes(opened.error())));
      }
      return std::nullopt;
    }
    case ControlOp::Kind::Ping:
      refresh_status(state);
      control::write_reply(
          state.session_dir,
          ControlResult{
              msg.id, true, "recording", std::nullopt,
              control::ping_data(static_cast<std::uint32_t>(platform::current_process_id()))});
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<EndRequest> handle_line(RecorderState& state, const ipc::Line& line) {
  if (auto msg = take_and_answer(state, line)) return handle_control(state, *msg);
  return std::nullopt;
}

void report_readiness(ObserverPart& state) {
  for (auto& [id, task] : state.observer_tasks) {
    if (!task.readiness || task.readiness->reported || !task.readiness->done.load()) continue;
    task.readiness->reported = true;
    std::optional<std::string> problem;
    {
      std::lock_guard hold(task.readiness->mu);
      problem = task.readiness->problem;
    }
    if (problem) health_event(state, id, schema::HealthStatus::Degraded, std::move(problem));
  }
}

void append_heartbeat(IntakePart& state) {
  auto [seq, hash] = state.pipeline.head();
  json::Value data = json::Value::object();
  data["chain_head"] = hash;
  data["last_seq"] = seq;
  ingest(state, system_envelope("session.heartbeat", std::move(data), state.now()));
}

// How the loop ended: with a session to finish, with success (the signal) or with an error.
using LoopEnd = std::variant<EndRequest, Result<void>>;

LoopEnd run_loop(RecorderState& state, std::shared_ptr<sync::WatchFlag> signalled,
                 std::unique_lock<std::mutex>& held) {
  Sources sources(state, std::move(signalled), held);
  wait::TimePoint last_heartbeat = state.steady().now();
  for (;;) {
    DaemonEvent event = sources.next();
    if (auto* line = std::get_if<DaemonEvent::Line>(&event.value)) {
      if (!line->line) return Result<void>(Error("listener stopped"));
      if (auto end = handle_line(state, *line->line)) return std::move(*end);
      if (state.canary_unwritten) refresh_status(state, StatusWrite::InBackground);
    } else if (auto* env = std::get_if<DaemonEvent::ObserverEnvelope>(&event.value)) {
      browser_envelope_seen(state, env->envelope);
      if (!take_health_notice(state, env->envelope)) {
        take_observer_envelope(state, std::move(env->envelope));
      }
    } else if (auto* ended = std::get_if<DaemonEvent::ObserverEnd>(&event.value)) {
      observer_ended(state, std::move(ended->ended));
    } else if (auto* stop = std::get_if<DaemonEvent::StopRequested>(&event.value)) {
      log_line("server asked to stop: " + stop->reason);
      return EndRequest{stop->reason, true, std::nullopt};
    } else if (std::holds_alternative<DaemonEvent::FlushTick>(event.value)) {
      if (auto ticked = state.pipeline.tick(); !ticked) {
        log_line("journal sync failed: " + with_causes(ticked.error()));
        note_write_failure(state, ticked.error());
      }
      acknowledge_journalled(state);
      take_journal_reports(state);
      // The start's self-test waits for these in status.json.
      report_readiness(state);
      if (grant_synthetic_canaries(state)) refresh_status(state, StatusWrite::InBackground);
    } else if (std::holds_alternative<DaemonEvent::DrainStep>(event.value)) {
      drain_step(state);
    } else if (std::holds_alternative<DaemonEvent::HousekeepingTick>(event.value)) {
      request_drain(state);
      settle_intake_file(state);
      if (state.steady().now() - last_heartbeat >= kHeartbeatEvery) {
        last_heartbeat = state.steady().now();
        append_heartbeat(state);
      }
      refresh_status(state, StatusWrite::InBackground);
      browser_wait_tick(state);
      // What a burst of long lines took goes back to the system once they are handled.
      platform::release_free_memory();
      if (auto left = state.record.remaining_secs(state.now()); left && *left <= 0) {
        log_line("time limit reached");
        return EndRequest{"time_limit", true, std::nullopt};
      }
    } else {
      log_line("stopping on signal; the session keeps recording when restarted");
      take_in_flight(state);
      (void)state.pipeline.sync();
      settle_intake_file(state);
      refresh_status(state);
      return Result<void>();
    }
  }
}

// A pipe line taken on the pipe's own thread while the main loop sleeps, so that its sender's
// answer does not wait for the loop to wake: the loop's lock is free exactly then, and the queue
// is empty, so every line before it has been handled. Control requests are left to the loop,
// which acts on them.
bool take_line_at_once(StatusPart& state, std::mutex& loop, ipc::Line& line) {
  std::unique_lock held(loop, std::try_to_lock);
  if (!held.owns_lock() || control::has_marker(line.text)) return false;
  try {
    (void)take_and_answer(state, line);
    if (state.canary_unwritten) refresh_status(state, StatusWrite::InBackground);
  } catch (const std::exception& e) {
    // Whatever became of it, its sender keeps it; its delivery id keeps it journalled once.
    log_line(std::string("taking a pipe line failed: ") + e.what());
    if (state.pipe) state.pipe->lines().answer(line, false);
  }
  return true;
}

}  // namespace

namespace daemon_cpp {
namespace {

// A session that has ended is not recorded again.
Result<void> refuse_ended(const session::SessionRecord& record, std::string_view session_id) {
  if (record.phase == session::SessionPhase::Uploaded ||
      record.phase == session::SessionPhase::Cleaned ||
      record.phase == session::SessionPhase::Aborted) {
    return Error("session " + std::string(session_id) + " has ended (" +
                 std::string(session::name(record.phase)) + ")");
  }
  return ok();
}

}  // namespace
}  // namespace daemon_cpp

namespace {

// The health entry that tells of a recorder its pid file does not name.
constexpr std::string_view kPidFileHealth = "recorder";

// What is wrong when the pid file could not be written (logged at once): `cleanup` and
// `start <id>` find the recorder by that file, so they cannot see this one while it runs.
std::optional<std::string> write_pid_file(const fs::path& session_dir) {
  const int pid = platform::current_process_id();
  std::string text = std::to_string(pid);
  // The start time tells this process from a later one that the system gives the id to.
  if (auto start = platform::process_start_time(pid)) text += " " + std::to_string(*start);
  auto written = platform::write_atomic(session_dir / kPidFileName, text);
  if (written) return std::nullopt;
  std::string problem = "could not write " + std::string(kPidFileName) + " (" +
                        with_causes(written.error()) +
                        "): `vantorque cleanup` and `vantorque start` cannot find this recorder";
  log_line(problem);
  return problem;
}

}  // namespace

Result<void> daemon_main(const session::DataHome& home, std::string_view session_id,
                         Services services) {
  VQ_TRY(session::paths::check_session_id(session_id));
  // The recorder runs for hours: the buffers of long lines must not stay resident after them.
  platform::return_large_blocks_on_free();
  // From here on Ctrl-C and SIGTERM reach the loop as an event instead of ending the process,
  // so a stop during start-up still ends cleanly at the loop's first wait.
  auto signalled = std::make_shared<sync::WatchFlag>(false);
  auto watcher = platform::StopSignals::watch([signalled] { signalled->set(true); });
  (void)watcher;  // without handlers the signals end the process as they always do

  VQ_ASSIGN(session::SessionRecord record,
            session::SessionRecord::load(session::paths::state_file(home, session_id)));
  VQ_TRY(daemon_cpp::refuse_ended(record, session_id));

  // The journal is opened before the pipe is served: `start` takes an answering pipe for a
  // running recorder, so one that cannot open its journal (another writer holds it) must end
  // without ever having answered. The journal's writer lock also keeps a second recorder of the
  // session from getting this far.
  // Whoever holds it works on the state: the main loop, but for its waits, when the pipe's
  // thread may take a line in. Both outlive the state, whose pipe server is stopped with it.
  std::mutex loop;
  std::unique_lock<std::mutex> held(loop);
  const time::FloorClock clock(*services.clock,
                               clock_floor(record, session::paths::session_dir(home, session_id),
                                           services.clock->now(), services.steady->now()));
  services.clock = &clock;
  VQ_ASSIGN(RecorderState state, open_state(home, session_id, std::move(services)));
  // A finish in another process (`submit` after a crash) may have ended the session while this
  // one waited for the journal: the phase is asked again now that no one else writes it.
  {
    VQ_ASSIGN(session::SessionRecord now,
              session::SessionRecord::load(session::paths::state_file(home, session_id)));
    VQ_TRY(daemon_cpp::refuse_ended(now, session_id));
  }

  auto chosen = session::paths::serving_endpoint(home, session_id);
  if (!chosen) {
    return std::move(chosen).error().context(
        ctx::listen_on(session::paths::control_endpoint(home, session_id)));
  }
  const ipc::Endpoint endpoint{std::move(*chosen)};
  // Every line is answered once the recorder has it where a restart reads it.
  ipc::Limits limits;
  limits.consumer_answers = true;
  limits.take_at_once = [&state, &loop](ipc::Line& line) {
    return take_line_at_once(state, loop, line);
  };
  auto served = ipc::serve(endpoint, limits);
  if (!served) return std::move(served).error().context(ctx::listen_on(endpoint.text()));

  const fs::path session_dir = session::paths::session_dir(home, session_id);
  const std::optional<std::string> pid_problem = write_pid_file(session_dir);
  log_line("recording " + std::string(session_id) + " on " + endpoint.text());
  state.pipe = std::move(*served);
  if (!state.record.recording_started_at) {
    state.record.recording_started_at = state.now();
    if (state.observer_base) state.observer_base->recording_start = state.now();
    save_record(state);
  }
  emit_start_events(state);
  // After the start events, which open the journal.
  if (pid_problem) health_event(state, kPidFileHealth, schema::HealthStatus::Degraded, pid_problem);
  // What an earlier recorder held undecided comes first; the spool is drained by the main loop,
  // between the lines it answers.
  take_in_intake_file(state);
  if (auto started = start_uploader(state); !started) {
    log_line("uploader not started: " + with_causes(started.error()));
  }
  start_observers(state);
  refresh_status(state);

  LoopEnd end = run_loop(state, signalled, held);
  // A `browser` request still waiting is answered before the session ends.
  browser_wait_tick(state, true);
  Result<void> result;
  if (auto* request = std::get_if<EndRequest>(&end)) {
    ControlResult outcome = finish(state, request->reason, request->upload);
    for (const std::string& id : state.late_finish_requests) {
      ControlResult late = late_answer(state.session, outcome, state.record);
      late.id = id;
      control::write_reply(state.session_dir, late);
    }
    if (request->reply_id) {
      outcome.id = *request->reply_id;
      control::write_reply(state.session_dir, outcome);
    } else {
      // No `submit` waits for this answer to count what came after the finish's last drain.
      note_late_lines(state.home, state.session, outcome);
      log_line(outcome.message);
    }
  } else {
    result = std::move(std::get<Result<void>>(end));
  }

  // Their snapshots write into the session folder: the recorder ends after them.
  if (!stop_observers(state, state.steady().after(kSnapshotPatience))) {
    log_line("an observer task was still at work after " + snapshot_patience_text() +
             "; the recorder ends without it");
  }
  state.pipe.reset();
  drop_socket_folder(state);
  // Envelopes that a failing journal never took go where the next recorder (or `submit`) looks.
  spool_unjournalled(state);
  std::error_code ec;
  fs::remove(session_dir / kPidFileName, ec);
  return result;
}

Result<void> run_daemon(const session::DataHome& home, std::string_view session_id) {
  return daemon_main(home, session_id);
}

}  // namespace vq::recorder
