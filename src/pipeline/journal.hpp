// The session's journal: `journal.ndjson`, an append-only file of hash-chained records, one
// compact JSON line each, continuing from a base (the genesis, or `journal.base`). Opening
// verifies the whole file; appends are flushed in groups, and every flush publishes the new head
// into the shared DurableHead, which bounds what readers upload.
//
// A damaged journal never ends a session. Opening keeps every record that can still be read, in
// order and with its own seq, and moves every line that cannot be read, does not hash to what it
// says, or comes out of turn, and a torn last line, byte for byte to `journal.damaged` beside
// it (appended to, never removed; each line once, even when a crash cut a repair short). It then
// appends a `session.health` record of observer "journal" saying what was set aside, after the
// last record kept, so nothing is renumbered and a copy of the chain held elsewhere stays a
// prefix of this one. A torn tail alone (what a crash leaves: nothing readable, nothing kept
// after it) is marked `torn_tail` in that record's data.
//
// One writer: `open` holds the session's lock file for as long as the Journal lives. A failed
// write or flush leaves the journal refusing appends until it has cut the file back to its last
// good line, so no broken line can end up between good ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sync/wait.hpp"
#include "pipeline/durable_head.hpp"
#include "pipeline/journal_error.hpp"
#include "platform/files.hpp"
#include "schema/envelope.hpp"
#include "schema/journal_record.hpp"

namespace vq::pipeline {

// When appended records are flushed to disk: at the append that makes `flush_records` of them
// pending, or once the oldest pending one is `flush_delay` old.
struct JournalSync {
  std::uint64_t flush_records = 64;
  std::chrono::nanoseconds flush_delay = std::chrono::milliseconds(200);
};

// What tests replace: the file operations (which must outlive the journal), the monotonic clock
// and the lock file. Defaults are the machine's.
struct JournalEnv {
  platform::FileOps* files = nullptr;
  const wait::SteadyClock* clock = &wait::real_clock();
  // The lock file that keeps a session to one writer; empty means `journal.lock` beside the
  // journal. (It is not the recorder's endpoint lock, which the recorder holds itself.)
  std::filesystem::path lock_path;
  // How long opening waits for a writer that still holds the lock (one that is just ending);
  // zero fails at once.
  std::chrono::milliseconds lock_wait{0};
};

// A record that reached the file. When the flush that the append triggered failed, the record is
// still in the file and counted (the caller goes on with it), and `flush_error` says why it is
// not durable yet. Until a later sync or append has written the unflushed lines again and
// flushed them, further appends are refused.
struct Appended {
  schema::JournalRecord record;
  std::optional<Error> flush_error;
};

class Journal {
 public:
  static constexpr const char* kFileName = "journal.ndjson";
  static constexpr const char* kBaseFileName = "journal.base";
  static constexpr const char* kLockFileName = "journal.lock";
  // Where an open keeps the lines it set aside.
  static constexpr const char* kDamagedFileName = "journal.damaged";

  // Given each record of the file as `open` verifies it, in order.
  using RecordVisitor = std::function<void(const schema::JournalRecord&)>;

  // What an owner that rebuilds state from the records gives `open`.
  struct Replay {
    RecordVisitor visit;
    // Called when the records handed over so far do not count: an open that set lines aside
    // hands every record kept over again, from the first, and its own record of the damage.
    std::function<void()> restart;
    // Filled into the envelope of the record of the damage.
    std::optional<std::string> session;
  };

  // Opens the journal in `dir`, creating the directory and an empty file when missing. With
  // `visit`, every record that continues the chain is handed to it during the one read of the
  // file (a failed open may already have handed some over).
  static Result<Journal> open(const std::filesystem::path& dir, JournalSync policy,
                              JournalEnv env = {}, const RecordVisitor& visit = {});
  static Result<Journal> open(const std::filesystem::path& dir, JournalSync policy, JournalEnv env,
                              const Replay& replay);
  // `start_at_base` with the default policy.
  static Result<Journal> create_at_base(const std::filesystem::path& dir, std::uint64_t seq,
                                        const std::string& hash, JournalEnv env = {});
  // Makes `dir`'s journal continue from (seq, hash), writing `journal.base` when the directory
  // has neither a base nor records, then opens it. A base is never moved once written.
  static Result<Journal> start_at_base(const std::filesystem::path& dir, std::uint64_t seq,
                                       const std::string& hash, JournalSync policy,
                                       JournalEnv env = {});

  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Flushes what is pending; a failure is ignored.
  ~Journal();

  // Chains the (completed) envelope onto the head and writes it as one line. An envelope whose
  // line could not be read back (a string not UTF-8, nesting past the reader's depth) fails
  // with `Corrupt` at line 0 and nothing is written; retrying it cannot succeed.
  Result<Appended> append(schema::Envelope envelope);
  // The same, taking `envelope` only when a record reached the file: after any failure it is
  // still the caller's, as it was, so a caller that keeps it for a later try needs no copy.
  Result<Appended> append_or_keep(schema::Envelope& envelope);
  // Flushes pending records and publishes the head as durable.
  Result<void> sync();
  // A sync when the oldest pending record is `flush_delay` old; nothing otherwise.
  Result<void> sync_if_due();

  // (last seq, head hash).
  std::pair<std::uint64_t, std::string> head() const { return {last_seq_, head_}; }
  const std::filesystem::path& path() const { return path_; }
  std::shared_ptr<DurableHead> durable() const { return durable_; }
  std::uint64_t pending() const { return pending_; }
  // What this open set aside (the detail of the record it journalled about it), or none.
  const std::optional<std::string>& repaired() const { return repaired_; }
  // What this open moved aside because it could not be read where the journal keeps a file of
  // its own, or none; the recorder journals it.
  const std::optional<std::string>& moved_aside() const { return moved_aside_; }

 private:
  Journal() = default;
  static Result<Journal> open_locked(const std::filesystem::path& dir, JournalSync policy,
                                     JournalEnv env, platform::FileLock lock,
                                     const Replay& replay = {});
  // Rewrites the file to the records that can be kept, the rest moved to `journal.damaged`,
  // and appends the record of what was set aside (journal_repair.cpp).
  static Result<void> repair(Journal& j, const std::filesystem::path& dir, const Replay& replay);
  // Ends what a repair cut short by a crash left behind (journal_repair.cpp): the lines it set
  // aside are added to `journal.damaged` when its new file took the journal's place, and
  // dropped when it did not (the next repair sets them aside again). A folder, FIFO or device
  // in the pending file's place holds no lines: it is moved aside (platform::move_aside) so
  // that the journal opens, and what was done is given back for the recording.
  static Result<std::optional<std::string>> settle_repair(platform::FileOps& files,
                                                          const std::filesystem::path& dir);

  // Fully opened and not moved from.
  bool usable() const { return files_ && file_.is_open() && durable_; }
  std::chrono::steady_clock::time_point now() const;
  // Brings the file back to its last good line after a failed write or flush.
  Result<void> recover();
  Result<void> flush();
  void close();

  platform::FileOps* files_ = nullptr;
  const wait::SteadyClock* clock_ = &wait::real_clock();
  std::filesystem::path path_;
  std::optional<platform::FileLock> lock_;
  platform::File file_;
  JournalSync policy_;

  std::uint64_t base_seq_ = 0;
  std::string base_hash_;
  std::uint64_t last_seq_ = 0;
  std::string head_;
  std::uint64_t valid_len_ = 0;

  std::uint64_t pending_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_pending_;
  std::shared_ptr<DurableHead> durable_;

  // The bytes written since the last good flush, from `durable_len_` to `valid_len_`: after a
  // failed flush they are written again, since the system may have dropped them.
  std::uint64_t durable_len_ = 0;
  std::string unflushed_;
  // The file may hold bytes past `valid_len_` (a write failed and its cut-back too).
  bool needs_cut_ = false;
  // A flush failed: what lies past `durable_len_` cannot be trusted to reach the disk.
  bool flush_failed_ = false;
  std::optional<std::string> repaired_;
  std::optional<std::string> moved_aside_;
};

namespace journal {

// Whether a record line is the one a repair journals about what it set aside (a cheap test of
// its text, for a reader that already met a break in the chain).
bool is_damage_record(std::string_view line);

// The base of `dir`: `journal.base`, or the genesis (seq 0, 64 "0") when that file does not
// exist.
Result<schema::Base> read_base(const std::filesystem::path& dir, platform::FileOps& files);
Result<schema::Base> read_base(const std::filesystem::path& dir);

}  // namespace journal
}  // namespace vq::pipeline
