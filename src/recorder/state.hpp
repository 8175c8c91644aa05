// The running recorder's state: one value that the main loop owns and hands to every recorder
// step (intake, spool drain, status, control operations, the finish). It has one user at a time.
// Observer tasks, blocking work and the uploader task reach it only through its channels and the
// shared values it hands them (`shared_health`, the uploader's status). The pipe's reader thread
// is the one exception: while the loop sleeps it takes a line in itself (take_line_at_once in
// recorder/daemon.cpp), working on the state directly, but only while it holds the loop's lock,
// which the loop lets go of only for its wait. That path takes the StatusPart below (a line's
// intake and the status refresh a canary asks for), and whatever it may call is marked "Pipe
// thread:" where it is declared; a step without the mark runs on the loop's thread alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/sync/sync.hpp"
#include "base/text/lines.hpp"
#include "base/time.hpp"
#include "ipc/transport.hpp"
#include "observers/journal_acks.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/set_aside.hpp"
#include "platform/files.hpp"
#include "recorder/services.hpp"
#include "recorder/status/status_writer.hpp"
#include "recorder/upload/uploader_task.hpp"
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
// The longest intake line read: an envelope from the pipe or the spool (ipc::kMaxLine), written
// again with its session and delivery id filled in.
inline constexpr std::size_t kMaxIntakeLine = ipc::kMaxLine + (std::size_t{1} << 20);

class IntakeLog {
 public:
  IntakeLog() = default;
  IntakeLog(std::filesystem::path path, platform::FileOps* files);

  const std::filesystem::path& path() const { return path_; }
  // Appends one line and a line feed.
  Result<void> append(std::string_view line);
  // Whether the file may differ from the `held` lines the scope holds now.
  bool stale(std::size_t held) const { return dirty_ || held != lines_; }
  // Replaces the file with the lines of `envelopes`, each written as it comes, followed by the
  // unreadable lines kept back (deletes it when there are neither). Refused while the file holds
  // lines that a read could not reach (holds_unread): the file stays as it is.
  Result<void> rewrite(const std::vector<const schema::Envelope*>& envelopes);
  // Hands each line of the file to `each` in file order, as it is read (one longer than
  // kMaxIntakeLine as too long, without its bytes), so the file costs one line's memory; nothing
  // when there is no file. A read that fails partway leaves the file holding lines this process
  // never saw: it is only appended to from then on.
  Result<void> read(const std::function<void(const lines::Line&)>& each);
  bool holds_unread() const { return unread_; }
  // Lines that could not be read move to `intake.damaged` beside the file in steps that leave
  // each there once, whatever stops the recorder (pipeline::PendingAside). This first one notes
  // them in `intake.damaged.pending` with the delivery id of the record of their loss, adds them
  // to `intake.damaged` and flushes both. The caller then rewrites the intake file without them
  // and with that record, which a next recorder takes in like any line (journalled once, by its
  // id), and calls end_set_aside. On failure nothing of them is left in `intake.damaged`, and no
  // note.
  Result<void> stage_set_aside(std::string_view bytes, std::string_view record_id);
  // The rewrite failed: `intake.damaged` goes back to its noted length, the note goes.
  void undo_set_aside();
  // The intake file no longer holds them: the note goes.
  Result<void> end_set_aside();
  // What a recorder which stopped between those steps left, read at the take-in; its tag is the
  // record's delivery id.
  using StagedSetAside = pipeline::PendingAside::Note;
  std::optional<StagedSetAside> staged_set_aside();
  // Moves out of the way what stands where that note is kept when it is no regular file (a
  // folder, a link, a FIFO): it holds no lines and would stop every move. What was done, or none.
  Result<std::optional<std::string>> clear_staging();
  // Settles that: when its record is in the intake file or the journal (`moved`), the lines are
  // in `intake.damaged` once and only the note goes; otherwise the intake file still holds them
  // and `intake.damaged` goes back to the noted length first. One whose note cannot tell (a
  // flipped byte) has its lines kept in `intake.damaged`, so nothing is lost.
  Result<void> settle_staged(const StagedSetAside& staged, bool moved);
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
  pipeline::PendingAside pending() const;

  std::filesystem::path path_;
  platform::FileOps* files_ = nullptr;
  platform::File file_;    // open for appending once a line was appended
  std::size_t lines_ = 0;  // lines in the file as far as this process knows
  bool dirty_ = false;     // appended to since the last rewrite
  bool torn_ = false;      // the last append may have left a line without its line feed
  bool unread_ = false;    // a read failed partway: the file holds lines not taken in
  std::string kept_back_;  // written after the held lines; the last may lack its line feed
  std::uint64_t kept_back_lines_ = 0;
};

// Where the spool drain stands: the draining file it is taking in (read a piece at a time, so a
// file of any size is taken in with bounded memory), how far it got and what its progress file
// records, and the tally of what it took.
struct SpoolDrainState {
  std::filesystem::path file;              // empty: none is being taken in
  platform::File handle;                   // open on `file`, read as far as `lines` has read
  lines::LineReader lines{ipc::kMaxLine};  // its lines from `offset` on
  std::uint64_t offset = 0;                // file offset of the next line to take in
  std::size_t unmarked = 0;                // lines taken in since the progress file was written
  std::chrono::steady_clock::time_point marked_at;
  bool scan_due = true;                             // look for spool files at the next step
  std::vector<std::filesystem::path> busy;          // locked by a writer in this round
  std::vector<std::filesystem::path> left_locked;   // what the last round found locked
  std::vector<std::filesystem::path> unmovable;     // kept where they are, their loss recorded
  std::chrono::steady_clock::time_point resume_at;  // after a failed journal flush
  // Files whose read failed once: those of this round are taken again in the next, those of the
  // last round that fail again are set aside.
  std::vector<std::filesystem::path> read_failed;
  std::vector<std::filesystem::path> read_failed_before;
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::optional<std::string> first_rejection;
};

// Writes lost for want of room on the disk, until they are reported (recorder/intake/disk.hpp): the
// span in which the recorder's own journal writes found no room, and the senders' marks whose
// record waits for the journal to take it.
struct DiskLoss {
  std::optional<time::Instant> from;
  std::optional<time::Instant> to;
  std::optional<std::chrono::steady_clock::time_point> marked_at;  // the span's last mark
  std::vector<std::filesystem::path> reported;
};

// The running recorder's state is made of parts, each owning its members. Each part adds its
// own to the one it is built on, in the order in which they depend on each other: the session,
// its intake, the observer tasks that feed it, the upload of what it journalled, the status that
// tells of all of these, the finish that ends them, and the requests the main loop keeps waiting.
// A step takes the part that holds what it reaches (a `RecorderState&` converts to any of them),
// so its signature says how far it may reach; a new member goes in its part and the steps that
// use it, nowhere else.

// Which session this is, where its files are, and the services and clocks every step works
// with; what taking the session's installed changes off, or filling its record in, may reach.
struct SessionPart {
  session::DataHome home;
  session::SessionRecord record;
  std::string session;  // the id the recorder was opened for
  std::filesystem::path session_dir;
  std::shared_ptr<const schema::Manifest> manifest;
  Services services;
  // Everything that sends into the main loop also notifies this signal, so the loop can wait
  // on all its sources at once.
  std::shared_ptr<sync::Signal> wake;

  time::Instant now() const { return services.clock->now(); }
  const wait::SteadyClock& steady() const { return *services.steady; }
  // The file operations of the journal, the intake file and the spool drain.
  platform::FileOps& files() const {
    return services.journal_env.files ? *services.journal_env.files : platform::real_file_ops();
  }
};

// The intake: the pipeline every kept observation reaches it by, the health, canary and
// disk-loss bookkeeping around it, the intake file, the spool drain and the session's pipe.
// What taking an envelope or a pipe line in may reach, on the loop's thread or the pipe's.
struct IntakePart : SessionPart {
  IntakePart(SessionPart session, pipeline::Pipeline opened)
      : SessionPart(std::move(session)), pipeline(std::move(opened)) {}

  pipeline::Pipeline pipeline;
  std::map<std::string, ObserverHealth> health;   // by observer name
  std::map<std::string, time::Instant> canaries;  // by source name
  // The latest nonces of the canaries journalled, oldest first, by source name.
  std::map<std::string, std::vector<std::string>> canary_nonces;
  // A canary arrived since status.json was last written: the start's self-test waits for it
  // there, so the loop writes the file at once instead of on its next second.
  bool canary_unwritten = false;
  // Pipe lines that the scope holds, kept on disk until they are decided
  // (recorder/intake/intake.hpp).
  IntakeLog intake;
  DiskLoss disk;
  // Envelopes stamped after the session's end, set aside uncounted as its work, by source, until
  // the finish journals how many.
  std::map<std::string, std::uint64_t> after_end;
  // The delivery ids among them: a second copy of one (its sender spooled it too) is set aside
  // uncounted.
  std::unordered_set<std::string> after_end_ids;
  // Those counted since the last record of how many: that record lists them.
  std::vector<std::string> after_end_counted;
  // The spool drain's progress (recorder/intake/spool.hpp).
  SpoolDrainState drain;
  // The session's pipe while the daemon serves it; the foreground finish has none.
  std::optional<ipc::Server> pipe;
  // Records the journal lost while no recorder ran, found when it was opened: journalled once
  // the start events are in (recorder/intake/intake.hpp).
  std::optional<std::string> lost_records;
};

// The observer tasks, which send their envelopes and their ends into the main loop, the
// blocking work (snapshots) beside them, and what every observer's context is made of.
struct ObserverPart : IntakePart {
  using IntakePart::IntakePart;

  // The values every observer context of the session shares; present when the record names a
  // workspace.
  std::optional<ObserverBase> observer_base;
  sync::Sender<schema::Envelope> envelope_tx;
  sync::Receiver<schema::Envelope> envelope_rx;
  sync::Sender<ObserverEnded> ended_tx;
  sync::Receiver<ObserverEnded> ended_rx;
  std::map<std::string, ObserverTask> observer_tasks;
  // Tasks no longer in the table (stopped, or replaced by a later one of their id), so a stopping
  // recorder can wait for them.
  std::vector<ObserverTask> retired_tasks;
  // Blocking work (snapshots) runs here so the loop's thread only waits for it; the end of each
  // piece notifies `wake`.
  std::unique_ptr<sync::BlockingPool> blocking = std::make_unique<sync::BlockingPool>(2);
  // What the journal holds on disk of the observers' envelopes with a delivery id, told back to
  // them (every observer context shares it).
  std::shared_ptr<observers::JournalAcks> acks = std::make_shared<observers::JournalAcks>();
  // Such an envelope taken in and not told yet: its source, its delivery id and, once the journal
  // has it (or settled it), the journal's last seq then.
  struct AwaitedAck {
    std::string source;
    std::string id;
    std::uint64_t seq = 0;
  };
  // The journal has them: told once it is on disk as far as their seq.
  std::deque<AwaitedAck> acks_due;
  // The scope holds them, or they wait for a failing journal: due once the journal has them.
  std::deque<AwaitedAck> acks_held;
  // The delivery id of the observer's envelope being taken in, else empty: its only copy is in
  // memory, so the pipeline's queue gives it up rather than set it back
  // (PipelineConfig::kept_on_disk).
  std::shared_ptr<std::string> observer_line = std::make_shared<std::string>();
};

// The upload of an online session: the running uploader task, the session key it signs with
// (shared with the finish), the backend's stop requests it passes on, and the health list its
// heartbeats carry.
struct UploadPart : ObserverPart {
  using ObserverPart::ObserverPart;

  std::optional<UploaderHandle> uploader;
  std::shared_ptr<const pipeline::SessionKey> key;
  sync::Receiver<std::string> stop_requests;
  std::shared_ptr<SharedHealth> shared_health = std::make_shared<SharedHealth>();
};

// The status the recorder publishes of all the above: whether it is stopping, and the writer of
// status.json.
struct StatusPart : UploadPart {
  using UploadPart::UploadPart;

  bool stopping = false;  // the finish has begun
  // The recorder's clock less the monotonic clock as the recorder opened (clock_offset), which
  // the status keeps so that the next recorder can tell whether the computer's clock moved.
  std::chrono::nanoseconds clock_offset_at_start{};
  // Writes status.json behind the main loop; what still waits is written when the state goes.
  std::unique_ptr<StatusWriter> status_writer = std::make_unique<StatusWriter>();
};

// The finish: what it ends is all of the above; it keeps the requests to end the session that
// its outcome answers.
struct FinishPart : StatusPart {
  using StatusPart::StatusPart;

  // The ids of `submit` and `abort` requests that came in while the finish ran: each gets the
  // finish's outcome once it is known.
  std::vector<std::string> late_finish_requests;
};

// The whole state, which the main loop owns: the finish's parts, and the requests the loop keeps
// waiting for an answer, which the finish does not reach.
struct RecorderState : FinishPart {
  using FinishPart::FinishPart;

  // A `browser` request waiting to hear how the launch went: its id, the answer when it goes
  // well, and when that answer is given anyway.
  struct PendingBrowser {
    std::string id;
    std::string message;
    std::chrono::steady_clock::time_point deadline;
  };
  std::optional<PendingBrowser> pending_browser;
};

// Loads state.json of the session again, opens its pipeline (journal flushed at 64 records or
// 200 ms; a recorder that still holds the journal is waited for up to 10 s; "open journal"
// around a failure), seeds the health table from the record's observers
// (armed as ok) and creates the channels. Starts nothing.
Result<RecorderState> open_state(const session::DataHome& home, std::string_view session_id,
                                 Services services = Services::real());

// The latest time the session's earlier runs are known to have seen: its recording start, its
// phase moves and the last status.json a recorder wrote, that one no later than the journal's
// last record. A recorder's clock never reads earlier (time::FloorClock), so a computer clock set
// back cannot make the session end before it began. Where the clock (`now`) agrees with the one
// the last recorder started on and the monotonic clock (`steady_now`) tells how long ago that
// recorder wrote its status, the status counts no later than that: a clock that was set forward
// while it ran, and has been put back, does not carry the next records ahead.
time::Instant clock_floor(const session::SessionRecord& record,
                          const std::filesystem::path& session_dir, time::Instant now,
                          wait::TimePoint steady_now);

// The wall time less the monotonic time: how far the computer's clock stands from the
// monotonic one, which the same boot's processes share.
std::chrono::nanoseconds clock_offset(time::Instant wall, wait::TimePoint steady);

// Writes the record back to state.json; a failure is only logged ("saving state: {error}").
void save_record(const SessionPart& state);

// Starts the uploader task when the session is online (an API base and a credential, not
// offline); without those it does nothing. The error of loading the session key or of building
// the uploader.
Result<void> start_uploader(UploadPart& state);

// VANTORQUE_HEARTBEAT_SECS as an unsigned decimal with an optional "+": 30 when unset, empty,
// signed with "-", holding any other character or past 64 bits; "0" gives 0.
std::uint64_t heartbeat_interval_secs(const platform::EnvLookup& env = platform::process_env());

}  // namespace vq::recorder
