#include "recorder/intake/spool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "base/text/decimal.hpp"
#include "base/text/lines.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "recorder/intake/disk.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/log.hpp"
#include "session/delivery.hpp"
#include "session/lib.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReportChars = 200;
constexpr std::size_t kSessionChars = 64;
// Lines one step takes in: small enough that the main loop answers senders in between.
constexpr std::size_t kSliceLines = 512;
// How often the mark of a file's progress is written (after a journal flush).
constexpr std::size_t kMarkLines = 8192;
constexpr auto kMarkPeriod = std::chrono::seconds(1);
// After a journal flush or an intake file write that failed the drain pauses this long.
constexpr auto kResumeDelay = std::chrono::seconds(1);
constexpr std::string_view kMarkSuffix = ".done";

// The first `n` characters of `text` (whole UTF-8 sequences; invalid bytes count one each).
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  char32_t ignored;
  for (std::size_t i = 0; i < n && utf8::next(text, pos, ignored); ++i) {
  }
  return std::string(text.substr(0, pos));
}

void reject(SpoolDrainState& drain, std::string text) {
  ++drain.rejected;
  if (!drain.first_rejection) drain.first_rejection = std::move(text);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

// A draining file: "{name}.draining{digits}" (older versions) or
// "{name}.draining{digits}-{hex}".
bool is_draining_name(std::string_view file, std::string_view prefix) {
  if (!file.starts_with(prefix)) return false;
  std::string_view rest = file.substr(prefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  if (digits == 0) return false;
  rest.remove_prefix(digits);
  if (rest.empty()) return true;
  if (rest.front() != '-' || rest.size() == 1) return false;
  rest.remove_prefix(1);
  return std::all_of(rest.begin(), rest.end(), is_hex);
}

// The session's draining files that wait for a drain, oldest first, without those found locked
// in this round. A mark whose file is gone (the drain died between the two deletions) goes.
std::vector<fs::path> pending_drains(IntakePart& state, const fs::path& spool) {
  platform::FileOps& ops = state.files();
  const std::string prefix = path_bytes(spool.stem()) + ".draining";
  // By last modification; one that cannot be examined first.
  using Modified = std::pair<std::int64_t, std::uint32_t>;
  std::vector<std::pair<Modified, fs::path>> found;
  // The spool folder may be a link to a folder elsewhere (a data home on a small disk keeps its
  // spool on another), and a listing never follows a link: list where it leads.
  const fs::path dir = platform::real_path(spool.parent_path()).value_or(spool.parent_path());
  Result<std::vector<platform::DirEntry>> entries = ops.list_directory(dir);
  if (!entries) return {};
  for (const platform::DirEntry& entry : *entries) {
    const fs::path p = spool.parent_path() / entry.name;
    const std::string name = path_bytes(p.filename());
    // A mark's temporary that a killed recorder left: marks are written only by the recorder
    // that holds the journal, this one, so none of its own is being written now.
    if (const std::size_t at = name.rfind(std::string(kMarkSuffix) + ".tmp");
        at != std::string::npos && is_draining_name(std::string_view(name).substr(0, at), prefix)) {
      (void)ops.remove(p);
      continue;
    }
    if (name.ends_with(kMarkSuffix)) {
      const std::string_view base(name.data(), name.size() - kMarkSuffix.size());
      if (is_draining_name(base, prefix) &&
          !ops.link_info(p.parent_path() / path_from_text(base))) {
        (void)ops.remove(p);
      }
      continue;
    }
    if (!is_draining_name(name, prefix)) continue;
    const auto seen = [&](const std::vector<fs::path>& paths) {
      return std::find(paths.begin(), paths.end(), p) != paths.end();
    };
    if (seen(state.drain.busy) || seen(state.drain.unmovable)) continue;
    Result<platform::FileInfo> info = ops.link_info(p);
    found.emplace_back(info ? Modified{info->mtime_secs, info->mtime_nanos}
                            : Modified{std::numeric_limits<std::int64_t>::min(), 0},
                       p);
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [time, path] : found) out.push_back(std::move(path));
  return out;
}

void remove_quietly(platform::FileOps& ops, const fs::path& path) {
  (void)ops.remove(path);
}

// Waits at most `patience` for the file's lock: false when a writer keeps holding it.
bool lock_for_drain(const wait::SteadyClock& clock, platform::FileOps& ops, platform::File& file,
                    std::chrono::milliseconds patience) {
  bool locked = false;
  wait::poll_until(
      clock, clock.after(patience),
      wait::Backoff::doubling(std::chrono::milliseconds(1), std::chrono::milliseconds(20)), [&] {
        Result<bool> taken = ops.try_lock_open(file);
        // A failed attempt is not retried: the file is left for the next round.
        locked = taken && *taken;
        return !taken || locked;
      });
  return locked;
}

// How far an earlier drain got in `file` (of `size` bytes), by the file's mark: 0 without a
// readable one, and only an offset at the start of a line counts.
std::uint64_t marked_offset(platform::FileOps& ops, const fs::path& path, platform::File& file,
                            std::uint64_t size) {
  auto text = platform::read_file(drained_mark_path(path), platform::kMaxValueFileBytes, ops);
  if (!text) return 0;
  auto offset = decimal::parse_unsigned(utf8::trim(*text));
  if (!offset || *offset > size) return 0;
  if (*offset == 0) return 0;
  char before = 0;
  if (!ops.seek(file, *offset - 1)) return 0;
  Result<std::size_t> n = ops.read(file, &before, 1);
  if (!n || *n != 1 || before != '\n') return 0;
  return *offset;
}

// The next line of the drain's file, read a piece at a time: memory stays within kMaxSpoolLine
// and one piece, whatever the file holds. A longer line is read past and given as too long.
Result<std::optional<lines::Line>> next_line(platform::FileOps& ops, SpoolDrainState& d) {
  return d.lines.next([&](char* buf, std::size_t size) { return ops.read(d.handle, buf, size); });
}

// The lines of the file at `path` after `from` (by its mark when not given), blank ones not
// counted; none when it cannot be read to its end.
std::optional<std::uint64_t> count_lines(platform::FileOps& ops, const fs::path& path,
                                         std::optional<std::uint64_t> from = std::nullopt) {
  Result<std::optional<platform::File>> opened = ops.open_regular(path);
  if (!opened || !*opened) return std::nullopt;
  SpoolDrainState d;
  d.handle = std::move(**opened);
  Result<platform::FileStatus> st = ops.status(d.handle);
  if (!st) return std::nullopt;
  d.offset = from ? *from : marked_offset(ops, path, d.handle, st->size);
  if (!ops.seek(d.handle, d.offset)) return std::nullopt;
  d.lines = lines::LineReader(kMaxSpoolLine, d.offset, platform::kFileReadPiece);
  std::uint64_t lines = 0;
  for (;;) {
    auto line = next_line(ops, d);
    if (!line) return std::nullopt;
    if (!*line) return lines;
    if ((*line)->too_long || !utf8::trim((*line)->text).empty()) ++lines;
  }
}

// Moves a file that cannot be taken in (`why`) out of the drain's way, keeping its content, and
// journals what it holds after `from` (by its mark when not given) as a "spool" loss record. One
// that cannot even be moved stays where it is, recorded once and left alone by this process.
void keep_aside(IntakePart& state, const fs::path& path, const std::string& why,
                std::optional<std::uint64_t> from = std::nullopt) {
  platform::FileOps& ops = state.files();
  const std::optional<std::uint64_t> lines = count_lines(ops, path, from);
  const Result<platform::FileInfo> info = ops.link_info(path);
  Result<fs::path> kept = platform::move_aside(path, ops);
  (void)ops.remove(drained_mark_path(path));
  std::string detail = lines ? std::to_string(*lines) + " spooled line(s) in "
                             : std::string("the spooled lines in ");
  detail += path_lossy(kept ? *kept : path);
  if (!lines && info && info->kind == platform::FileKind::kRegular) {
    detail += " (" + std::to_string(info->size) + " bytes)";
  }
  detail += " could not be taken in (" + why + ")";
  if (!kept) {
    detail += " nor moved aside (" + kept.error().message() + ")";
    state.drain.unmovable.push_back(path);
  }
  detail += "; the file is kept";
  log_line("spool: " + detail);
  // A file whose every line the journal holds by now costs nothing.
  if (!lines || *lines > 0) record_loss(state, "spool", std::move(detail));
}

enum class Takeover { Taken, Done, Busy };

// Locks and reads one draining file; Taken: it is the drain's file now. Done: nothing of it
// waits (gone, refused or kept aside). Busy: a writer still holds it.
Takeover take_over(IntakePart& state, const fs::path& path, std::chrono::milliseconds patience) {
  platform::FileOps& ops = state.files();
  Result<std::optional<platform::File>> opened = ops.open_regular(path);
  if (!opened) {
    if (platform::is_not_found(opened.error())) return Takeover::Done;
    keep_aside(state, path, "it could not be opened: " + opened.error().message());
    return Takeover::Done;
  }
  if (!*opened) {
    reject(state.drain, "spool entry is not a regular file");
    if (!ops.remove(path) && !ops.remove_directory(path)) {
      keep_aside(state, path, "it is not a regular file");
    }
    return Takeover::Done;
  }
  platform::File file = std::move(**opened);
  if (!lock_for_drain(state.steady(), ops, file, patience)) return Takeover::Busy;
  // The size after the lock: a writer that held it may just have appended.
  Result<platform::FileStatus> st = ops.status(file);
  if (!st) {
    keep_aside(state, path, "its size could not be read: " + st.error().message());
    return Takeover::Done;
  }
  // Once this lock was had, a writer that opened the file before the rename finds the path moved
  // on and appends nothing more, so the lock is let go at once (writers waiting for it need not
  // wait for the ingest) and the file is read again through a handle of its own, a piece at a
  // time.
  file = platform::File();
  Result<std::optional<platform::File>> reading = ops.open_regular(path);
  if (!reading || !*reading) {
    keep_aside(
        state, path,
        "it could not be opened" + (reading ? std::string() : ": " + reading.error().message()));
    return Takeover::Done;
  }
  file = std::move(**reading);
  const std::uint64_t offset = marked_offset(ops, path, file, st->size);
  if (auto sought = ops.seek(file, offset); !sought) {
    keep_aside(state, path, "it could not be read: " + sought.error().message(), offset);
    return Takeover::Done;
  }
  SpoolDrainState& d = state.drain;
  d.file = path;
  d.handle = std::move(file);
  d.lines = lines::LineReader(kMaxSpoolLine, offset, platform::kFileReadPiece);
  d.offset = offset;
  d.unmarked = 0;
  d.marked_at = state.steady().now();
  return Takeover::Taken;
}

// Takes over the next file that waits: draining files left behind first, then the spool file
// itself under a fresh draining name. False when none is left in this round.
bool take_next(IntakePart& state, std::chrono::milliseconds patience) {
  // True once `path` is the drain's file; a locked one waits for the next round.
  auto take = [&](const fs::path& path) {
    const Takeover taken = take_over(state, path, patience);
    if (taken == Takeover::Busy) state.drain.busy.push_back(path);
    return taken == Takeover::Taken;
  };
  const fs::path spool = session::paths::spool_file(state.home, state.session);
  const std::vector<fs::path>& failed = state.drain.read_failed;
  for (const fs::path& left : pending_drains(state, spool)) {
    // A file whose read failed in this round waits for the next.
    if (std::find(failed.begin(), failed.end(), left) != failed.end()) continue;
    if (take(left)) return true;
  }
  platform::FileOps& ops = state.files();
  const Result<platform::FileInfo> info = ops.link_info(spool);
  if (!info) return false;
  // An empty file is one a writer has just created; it is taken once it holds a line.
  if (info->kind == platform::FileKind::kRegular && info->size == 0) return false;
  const fs::path taken = draining_path(spool);
  // From here on writers append to a fresh spool file.
  if (Result<void> renamed = ops.rename(spool, taken); !renamed) {
    log_line("spool: cannot take over " + path_lossy(spool) + ": " + renamed.error().message());
    return false;
  }
  return take(taken);
}

// What became of one line: taken (in the journal, held on disk or refused for good), or to be
// taken again later because the journal does not take envelopes now.
enum class LineOutcome { Taken, Later };

LineOutcome take_line(IntakePart& state, std::string_view line, std::size_t offset) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (utf8::trim(line).empty()) return LineOutcome::Taken;
  // Bytes: a spool line is checked on its own, so one torn or foreign line costs only itself.
  auto envelope = schema::Envelope::from_json_bytes(line);
  if (!envelope) {
    const json::ReadError* e = envelope.error().find<json::ReadError>();
    const std::string category(json::category_name(e ? e->category : json::Category::Syntax));
    reject(state.drain, "not an envelope (" + category + " at column " +
                            std::to_string(e ? e->column : 0) + ")");
    return LineOutcome::Taken;
  }
  if (envelope->session && *envelope->session != state.session) {
    reject(state.drain, "envelope for session " + session::paths::sanitize_name(first_chars(
                                                      *envelope->session, kSessionChars)));
    return LineOutcome::Taken;
  }
  // A line without a delivery id is known by its place, which a drain that runs again after a
  // crash finds the same.
  if (!envelope->delivery_id()) {
    if (!envelope->meta.is_object()) envelope->meta = json::Value::object();
    envelope->meta[std::string(schema::kDeliveryIdKey)] =
        path_lossy(state.drain.file.filename()) + "@" + std::to_string(offset);
  }
  switch (ingest(state, std::move(*envelope))) {
    case pipeline::Fate::Settled:
      break;
    case pipeline::Fate::Held: {
      // Held by the scope: on disk in the intake file before the mark passes it.
      auto written = state.intake.append(state.pipeline.scope().held().back().envelope.to_json());
      if (!written) {
        // Taken again after a pause; the copy the scope holds now is journalled once.
        log_line("intake file: " + with_causes(written.error()));
        state.drain.resume_at = state.steady().now() + kResumeDelay;
        return LineOutcome::Later;
      }
      break;
    }
    case pipeline::Fate::Queued:
    case pipeline::Fate::GivenUp:
      // Taken again once the journal takes envelopes; the copy that waits is journalled once.
      return LineOutcome::Later;
  }
  ++state.drain.accepted;
  return LineOutcome::Taken;
}

// Flushes the journal, with the count of what was set aside for coming after the session's end:
// the lines the drain moves past are gone with their file. On failure the drain pauses.
bool synced(IntakePart& state) {
  if (!record_after_end(state)) {
    state.drain.resume_at = state.steady().now() + kResumeDelay;
    return false;
  }
  auto synced = state.pipeline.sync();
  if (synced) return true;
  log_line("journal sync failed: " + with_causes(synced.error()));
  state.drain.resume_at = state.steady().now() + kResumeDelay;
  return false;
}

// Records how far the file is taken in, once the journal that holds those lines is flushed.
void mark_progress(IntakePart& state) {
  SpoolDrainState& d = state.drain;
  if (!synced(state)) return;
  auto written = platform::write_atomic(drained_mark_path(d.file), std::to_string(d.offset),
                                        platform::kPrivateFileMode, state.files());
  if (!written) log_line("spool: " + with_causes(written.error()));
  d.unmarked = 0;
  d.marked_at = state.steady().now();
}

// The file is taken in whole: it goes once the journal holding its lines is flushed.
void finish_file(IntakePart& state) {
  SpoolDrainState& d = state.drain;
  if (!synced(state)) return;
  d.handle = platform::File();
  remove_quietly(state.files(), d.file);
  remove_quietly(state.files(), drained_mark_path(d.file));
  d.file.clear();
  d.lines = lines::LineReader(kMaxSpoolLine);
  d.offset = 0;
  d.unmarked = 0;
}

// The file could not be read on: what was taken in stays journalled, and the file waits for the
// next round, which reads it again from its mark (a read that fails once, as a transient error
// makes it, sets nothing aside).
void retry_file(IntakePart& state) {
  SpoolDrainState& d = state.drain;
  if (d.unmarked > 0) mark_progress(state);
  d.read_failed.push_back(d.file);
  d.handle = platform::File();
  d.file.clear();
  d.lines = lines::LineReader(kMaxSpoolLine);
  d.offset = 0;
  d.unmarked = 0;
}

// The file could not be read to its end, in two rounds: what was taken in stays journalled, the
// file is kept aside with all its bytes.
void give_up_file(IntakePart& state) {
  SpoolDrainState& d = state.drain;
  (void)synced(state);
  d.handle = platform::File();
  keep_aside(state, d.file, "reading it failed", d.offset);
  d.file.clear();
  d.lines = lines::LineReader(kMaxSpoolLine);
  d.offset = 0;
  d.unmarked = 0;
}

// The end of a look for spool files: what it took and refused is reported.
void end_round(IntakePart& state) {
  SpoolDrainState& d = state.drain;
  d.scan_due = false;
  d.read_failed_before = std::move(d.read_failed);
  d.read_failed.clear();
  d.left_locked = std::move(d.busy);
  d.busy.clear();
  if (d.accepted > 0) log_line("drained " + std::to_string(d.accepted) + " spooled envelopes");
  d.accepted = 0;
  if (d.rejected > 0) {
    const std::string report = std::to_string(d.rejected) + " spooled line(s) rejected; first: " +
                               first_chars(d.first_rejection.value_or(""), kReportChars);
    d.rejected = 0;
    d.first_rejection.reset();
    log_line("spool: " + report);
    record_loss(state, "spool", report);
  }
  // Lines lost for want of room are said once the journal takes records again.
  report_disk_loss(state);
  report_locked_out(state);
}

}  // namespace

namespace spool_cpp {
namespace {

// What the files hold in all, as far as their sizes can be told.
std::uint64_t bytes_in(platform::FileOps& ops, const std::vector<fs::path>& files) {
  std::uint64_t bytes = 0;
  for (const fs::path& path : files) {
    if (Result<platform::FileInfo> info = ops.link_info(path)) bytes += info->size;
  }
  return bytes;
}

}  // namespace
}  // namespace spool_cpp

fs::path draining_path(const fs::path& spool) {
  return session::draining_name(spool);
}

fs::path drained_mark_path(const fs::path& draining) {
  fs::path out = draining;
  out += kMarkSuffix;
  return out;
}

bool drain_ready(IntakePart& state) {
  const SpoolDrainState& d = state.drain;
  if (!d.file.empty() || d.scan_due) {
    return state.pipeline.unjournalled() == 0 && state.steady().now() >= d.resume_at;
  }
  return false;
}

void request_drain(IntakePart& state) {
  state.drain.scan_due = true;
}

void drain_step(IntakePart& state, std::chrono::milliseconds lock_patience) {
  if (!drain_ready(state)) return;
  SpoolDrainState& d = state.drain;
  if (d.file.empty() && !take_next(state, lock_patience)) {
    end_round(state);
    return;
  }
  bool at_end = false;
  for (std::size_t n = 0; n < kSliceLines; ++n) {
    auto next = next_line(state.files(), d);
    if (!next) {
      log_line("spool: reading " + path_lossy(d.file) + " failed");
      const auto& before = d.read_failed_before;
      if (std::find(before.begin(), before.end(), d.file) == before.end()) {
        retry_file(state);
      } else {
        give_up_file(state);
      }
      return;
    }
    if (!*next) {
      at_end = true;
      break;
    }
    const lines::Line& line = **next;
    if (line.too_long) {
      // Longer than any sender writes: refused as one line, and the lines after it go on.
      reject(d, "spool line of " + std::to_string(line.length) + " bytes (over " +
                    std::to_string(kMaxSpoolLine) + ")");
    } else if (take_line(state, line.text, d.offset) == LineOutcome::Later) {
      // Taken again once the journal takes envelopes.
      d.lines.unread();
      return;
    }
    d.offset = line.end();
    ++d.unmarked;
  }
  if (at_end) {
    finish_file(state);
  } else if (d.unmarked >= kMarkLines ||
             (d.unmarked > 0 && state.steady().now() - d.marked_at >= kMarkPeriod)) {
    mark_progress(state);
  }
}

DrainLeft drain_spool(IntakePart& state, std::chrono::milliseconds patience,
                      std::chrono::milliseconds growing) {
  const wait::SteadyClock& clock = state.steady();
  // Asked for now: a pause after a failed flush does not hold it back.
  state.drain.resume_at = {};
  const wait::TimePoint last = clock.after(std::max(patience, growing));
  wait::TimePoint deadline = clock.after(patience);
  std::optional<std::uint64_t> held_bytes;
  for (;;) {
    const bool drained = wait::poll_until(
        clock, deadline, wait::Backoff::fixed(std::chrono::milliseconds(100)), [&] {
          state.drain.left_locked.clear();
          request_drain(state);
          while (drain_ready(state)) drain_step(state, session::kSpoolLockWait);
          // A file whose read failed in the round is read again in a round of its own.
          if (!state.drain.read_failed_before.empty()) {
            std::vector<fs::path> locked = std::move(state.drain.left_locked);
            request_drain(state);
            while (drain_ready(state)) drain_step(state, session::kSpoolLockWait);
            state.drain.left_locked.insert(state.drain.left_locked.end(), locked.begin(),
                                           locked.end());
          }
          // What the files held when the wait for them began.
          if (!held_bytes) held_bytes = spool_cpp::bytes_in(state.files(), state.drain.left_locked);
          return state.drain.left_locked.empty();
        });
    const wait::TimePoint now = clock.now();
    if (drained || now >= last) break;
    // A writer that goes on appending under its lock is waited for, as a writer waits for
    // another; one that adds nothing for the patience is a stopped process.
    const std::uint64_t bytes = spool_cpp::bytes_in(state.files(), state.drain.left_locked);
    if (bytes == *held_bytes) break;
    held_bytes = bytes;
    deadline = std::min(now + patience, last);
  }
  DrainLeft left;
  for (const fs::path& path : state.drain.left_locked) {
    const Result<bool> there = state.files().exists(path);
    if (!there || !*there) continue;
    const std::uint64_t lines = count_lines(state.files(), path).value_or(0);
    ++left.files;
    left.lines += lines;
    left.locked.emplace_back(path, lines);
  }
  return left;
}

}  // namespace vq::recorder
