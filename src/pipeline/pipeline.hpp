// The pipeline: the one road from a session's raw envelopes to its journal and its derived
// events. Each envelope is scoped (does it belong to the session?), filtered to the capture
// level, appended to the hash-chained journal and derived into events. Opening a pipeline on a
// directory that holds a journal replays it, so a restarted recorder carries on with the same
// scope decisions and the same derived events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "derive/merger.hpp"
#include "derive/summary.hpp"
#include "observers/normalizers/lib.hpp"
#include "pipeline/bundle.hpp"
#include "pipeline/delivery_ledger.hpp"
#include "pipeline/filter.hpp"
#include "pipeline/journal.hpp"
#include "pipeline/scope.hpp"
#include "schema/envelope.hpp"
#include "schema/events/event.hpp"

namespace vq::pipeline {

// How many envelopes, and how many bytes of their JSON form, may wait for a journal whose
// appends fail (a full disk); further ones are given up and counted. One envelope may always
// wait, whatever its size. While the journal takes appends nothing waits, however many envelopes
// one call releases.
struct QueueLimits {
  std::size_t envelopes = 4096;
  std::size_t bytes = std::size_t{64} << 20;
};

struct PipelineConfig {
  std::filesystem::path dir;                            // the session directory
  std::optional<std::string> session;                   // filled into envelopes without one
  std::optional<std::filesystem::path> workspace_root;  // seeds the scope
  JournalSync sync;                                     // the journal's flush policy
  schema::ContentLevel capture{};                       // `full` unless told
  JournalEnv journal_env;                               // the machine's file operations
  QueueLimits queue_limits;
  // Whether a released envelope with a delivery id keeps a copy on disk that the owner takes in
  // again until the journal holds it (its intake file, a spool file). One the queue has no room
  // for is then set back (take_set_back) rather than given up: the queue's bound is what waits
  // in memory, not what is kept. None: every envelope is the pipeline's only copy.
  std::function<bool(const schema::Envelope&)> kept_on_disk;
};

// Something the owner must hear of although no call failed for it. The recorder marks the
// journal's health from it and logs its text.
struct JournalReport {
  enum class Kind {
    FlushFailed,  // a record went in but its flush failed: it is not durable yet
    Refused,      // an envelope whose line the journal could never read back was dropped
    GaveUp,       // the queue of envelopes waiting for a failing journal was full
  };
  Kind kind = Kind::FlushFailed;
  std::string text;
};

// A derivation with the normalisers of `registry` and a fresh normaliser state, for whoever
// derives events from journalled envelopes (the pipeline, replay, inspect).
derive::DeriveState make_derive_state(observers::Registry registry);
// The same normalisers with a fresh state, alone.
std::unique_ptr<derive::RecordNormalizer> make_normalizer(observers::Registry registry);
derive::DeriveState make_derive_state();

// The workspace root as the summary compares paths with it: text (bytes that are no UTF-8
// become U+FFFD), forward slashes, no trailing slash (possibly nothing left).
std::string summary_root(const std::filesystem::path& root);

// The member of the session's start record that carries summary_root of the workspace, so
// that a replay of the journal summarises with the root the recorder used.
inline constexpr std::string_view kWorkspaceRootKey = "workspace_root";

// The member of the session's start record, true, that says the summary keys its touched files
// as the recording's system compares paths (derive::SummaryOptions::file_keys); a start record
// without it was made before, and its summary keeps them apart by their bytes.
inline constexpr std::string_view kFileKeysKey = "file_keys_by_platform";

// The member of a count record's data (a "session.health" loss record of the program's own)
// that lists the delivery ids of the envelopes it counts as set aside or dropped: once it is
// journalled those deliveries are settled, so a copy read again after a restart (from the intake
// file, a spool file drained again) is neither journalled nor counted again.
inline constexpr std::string_view kCountedIdsKey = "counted_ids";

// The delivery ids a journalled count record settles (kCountedIdsKey); none for any other
// envelope.
std::vector<std::string_view> counted_ids(const schema::Envelope& envelope);

// Whether `envelope` is the session's start record: a "session.start" of source "system".
bool is_start_record(const schema::Envelope& envelope);
// Whether the start record `start` carries kFileKeysKey as true.
bool keys_files_by_platform(const schema::Envelope& start);

// What the road into the journal gave up since its owner last looked, by source: envelopes that
// could not wait for a journal whose appends failed (its queue was full), and envelopes the
// journal refused outright (their line could never be read back). Their senders were answered,
// so the owner journals these counts.
struct RoadLosses {
  std::map<std::string, std::uint64_t> given_up;
  std::uint64_t given_up_bytes = 0;
  std::map<std::string, std::uint64_t> refused;
  bool empty() const { return given_up.empty() && refused.empty(); }
};

// What became of an envelope that `ingest` took.
enum class Fate {
  // In the journal, or settled without it: a delivery the journal already holds, an envelope
  // outside the session's scope, one the journal refused outright.
  Settled,
  Held,     // held by the scope until a later envelope decides it
  Queued,   // waiting for a journal whose appends fail
  GivenUp,  // not kept at all: the queue for a failing journal was full
};

// The journal's first "session.end": when the recording ended, and why.
struct SessionEnded {
  time::Instant at;
  std::string reason;
};

class Pipeline {
 public:
  // Opens (or creates) the journal in `config.dir` and replays it through the scope and the
  // derivation. Fails only with the journal's errors.
  static Result<Pipeline> open(PipelineConfig config);

  // Scopes, filters, journals and derives one envelope. Returns the events let through for the
  // envelopes this call journalled, in journal order. Each envelope released (the envelope
  // itself, and the held ones its decision settled) is appended in turn. When an append fails,
  // that envelope and those released after it stay queued, in order, for the next call, `tick`,
  // `sync` or `drop_pending`, and the error is returned; only then does the queue's bound apply,
  // and what would not fit is given up and counted (`given_up`, `take_losses`). An envelope the
  // journal refuses outright is dropped and counted (`take_losses`), and fails no call. A record
  // whose flush failed still counts as appended; the failure is reported through
  // `take_reports`.
  //
  // An envelope whose delivery id (schema::kDeliveryIdKey) the journal already holds is not
  // journalled again, here or when a held or queued copy reaches the journal.
  Result<std::vector<schema::Event>> ingest(schema::Envelope envelope);
  // The same, saying what became of the envelope.
  Result<std::vector<schema::Event>> ingest(schema::Envelope envelope, Fate& fate);

  // Whether the journal holds the delivery with this id (as far as the ledger remembers).
  bool delivered(std::string_view id) const { return delivered_.contains(id); }

  // The owner's flush tick: appends what a failed append left queued, then flushes when due.
  // Returns the events of the envelopes appended now.
  Result<std::vector<schema::Event>> tick();

  // Appends what is queued, then flushes the journal and publishes its head.
  Result<void> sync();

  // Discards every envelope the scope holds, appends what is queued, and syncs. Returns the
  // number discarded.
  Result<std::uint64_t> drop_pending();

  // The first "session.end" the journal holds; none before the recording ended.
  const std::optional<SessionEnded>& ended() const { return ended_; }

  // (last seq, head hash) of the journal.
  std::pair<std::uint64_t, std::string> head() const { return journal_.head(); }

  // ---- the session as a whole (pipeline_finish.cpp)

  // The summary of every event derived so far, with the merge statistics and the workspace
  // root in its normal form (forward slashes, no trailing slash). Changes nothing observable:
  // it keeps the summary's running state and the record it gave last, which it brings up to
  // date in place once the caller has let go of it, so a call costs what the events derived
  // since the one before changed, not all of them (see SummaryAccumulator::snapshot).
  std::shared_ptr<const derive::SessionSummary> summary() const;

  // Ends the session: appends what is queued and flushes the journal, then writes the session
  // bundle at `bundle_path` from the journal, the derived events and the summary. The pipeline
  // stays usable.
  Result<BundleRef> finish(const std::filesystem::path& bundle_path,
                           const schema::Manifest* manifest,
                           const std::optional<std::filesystem::path>& snapshot_path);

  Journal& journal() { return journal_; }
  const Journal& journal() const { return journal_; }
  Scope& scope() { return scope_; }
  const Scope& scope() const { return scope_; }
  derive::DeriveState& derive() { return derive_; }
  const derive::DeriveState& derive() const { return derive_; }
  const std::optional<std::string>& session() const { return session_; }
  const std::optional<std::filesystem::path>& workspace_root() const { return workspace_root_; }
  schema::ContentLevel capture() const { return capture_; }
  const QueueLimits& queue_limits() const { return queue_limits_; }
  // Released envelopes waiting for the journal to take them.
  std::size_t unjournalled() const { return unjournalled_.size(); }
  // Hands those over, oldest first (an owner that ends keeps them elsewhere); none wait after.
  std::vector<schema::Envelope> take_unjournalled();
  // Envelopes given up because the queue for a failing journal was full.
  std::uint64_t given_up() const { return given_up_; }
  // The delivery ids of the envelopes set back for want of room in the queue (kept_on_disk),
  // which their owner takes in again from disk once nothing waits; none after.
  bool has_set_back() const { return !set_back_.empty(); }
  std::unordered_set<std::string> take_set_back() { return std::exchange(set_back_, {}); }
  // What was given up or refused since the last call, by source; none after.
  RoadLosses take_losses() { return std::exchange(losses_, {}); }
  const RoadLosses& losses() const { return losses_; }
  // Envelopes not journalled because the journal already held their delivery.
  std::uint64_t duplicates() const { return duplicates_; }
  // What happened since the last call that the owner must hear of, oldest first (the latest
  // few are kept when nobody asks).
  std::vector<JournalReport> take_reports();

 private:
  Pipeline(Journal journal, Scope scope, derive::DeriveState derive, PipelineConfig& config);

  struct Queued {
    schema::Envelope envelope;
    std::size_t bytes = 0;  // its JSON form's size, worked out once it has to wait
  };

  // The one way into the journal: appends `envelope` and derives it into `events`, or settles
  // it without the journal (a delivery the journal holds, an envelope it refuses outright). On
  // a failed append the envelope is still the caller's, unchanged, and the error is returned.
  Result<void> append_one(schema::Envelope& envelope, std::vector<schema::Event>& events);
  // Appends the queued envelopes in order, deriving each into `events`; stops at the first
  // failure, which leaves that envelope first in the queue.
  Result<void> append_queued(std::vector<schema::Event>& events);
  // Queues a released envelope behind the others, or gives it up when the queue is full: whether
  // it waits.
  bool enqueue(schema::Envelope envelope);
  void report(JournalReport::Kind kind, std::string text);

  Journal journal_;
  Scope scope_;
  derive::DeriveState derive_;
  std::optional<std::string> session_;
  std::optional<std::filesystem::path> workspace_root_;
  // Whether the journal's start record keys the summary's files by this system's rules; none
  // before that record is seen.
  std::optional<bool> file_keys_by_platform_;
  schema::ContentLevel capture_;
  QueueLimits queue_limits_;
  // Filtered envelopes released by the scope and not yet in the journal.
  std::deque<Queued> unjournalled_;
  std::size_t unjournalled_bytes_ = 0;  // of the entries whose size is known
  std::uint64_t given_up_ = 0;
  std::uint64_t given_up_bytes_ = 0;
  std::uint64_t duplicates_ = 0;
  std::function<bool(const schema::Envelope&)> kept_on_disk_;
  std::unordered_set<std::string> set_back_;
  RoadLosses losses_;
  std::optional<SessionEnded> ended_;
  DeliveryLedger delivered_;
  std::vector<JournalReport> reports_;
  mutable derive::SummaryAccumulator summary_;
  mutable derive::MergeStatsDigest merge_digest_;
};

}  // namespace vq::pipeline
