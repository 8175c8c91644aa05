#include "recorder/state.hpp"

#include "base/text/decimal.hpp"
#include "pipeline/journal_tail.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/log.hpp"
#include "recorder/status/status.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kJournalLockWait{10'000};

schema::HealthStatus health_of(session::ObserverStatus status) {
  switch (status) {
    case session::ObserverStatus::Armed:
      return schema::HealthStatus::Ok;
    case session::ObserverStatus::Degraded:
      return schema::HealthStatus::Degraded;
    case session::ObserverStatus::Failed:
      break;
  }
  return schema::HealthStatus::Failed;
}

}  // namespace

namespace state_cpp {
namespace {

// How far two reads of the clock's distance from the monotonic clock may differ and still be
// the same clock: what a clock that is kept in step drifts between two recorders.
constexpr std::chrono::seconds kClockAgrees{2};

// What the journal lost while no recorder ran: a journal cut at a line end reads as a shorter
// valid one, but the head the last recorder published in status.json tells that it held more.
// None when it holds all of that (or nothing was published).
std::optional<std::string> lost_records(const fs::path& dir, std::uint64_t head_seq) {
  const std::optional<DaemonStatus> published = read_daemon_status(dir);
  if (!published || published->head_seq <= head_seq) return std::nullopt;
  const std::uint64_t lost = published->head_seq - head_seq;
  std::string detail =
      "the journal ends at record " + std::to_string(head_seq) +
      " where the recorder had published record " + std::to_string(published->head_seq) +
      " as its head: " + std::to_string(lost) + " record(s) were lost while no recorder ran";
  log_line("journal: " + detail);
  return detail;
}

}  // namespace
}  // namespace state_cpp

Result<RecorderState> open_state(const session::DataHome& home, std::string_view session_id,
                                 Services services) {
  VQ_TRY(session::paths::check_session_id(session_id));
  const fs::path dir = session::paths::session_dir(home, session_id);
  VQ_ASSIGN(session::SessionRecord record,
            session::SessionRecord::load(session::paths::state_file(home, session_id)));
  auto manifest = std::make_shared<const schema::Manifest>(record.manifest);

  pipeline::PipelineConfig config;
  config.dir = dir;
  config.session = std::string(session_id);
  config.workspace_root = record.workspace;
  config.sync = pipeline::JournalSync{64, std::chrono::milliseconds(200)};
  config.capture = manifest->capture.content;
  config.journal_env = services.journal_env;
  config.journal_env.clock = services.steady;
  // An envelope with a delivery id came by the pipe, a spool file or the intake file, which keep
  // it until the journal holds it, or it is an observer's held in the intake file; not one an
  // observer sent that is being taken in now (a tail reads its lines again after a restart,
  // which is no copy this process can take in).
  auto observer_line = std::make_shared<std::string>();
  config.kept_on_disk = [observer_line](const schema::Envelope& envelope) {
    return observer_line->empty() || envelope.delivery_id() != *observer_line;
  };
  // A recorder that was just stopped may still be closing the journal; its successor waits for
  // it rather than fail.
  if (config.journal_env.lock_wait.count() == 0) config.journal_env.lock_wait = kJournalLockWait;
  auto opened = pipeline::Pipeline::open(std::move(config));
  if (!opened) return std::move(opened).error().context("open journal");

  auto wake = std::make_shared<sync::Signal>();
  auto [envelope_tx, envelope_rx] = sync::make_channel<schema::Envelope>(wake);
  auto [ended_tx, ended_rx] = sync::make_channel<ObserverEnded>(wake);
  auto blocking = std::make_unique<sync::BlockingPool>(2);
  blocking->attach(wake);

  std::optional<ObserverBase> base;
  if (record.workspace) {
    base = ObserverBase{
        std::string(session_id),
        *record.workspace,
        home.user_home,
        dir,
        record.exe,
        manifest,
        record.recording_started_at.value_or(services.clock->now()),
        ipc::Endpoint{session::paths::control_endpoint(home, session_id)},
        session::paths::spool_file(home, session_id),
    };
  }

  std::map<std::string, ObserverHealth> health;
  for (const session::ObserverState& o : record.observers) {
    health.insert_or_assign(o.id, ObserverHealth{health_of(o.status), o.detail});
  }
  // The open journalled what it set aside of a damaged journal; the table says the same.
  std::optional<std::string> lost;
  if (const auto& repaired = opened->journal().repaired()) {
    log_line("journal: " + *repaired);
    health.insert_or_assign("journal", ObserverHealth{schema::HealthStatus::Degraded, *repaired});
  } else {
    lost = state_cpp::lost_records(dir, opened->head().first);
  }

  IntakeLog intake(dir / kIntakeFileName, services.journal_env.files);
  RecorderState state(
      SessionPart{
          .home = home,
          .record = std::move(record),
          .session = std::string(session_id),
          .session_dir = dir,
          .manifest = std::move(manifest),
          .services = std::move(services),
          .wake = std::move(wake),
      },
      std::move(*opened));
  state.health = std::move(health);
  state.intake = std::move(intake);
  state.lost_records = std::move(lost);
  state.clock_offset_at_start = clock_offset(state.now(), state.steady().now());
  state.observer_base = std::move(base);
  state.envelope_tx = std::move(envelope_tx);
  state.envelope_rx = std::move(envelope_rx);
  state.ended_tx = std::move(ended_tx);
  state.ended_rx = std::move(ended_rx);
  state.blocking = std::move(blocking);
  state.observer_line = std::move(observer_line);
  // What the open moved out of the journal's way is in the recording, as the recorder's loss.
  if (const auto& moved = state.pipeline.journal().moved_aside()) {
    log_line("journal: " + *moved);
    record_loss(state, "recorder", *moved);
  }
  return state;
}

ObserverTask& ObserverTask::operator=(ObserverTask&& other) noexcept {
  if (this != &other) {
    let_go();
    ended = std::move(other.ended);
    started = other.started;
    thread = std::move(other.thread);
    readiness = std::move(other.readiness);
  }
  return *this;
}

void ObserverTask::let_go() {
  if (!thread.joinable()) return;
  if (ended->load()) {
    thread.join();
  } else {
    thread.detach();
  }
}

std::chrono::nanoseconds clock_offset(time::Instant wall, wait::TimePoint steady) {
  return time::diff(wall, time::Instant{}) -
         std::chrono::duration_cast<std::chrono::nanoseconds>(steady.time_since_epoch());
}

time::Instant clock_floor(const session::SessionRecord& record, const fs::path& session_dir,
                          time::Instant now, wait::TimePoint steady_now) {
  time::Instant floor = record.created_at;
  const auto raise = [&](time::Instant t) { floor = std::max(floor, t); };
  if (record.recording_started_at) raise(*record.recording_started_at);
  for (const session::PhaseChange& change : record.history) raise(change.at);
  // What status.json says counts only as far as the journal's last record: a recorder that ran on
  // a clock set forward and journalled nothing at that time would otherwise stamp the session's
  // next records with its time.
  if (auto status = read_daemon_status(session_dir); status && status->updated_at) {
    if (auto last = pipeline::read_last_record(session_dir / pipeline::Journal::kFileName)) {
      time::Instant known = std::min(*status->updated_at, last->received_at);
      // Nor further than this clock, less the monotonic time since the status was written, when
      // this clock is the one that recorder started on: then it was that recorder's clock that
      // moved (set forward while it ran), not this one (set back since).
      if (status->steady_ns && status->clock_offset_ns) {
        const std::chrono::nanoseconds written(*status->steady_ns);
        const std::chrono::nanoseconds since =
            std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now.time_since_epoch()) -
            written;
        const std::chrono::nanoseconds moved =
            clock_offset(now, steady_now) - std::chrono::nanoseconds(*status->clock_offset_ns);
        if (since.count() >= 0 && moved <= state_cpp::kClockAgrees &&
            -moved <= state_cpp::kClockAgrees) {
          known = std::min(known, time::add(now, -since));
        }
      }
      raise(known);
    }
  }
  return floor;
}

void save_record(const SessionPart& state) {
  auto saved = state.record.save(session::paths::state_file(state.home, state.session));
  if (!saved) log_line("saving state: " + with_causes(saved.error()));
}

std::uint64_t heartbeat_interval_secs(const platform::EnvLookup& env) {
  constexpr std::uint64_t kDefault = 30;
  std::optional<std::string> text = env("VANTORQUE_HEARTBEAT_SECS");
  if (!text) return kDefault;
  return decimal::parse_unsigned(*text).value_or(kDefault);
}

}  // namespace vq::recorder
