// The journal's writer: appending records, flushing them in groups and publishing the durable
// head, and bringing the file back to its last good line after a failed write. Opening, with
// its checks, is in journal_open.cpp, the repair in journal_repair.cpp.
#include "pipeline/journal.hpp"

#include <cerrno>

#include "base/json/json_reader.hpp"
#include "pipeline/journal_reader.hpp"

namespace vq::pipeline {

namespace {

// Why `open` would refuse this line (written without its line feed), or none. Our writer emits
// any string, any nesting and any length, but the reader takes only UTF-8, a bounded depth and
// lines up to its cap; a line it refuses would, once others follow it, keep the whole journal
// from opening. The reader's scan decides without building the record, so only a refused line
// is read in full, for the record reader's own message.
std::optional<std::string> unreadable(std::string_view line) {
  if (line.size() > JournalReader::kMaxLineBytes) {
    return "a line of " + std::to_string(line.size()) + " bytes, longer than any record";
  }
  if (json::scan(line, json::Input::Bytes)) return std::nullopt;
  auto read = schema::JournalRecord::from_json_bytes(line);
  if (read) return std::nullopt;
  return read.error().message();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifetime

Journal::Journal(Journal&& other) noexcept {
  *this = std::move(other);
}

Journal& Journal::operator=(Journal&& other) noexcept {
  if (this == &other) return *this;
  close();
  files_ = other.files_;
  clock_ = other.clock_;
  path_ = std::move(other.path_);
  lock_ = std::move(other.lock_);
  file_ = std::move(other.file_);
  policy_ = other.policy_;
  base_seq_ = other.base_seq_;
  base_hash_ = std::move(other.base_hash_);
  last_seq_ = other.last_seq_;
  head_ = std::move(other.head_);
  repaired_ = std::move(other.repaired_);
  moved_aside_ = std::move(other.moved_aside_);
  valid_len_ = other.valid_len_;
  pending_ = other.pending_;
  first_pending_ = other.first_pending_;
  durable_ = std::move(other.durable_);
  durable_len_ = other.durable_len_;
  unflushed_ = std::move(other.unflushed_);
  needs_cut_ = other.needs_cut_;
  flush_failed_ = other.flush_failed_;
  other.files_ = nullptr;
  other.lock_.reset();
  other.pending_ = 0;
  other.first_pending_.reset();
  other.durable_.reset();
  return *this;
}

Journal::~Journal() {
  close();
}

void Journal::close() {
  // A journal that failed half-way through opening has nothing of its own to flush.
  if (usable()) (void)sync();
  file_ = platform::File();
  lock_.reset();
}

std::chrono::steady_clock::time_point Journal::now() const {
  return clock_->now();
}

// ---------------------------------------------------------------------------------------------
// Appending and flushing

namespace journal_cpp {
namespace {

// Empties the copy of the unflushed lines. A large one gives its memory back: a burst of long
// records must not stay resident once it is on the disk.
void forget_unflushed(std::string& unflushed) {
  constexpr std::size_t kKeepUpTo = 1u << 20;
  if (unflushed.capacity() > kKeepUpTo) {
    std::string().swap(unflushed);
  } else {
    unflushed.clear();
  }
}

}  // namespace
}  // namespace journal_cpp

Result<void> Journal::recover() {
  if (flush_failed_) {
    // The system may have dropped the unflushed pages when the flush failed, and a second flush
    // would then report success for data that never reached the disk. So the unflushed lines
    // are cut off and written again from memory before the flush is retried.
    auto redone = [&]() -> Result<void> {
      VQ_TRY(files_->truncate(file_, durable_len_));
      VQ_TRY(platform::write_all(*files_, file_, unflushed_));
      return files_->sync(file_);
    }();
    if (!redone) return journal_io(std::move(redone).error());
    flush_failed_ = false;
    needs_cut_ = false;
    pending_ = 0;
    first_pending_.reset();
    durable_len_ = valid_len_;
    journal_cpp::forget_unflushed(unflushed_);
    durable_->publish(last_seq_, head_);
    return ok();
  }
  if (needs_cut_) {
    auto cut = files_->truncate(file_, valid_len_);
    if (!cut) return journal_io(std::move(cut).error());
    needs_cut_ = false;
  }
  return ok();
}

Result<Appended> Journal::append(schema::Envelope envelope) {
  return append_or_keep(envelope);
}

Result<Appended> Journal::append_or_keep(schema::Envelope& envelope) {
  if (!usable()) return journal_io(platform::io_error(EBADF));
  // Nothing is appended behind a broken write or an unconfirmed flush.
  VQ_TRY(recover());

  std::string line;
  line.reserve(256);
  const std::uint64_t seq_before = envelope.seq;
  schema::JournalRecord record =
      schema::JournalRecord::create(head_, last_seq_ + 1, std::move(envelope), line);
  // Nothing reached the file: the envelope goes back as it came.
  auto give_back = [&] {
    envelope = std::move(record.envelope);
    envelope.seq = seq_before;
  };
  if (auto refused = unreadable(line)) {
    give_back();
    return journal_corrupt(0, std::move(*refused));
  }
  line.push_back('\n');

  if (auto w = platform::write_all(*files_, file_, line); !w) {
    give_back();
    // Cut the file back to its last good line; until that succeeds, nothing more is appended.
    needs_cut_ = true;
    if (files_->truncate(file_, valid_len_)) needs_cut_ = false;
    return journal_io(std::move(w).error());
  }

  valid_len_ += line.size();
  last_seq_ = record.seq;
  head_ = record.hash;
  unflushed_ += line;
  ++pending_;
  if (!first_pending_) first_pending_ = now();

  Appended out{std::move(record), std::nullopt};
  if (pending_ >= policy_.flush_records || now() - *first_pending_ >= policy_.flush_delay) {
    if (auto synced = sync(); !synced) out.flush_error = std::move(synced).error();
  }
  return out;
}

Result<void> Journal::flush() {
  if (pending_ == 0) return ok();
  if (auto synced = files_->sync(file_); !synced) {
    flush_failed_ = true;
    return journal_io(std::move(synced).error());
  }
  pending_ = 0;
  first_pending_.reset();
  durable_len_ = valid_len_;
  journal_cpp::forget_unflushed(unflushed_);
  return ok();
}

Result<void> Journal::sync() {
  if (!usable()) return journal_io(platform::io_error(EBADF));
  auto recovered = recover();
  // After a failed flush a second one cannot be trusted until the lines are rewritten. A cut
  // that is still owed is no reason to hold back the good lines before it: they are complete,
  // and what lies past them opens as a torn tail.
  if (!recovered && flush_failed_) return recovered;
  VQ_TRY(flush());
  durable_->publish(last_seq_, head_);
  return recovered;
}

Result<void> Journal::sync_if_due() {
  if (!first_pending_ || now() - *first_pending_ < policy_.flush_delay) return ok();
  return sync();
}

}  // namespace vq::pipeline
