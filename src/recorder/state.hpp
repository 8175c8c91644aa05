// The running recorder's state: one value that the main loop owns and hands to every recorder
// step (intake, spool drain, status, control operations, the finish). It has one user at a time.
// Observer tasks, blocking work and the uploader task reach it only through its channels and the
// shared values it hands them (`shared_health`, the uploader's status). The pipe's reader thread
// is the one exception: while the loop sleeps it takes a line in itself (take_line_at_once in
// recorder/daemon.cpp), working on the state directly, but only while it holds the loop's lock,
// which the loop lets go of only for its wait. What that path may reach is PipeThreadView below,
// and whatever it may call is marked "Pipe thread:" where it is declared; a step without the mark
// runs on the loop's thread alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/sync/sync.hpp"
#include "base/time.hpp"
#include "ipc/transport.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/files.hpp"
#include "recorder/services.hpp"
#include "recorder/status_writer.hpp"
#include "recorder/uploader_task.hpp"
#include "schema/envelope.hpp"
#include "schema/events/enums.hpp"
#include "schema/manifest/manifest.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"

namespace vq::recorder {

// The health last recorded for one observer (or for "journal" and "spool").
struct ObserverHealth {
  schema::HealthStatus status = schema::HealthStatus::Ok;
  std::optional<std::string> detail;

  friend bool operator==(const ObserverHealth&, const ObserverHealth&) = default;
};

// An observer task's end: its id and, when it failed, the error with its causes.
struct ObserverEnded {
  std::string id;
  std::optional<std::string> error;
};

// How long a stopping recorder waits for its snapshots and observer tasks to end, since nothing
// bounds a snapshot's git: far longer than any snapshot takes, well within the ten minutes a
// command waits for the finish's answer.
inline constexpr std::chrono::minutes kSnapshotPatience{5};
// The patience as the messages say it ("5 min").
inline std::string snapshot_patience_text() {
  return std::to_string(kSnapshotPatience.count()) + " min";
}

// What work on the blocking pool tells of an observer's start (the workspace's first snapshot):
// when it is done, and what degrades the observer, if anything. The observer's synthetic canary
// waits for it, so the start's self-test sees the degradation.
struct ObserverReadiness {
  std::atomic<bool> done{false};
  std::mutex mu;
  std::optional<std::string> problem;  // under `mu`
  bool reported = false;               // the loop's own: what was found is in its health
};

// One started observer task and its thread, which is joined once the task has ended. One that is
// let go still at work is left to end by itself (detached): nothing waits on it without a bound.
struct ObserverTask {
  ObserverTask() = default;
  ObserverTask(ObserverTask&&) noexcept = default;
  ObserverTask& operator=(ObserverTask&& other) noexcept;
  ~ObserverTask() { let_go(); }

  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point started;
  std::thread thread;
  // None: ready as soon as it runs.
  std::shared_ptr<ObserverReadiness> readiness;

  bool running() const { return !ended->load(); }
  // Whether its start is done and the loop has taken in what it found.
  bool ready() const { return !readiness || readiness->reported; }
  // Joins the thread when its task has ended, else detaches it.
  void let_go();
};

// The values every observer context of the session shares; present when the record names a
// workspace.
struct ObserverBase {
  std::string session;
  std::filesystem::path workspace;
  std::filesystem::path home;  // the user's home, not the data home
  std::filesystem::path session_dir;
  std::filesystem::path exe;
  std::shared_ptr<const schema::Manifest> manifest;
  time::Instant recording_start;
  ipc::Endpoint endpoint;
  std::filesystem::path spool_file;
};

// The file name of the recorder's intake file in the session directory.
inline constexpr std::string_view kIntakeFileName = "intake.ndjson";

// The recorder's own intake file, `intake.ndjson` in the session directory: a pipe line is
// written here before its sender is told it is delivered, when it is answered ahead of the
// pipeline (take_pipe_line) and when the scope holds it until a later envelope decides it, so
// that a recorder that dies before the journal has it loses none of them. The next recorder of
// the session takes the file in before anything else, journalling each delivery once. Once
// nothing waits for the journal, the file is rewritten to the lines the scope still holds.
class IntakeLog {
 public:
  IntakeLog() = default;
  IntakeLog(std::filesystem::path path, platform::FileOps* files);

  const std::filesystem::path& path() const { return path_; }
  // Appends one line and a line feed.
  Result<void> append(std::string_view line);
  // Whether the file may differ from the `held` lines the scope holds now.
  bool stale(std::size_t held) const { return dirty_ || held != lines_; }
  // Replaces the file with `lines`, followed by the unreadable lines kept back (deletes it when
  // there are neither).
  Result<void> rewrite(const std::vector<std::string>& lines);
  // The lines of the file as they are on disk, each with its line feed when it has one (a last
  // line may lack it), in file order; none when there is no file.
  Result<std::vector<std::string>> read();
  // Appends lines that could not be read to `intake.damaged` beside the file and flushes it to
  // disk. The same bytes already at its end are not appended again: a recorder that stopped
  // before the intake file lost them sets them aside a second time.
  // On failure nothing of `bytes` is left in `intake.damaged`.
  Result<void> set_aside(std::string_view bytes);
  // Unreadable lines (`lines` of them) that could not be set aside, as they were in the file:
  // every rewrite keeps them, so the finish or the next recorder that takes the file in tries
  // again.
  void keep_back(std::string bytes, std::uint64_t lines) {
    kept_back_ = std::move(bytes);
    kept_back_lines_ = lines;
  }
  const std::string& kept_back() const { return kept_back_; }
  std::uint64_t kept_back_lines() const { return kept_back_lines_; }
  // Whether this process has taken the file in yet.
  bool replayed = false;

 private:
  platform::FileOps& files() const;

  std::filesystem::path path_;
  platform::FileOps* files_ = nullptr;
  platform::File file_;    // open for appending once a line was appended
  std::size_t lines_ = 0;  // lines in the file as far as this process knows
  bool dirty_ = false;     // appended to since the last rewrite
  bool torn_ = false;      // the last append may have left a line without its line feed
  std::string kept_back_;  // written after the held lines; the last may lack its line feed
  std::uint64_t kept_back_lines_ = 0;
};

// Where the spool drain stands: the draining file it is taking in (read a piece at a time, so a
// file of any size is taken in with bounded memory), how far it got and what its progress file
// records, and the tally of what it took.
struct SpoolDrainState {
  std::filesystem::path file;  // empty: none is being taken in
  platform::File handle;       // open on `file`, read up to the end of `window`
  std::string window;          // bytes read and not yet taken in, from `offset` on
  std::uint64_t offset = 0;    // file offset of the next line to take in
  bool read_to_end = false;    // `window` holds all of the file after `offset`
  std::size_t unmarked = 0;    // lines taken in since the progress file was written
  std::chrono::steady_clock::time_point marked_at;
  bool scan_due = true;                             // look for spool files at the next step
  std::vector<std::filesystem::path> busy;          // locked by a writer in this round
  std::vector<std::filesystem::path> left_locked;   // what the last round found locked
  std::chrono::steady_clock::time_point resume_at;  // after a failed journal flush
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::optional<std::string> first_rejection;
};

// Writes lost for want of room on the disk, until they are reported (recorder/disk.hpp): the span
// in which the recorder's own journal writes found no room, and the senders' marks whose record
// waits for the journal to take it.
struct DiskLoss {
  std::optional<time::Instant> from;
  std::optional<time::Instant> to;
  std::uint64_t given_up_before = 0;  // the pipeline's give-ups when the span began
  std::optional<std::chrono::steady_clock::time_point> marked_at;  // the span's last mark
  std::vector<std::filesystem::path> reported;
};

struct RecorderState {
  session::DataHome home;
  session::SessionRecord record;
  std::string session;  // the id the recorder was opened for
  std::filesystem::path session_dir;
  pipeline::Pipeline pipeline;
  std::shared_ptr<const schema::Manifest> manifest;
  std::optional<ObserverBase> observer_base;

  // Everything that sends into the main loop also notifies this signal, so the loop can wait
  // on all its sources at once.
  std::shared_ptr<sync::Signal> wake;
  sync::Sender<schema::Envelope> envelope_tx;
  sync::Receiver<schema::Envelope> envelope_rx;
  sync::Sender<ObserverEnded> ended_tx;
  sync::Receiver<ObserverEnded> ended_rx;
  std::map<std::string, ObserverTask> observer_tasks;
  // Tasks no longer in the table (stopped, or replaced by a later one of their id), so a stopping
  // recorder can wait for them.
  std::vector<ObserverTask> retired_tasks;

  std::map<std::string, ObserverHealth> health;   // by observer name
  std::map<std::string, time::Instant> canaries;  // by source name
  // A canary arrived since status.json was last written: the start's self-test waits for it
  // there, so the loop writes the file at once instead of on its next second.
  bool canary_unwritten = false;
  std::shared_ptr<SharedHealth> shared_health = std::make_shared<SharedHealth>();
  bool stopping = false;  // the finish has begun
  // The ids of `submit` and `abort` requests that came in while the finish ran: each gets the
  // finish's outcome once it is known.
  std::vector<std::string> late_finish_requests;

  // A `browser` request waiting to hear how the launch went: its id, the answer when it goes
  // well, and when that answer is given anyway.
  struct PendingBrowser {
    std::string id;
    std::string message;
    std::chrono::steady_clock::time_point deadline;
  };
  std::optional<PendingBrowser> pending_browser;

  // The running uploader task of an online session, the session key it signs with (shared with
  // the finish) and the backend's stop requests it passes on.
  std::optional<UploaderHandle> uploader;
  std::shared_ptr<const pipeline::SessionKey> key;
  sync::Receiver<std::string> stop_requests;

  // The session's pipe while the daemon serves it; the foreground finish has none.
  std::optional<ipc::Server> pipe;
  // Pipe lines that the scope holds, kept on disk until they are decided (recorder/intake.hpp).
  IntakeLog intake;
  // The spool drain's progress (recorder/spool.hpp).
  SpoolDrainState drain;
  DiskLoss disk;

  Services services;
  // Blocking work (snapshots) runs here so the loop's thread only waits for it; the end of each
  // piece notifies `wake`.
  std::unique_ptr<sync::BlockingPool> blocking = std::make_unique<sync::BlockingPool>(2);

  // Writes status.json behind the main loop; what still waits is written when the state goes.
  std::unique_ptr<StatusWriter> status_writer = std::make_unique<StatusWriter>();

  time::Instant now() const { return services.clock->now(); }
  const wait::SteadyClock& steady() const { return *services.steady; }
  // The file operations of the journal, the intake file and the spool drain.
  platform::FileOps& files() const {
    return services.journal_env.files ? *services.journal_env.files : platform::real_file_ops();
  }
};

// The narrower views of the state that steps take, so that a step's signature says what it may
// reach. Each is built from the state where the step is called (implicitly, from a
// `RecorderState&`) and holds references only: building one costs nothing per line. The views
// that several modules' steps take are here; one that only a module's own steps take is declared
// beside them. Only the main loop (recorder/daemon.cpp) and the finish's run of its phases
// (recorder/finish.cpp) take the whole state, to build their steps' views.

// The recorder's clocks, which every view reads through its services; a step that calls one of
// the services (the rollback, a backend call, the push) reaches it there too.
struct ClockView {
  const Services& services;

  time::Instant now() const { return services.clock->now(); }
  const wait::SteadyClock& steady() const { return *services.steady; }
};

// What taking an envelope or a pipe line in may reach, on the loop's thread or the pipe's: the
// pipeline, the health, canary and disk-loss bookkeeping, the intake file and the clocks.
struct IntakeView : ClockView {
  IntakeView(RecorderState& state);  // NOLINT(google-explicit-constructor): a view of it

  const session::DataHome& home;
  const std::string& session;
  pipeline::Pipeline& pipeline;
  std::map<std::string, ObserverHealth>& health;
  std::map<std::string, time::Instant>& canaries;
  bool& canary_unwritten;
  IntakeLog& intake;
  DiskLoss& disk;
};

// A line off the session's pipe: the intake and the pipe that answers its sender.
struct PipeLineView : IntakeView {
  PipeLineView(RecorderState& state);  // NOLINT(google-explicit-constructor): a view of it

  std::optional<ipc::Server>& pipe;
};

// What the spool drain may reach: the intake it feeds, its own progress and the file operations
// it reads and removes the spool's files with.
struct SpoolDrainView : IntakeView {
  SpoolDrainView(RecorderState& state);  // NOLINT(google-explicit-constructor): a view of it

  SpoolDrainState& drain;
  platform::FileOps& file_ops;

  platform::FileOps& files() const { return file_ops; }
};

// What a status refresh may reach: it reads the session, its pipeline, health, tasks and
// uploader, gives tasks their synthetic canaries, and hands the record to the status writer and
// the health list to the heartbeat.
struct StatusView : ClockView {
  StatusView(RecorderState& state);  // NOLINT(google-explicit-constructor): a view of it

  const std::string& session;
  const std::filesystem::path& session_dir;
  const session::SessionRecord& record;
  const pipeline::Pipeline& pipeline;
  const std::map<std::string, ObserverHealth>& health;
  const std::map<std::string, ObserverTask>& observer_tasks;
  const std::optional<UploaderHandle>& uploader;
  const bool& stopping;
  std::map<std::string, time::Instant>& canaries;
  bool& canary_unwritten;
  SharedHealth& shared_health;
  StatusWriter& status_writer;
};

// All that the pipe's thread may reach while it holds the loop's lock: the line's intake and the
// status refresh a canary asks for.
struct PipeThreadView {
  PipeThreadView(RecorderState& state) : line(state), status(state) {}  // NOLINT: a view of it

  PipeLineView line;
  StatusView status;
};

// Which session this is and where its files are, with the services that work on them: what
// taking the session's installed changes off may reach.
struct SessionView : ClockView {
  SessionView(RecorderState& state);  // NOLINT(google-explicit-constructor): a view of it

  const session::DataHome& home;
  const std::string& session;
  const std::filesystem::path& session_dir;
};

// The session's record beside where it is kept: what a step that fills the record in, moves its
// phase or saves it may reach.
struct RecordView : SessionView {
  RecordView(RecorderState& state);  // NOLINT(google-explicit-constructor): a view of it

  session::SessionRecord& record;
};

// What an observer's context and the shadow repository's target are made of: the values every
// observer of the session shares and the manifest.
struct ObserverBaseView {
  ObserverBaseView(const RecorderState& state);  // NOLINT(google-explicit-constructor): a view

  const std::string& session;
  const std::filesystem::path& session_dir;
  const std::optional<ObserverBase>& base;
  const schema::Manifest& manifest;
};

// What the uploader's steps may reach: starting its task and taking it over for the final
// delivery read the session's record, journal and health, and keep the task, the session key
// and the channel of the backend's stop requests.
struct UploaderView : ClockView {
  UploaderView(RecorderState& state);  // NOLINT(google-explicit-constructor): a view of it

  const std::string& session;
  const std::filesystem::path& session_dir;
  const session::SessionRecord& record;
  const pipeline::Journal& journal;
  const std::map<std::string, ObserverHealth>& health;
  const std::shared_ptr<sync::Signal>& wake;
  const std::shared_ptr<SharedHealth>& shared_health;
  std::optional<UploaderHandle>& uploader;
  std::shared_ptr<const pipeline::SessionKey>& key;
  sync::Receiver<std::string>& stop_requests;
};

inline IntakeView::IntakeView(RecorderState& state)
    : ClockView{state.services},
      home(state.home),
      session(state.session),
      pipeline(state.pipeline),
      health(state.health),
      canaries(state.canaries),
      canary_unwritten(state.canary_unwritten),
      intake(state.intake),
      disk(state.disk) {}

inline PipeLineView::PipeLineView(RecorderState& state) : IntakeView(state), pipe(state.pipe) {}

inline SpoolDrainView::SpoolDrainView(RecorderState& state)
    : IntakeView(state), drain(state.drain), file_ops(state.files()) {}

inline StatusView::StatusView(RecorderState& state)
    : ClockView{state.services},
      session(state.session),
      session_dir(state.session_dir),
      record(state.record),
      pipeline(state.pipeline),
      health(state.health),
      observer_tasks(state.observer_tasks),
      uploader(state.uploader),
      stopping(state.stopping),
      canaries(state.canaries),
      canary_unwritten(state.canary_unwritten),
      shared_health(*state.shared_health),
      status_writer(*state.status_writer) {}

inline SessionView::SessionView(RecorderState& state)
    : ClockView{state.services},
      home(state.home),
      session(state.session),
      session_dir(state.session_dir) {}

inline RecordView::RecordView(RecorderState& state) : SessionView(state), record(state.record) {}

inline ObserverBaseView::ObserverBaseView(const RecorderState& state)
    : session(state.session),
      session_dir(state.session_dir),
      base(state.observer_base),
      manifest(*state.manifest) {}

inline UploaderView::UploaderView(RecorderState& state)
    : ClockView{state.services},
      session(state.session),
      session_dir(state.session_dir),
      record(state.record),
      journal(state.pipeline.journal()),
      health(state.health),
      wake(state.wake),
      shared_health(state.shared_health),
      uploader(state.uploader),
      key(state.key),
      stop_requests(state.stop_requests) {}

// Loads state.json of the session again, opens its pipeline (journal flushed at 64 records or
// 200 ms; a recorder that still holds the journal is waited for up to 10 s; "open journal"
// around a failure), seeds the health table from the record's observers
// (armed as ok) and creates the channels. Starts nothing.
Result<RecorderState> open_state(const session::DataHome& home, std::string_view session_id,
                                 Services services = Services::real());

// The latest time the session's earlier runs are known to have seen: its recording start, its
// phase moves and the last status.json a recorder wrote. A recorder's clock never reads earlier
// (time::FloorClock), so a computer clock set back cannot make the session end before it began.
time::Instant clock_floor(const session::SessionRecord& record,
                          const std::filesystem::path& session_dir);

// Writes the record back to state.json; a failure is only logged ("saving state: {error}").
void save_record(RecordView state);

// Starts the uploader task when the session is online (an API base and a credential, not
// offline); without those it does nothing. The error of loading the session key or of building
// the uploader.
Result<void> start_uploader(UploaderView state);

// VANTORQUE_HEARTBEAT_SECS as an unsigned decimal with an optional "+": 30 when unset, empty,
// signed with "-", holding any other character or past 64 bits; "0" gives 0.
std::uint64_t heartbeat_interval_secs(const platform::EnvLookup& env = platform::process_env());

}  // namespace vq::recorder
