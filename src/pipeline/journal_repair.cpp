// The repair of a damaged journal, run by an open that found a line it cannot keep: the file is
// read again line by line, the records that can be kept are written to a new file in order, the
// rest goes byte for byte to a pending file (PendingAside), and the record of what was set aside
// ends the new file, which then replaces the old one in one rename. Only then are the pending lines
// added to `journal.damaged`, at the length that file had when the repair began, so that adding
// them again after a crash writes them over themselves. A crash before the rename leaves the old
// file, which the next open repairs again, the pending lines of the repair that never took its
// place dropped: each set-aside line is in `journal.damaged` once, and nothing is ever missing
// there.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/text/lines.hpp"
#include "base/text/path_text.hpp"
#include "base/time.hpp"
#include "pipeline/journal.hpp"
#include "pipeline/journal_reader.hpp"
#include "pipeline/set_aside.hpp"
#include "platform/files.hpp"
#include "schema/chain.hpp"

namespace vq::pipeline {
namespace fs = std::filesystem;

namespace {

// The new journal while a repair writes it; the lines it sets aside wait in a PendingAside of
// `journal.damaged` until it has taken the old one's place.
constexpr const char* kRepairSuffix = ".repair";
// How many set-aside lines the record names one by one.
constexpr std::size_t kNamedLines = 10;

// What the repair set aside, for the record it journals.
struct SetAside {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> named;     // the first few, described
  std::vector<std::uint64_t> breaks;  // seqs of kept records that do not link to the one before
  // Every line set aside so far is one no record could be read from (a torn write, the zeros or
  // white space after it), and no record was kept after the first of them.
  bool torn_tail = true;

  void add(std::uint64_t line_no, std::uint64_t size, const std::string& why, bool unreadable) {
    ++lines;
    bytes += size;
    torn_tail = torn_tail && unreadable;
    if (named.size() < kNamedLines) {
      named.push_back("line " + std::to_string(line_no) + " (" + why + ", " + std::to_string(size) +
                      " bytes)");
    }
  }

  std::string detail() const {
    if (lines == 0) {
      return "no line set aside; the chain breaks before record " +
             std::to_string(breaks.empty() ? 0 : breaks.front()) +
             (breaks.size() > 1 ? " and " + std::to_string(breaks.size() - 1) + " more" : "");
    }
    std::string text = "set aside " + std::to_string(lines) + " line(s) of " + Journal::kFileName +
                       " (" + std::to_string(bytes) + " bytes) in " + Journal::kDamagedFileName +
                       ": ";
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (i > 0) text += ", ";
      text += named[i];
    }
    if (lines > named.size()) text += ", and " + std::to_string(lines - named.size()) + " more";
    if (!breaks.empty()) {
      text += "; the chain breaks before record " + std::to_string(breaks.front());
      if (breaks.size() > 1) text += " and " + std::to_string(breaks.size() - 1) + " more";
    }
    return text;
  }
};

// What a crash leaves at the end of a file, and nothing else: what was set aside lies after every
// record kept, and none of it reads as a record.
schema::Envelope damage_envelope(const std::string& detail, bool torn_tail,
                                 const std::optional<std::string>& session) {
  schema::Envelope env = schema::health_envelope("journal", schema::HealthStatus::Degraded, detail);
  if (torn_tail) env.payload["data"]["torn_tail"] = true;
  env.session = session;
  return env;
}

}  // namespace

Result<std::optional<std::string>> Journal::settle_repair(platform::FileOps& files,
                                                          const fs::path& dir) {
  auto io = [](Error e) { return journal_io(std::move(e)); };
  PendingAside pending(dir / kDamagedFileName, files);
  const fs::path& pending_path = pending.path();
  auto info = files.link_info(pending_path);
  if (!info) {
    if (platform::is_not_found(info.error())) return std::optional<std::string>();
    return io(std::move(info).error().context(path_lossy(pending_path)));
  }
  if (info->kind == platform::FileKind::kDirectory || info->kind == platform::FileKind::kOther) {
    // No repair leaves anything but a file there: it holds no set-aside lines, and the journal
    // cannot open while it stands in the way.
    auto aside = set_aside_special(pending_path, files);
    if (!aside) {
      return io(std::move(aside).error().context(
          path_lossy(pending_path) + " is " + std::string(entry_kind_text(info->kind)) +
          " where the journal keeps the lines a repair sets aside, and cannot be moved aside; "
          "move it aside to open the journal"));
    }
    return std::optional<std::string>(**aside + "; it held no set-aside journal lines");
  }
  // The new journal is created before its pending lines: while it still waits under its own
  // name, it never replaced the old one, whose lines the repair run now sets aside again.
  const fs::path temp = dir / path_from_text(std::string(kFileName) + kRepairSuffix);
  auto unfinished = files.exists(temp);
  if (!unfinished) return io(std::move(unfinished).error());
  if (*unfinished) {
    if (auto r = pending.drop(); !r) return io(std::move(r).error());
    if (auto r = files.remove(temp); !r) return io(std::move(r).error());
    if (auto r = files.sync_directory(dir); !r) return io(std::move(r).error());
    return std::optional<std::string>();
  }
  if (auto folded = pending.settle(); !folded) return io(std::move(folded).error());
  return std::optional<std::string>();
}

namespace journal_repair_cpp {
namespace {

// Whether a line is what a crash leaves rather than one the journal wrote: white space alone, or
// anything with a NUL byte in it (the zeros a file system fills a torn write up with), which no
// written record holds. Told from the line's pieces in turn, for a line too long to hold.
struct CrashLeftover {
  bool nul = false;
  bool blank = true;

  void see(std::string_view piece) {
    nul = nul || piece.find('\0') != std::string_view::npos;
    blank = blank && std::all_of(piece.begin(), piece.end(), [](char c) {
              return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
            });
  }
  bool is() const { return nul || blank; }
};

bool crash_leftover(std::string_view line) {
  CrashLeftover leftover;
  leftover.see(line);
  return leftover.is();
}

}  // namespace
}  // namespace journal_repair_cpp

Result<void> Journal::repair(Journal& j, const fs::path& dir, const Replay& replay) {
  platform::FileOps& files = *j.files_;
  if (replay.visit && replay.restart) replay.restart();
  const fs::path temp = dir / path_from_text(std::string(kFileName) + kRepairSuffix);

  auto io = [](Error e) { return journal_io(std::move(e)); };
  if (auto s = files.seek(j.file_, 0); !s) return io(std::move(s).error());
  auto created = platform::AtomicFile::create(j.path_, temp, platform::kOwnFileWrite, files);
  if (!created) return io(std::move(created).error());
  platform::AtomicFile out = std::move(*created);
  PendingAside pending(dir / kDamagedFileName, files);  // begun at the first line set aside
  // A repair that fails before its new file took the old one's place leaves neither file: the
  // pending lines go first, since pending lines without the new file beside them are a finished
  // repair's, which the next open would add to journal.damaged.
  struct DropPending {
    const platform::AtomicFile& out;
    PendingAside& pending;
    bool made = false;
    ~DropPending() {
      if (made && !out.committed()) (void)pending.drop();
    }
  } drop_pending{out, pending};

  SetAside aside;
  // Whole lines set aside since the last record kept: each may be a record the backend took
  // before the line was damaged, so the record of the damage takes a seq past all of them. A
  // torn last line, or what a crash left, was never flushed whole, so never sent.
  std::uint64_t trailing_lines = 0;
  std::uint64_t kept_len = 0;
  std::uint64_t last_seq = j.base_seq_;
  std::string head = j.base_hash_;
  std::uint64_t line_no = 0;

  // Writes set-aside bytes to the pending file, begun at the first of them.
  auto put_aside = [&](std::string_view bytes) -> Result<void> {
    if (!drop_pending.made) {
      drop_pending.made = true;
      VQ_TRY(pending.begin());
    }
    return pending.add(bytes);
  };
  auto set_aside = [&](std::string_view bytes, const std::string& why,
                       bool unreadable) -> Result<void> {
    VQ_TRY(put_aside(bytes));
    aside.add(line_no, bytes.size(), why, unreadable);
    return ok();
  };

  // A line longer than any record is not held: its bytes go aside as they are read past.
  lines::LineReader lines(JournalReader::kMaxLineBytes, 0, platform::kFileReadPiece);
  Result<void> spilled = ok();
  journal_repair_cpp::CrashLeftover long_leftover;
  lines.spill_to([&](std::string_view bytes) {
    long_leftover.see(bytes);
    if (spilled) spilled = put_aside(bytes);
  });
  const lines::Read read = [&](char* buf, std::size_t size) {
    return files.read(j.file_, buf, size);
  };

  for (;;) {
    auto next = lines.next(read);
    if (!next) return io(std::move(next).error());
    if (!*next) break;
    ++line_no;
    const lines::Line& line = **next;
    if (line.too_long) {
      if (!spilled) return io(std::move(spilled).error());
      if (!line.terminated) {
        aside.add(line_no, line.length, "a torn last line", true);
        break;
      }
      if (auto w = put_aside("\n"); !w) return io(std::move(w).error());
      const bool torn = long_leftover.is();
      long_leftover = {};
      aside.add(line_no, line.length + 1, "longer than any record", torn);
      if (!torn) ++trailing_lines;
      continue;
    }
    // The line as the file holds it, its line feed after it.
    const std::string_view whole = line.raw;
    if (!line.terminated) {
      if (auto w = set_aside(whole, "a torn last line", true); !w) {
        return io(std::move(w).error());
      }
      break;
    }
    auto record = schema::JournalRecord::from_json_bytes(line.text);
    std::string why;
    if (!record) {
      why = "not a valid record";
    } else if (auto self = schema::chain::verify_records(record->prev, record->seq, {&*record, 1});
               !self) {
      why = self.error().message();
    } else if (record->seq <= last_seq) {
      why = "record " + std::to_string(record->seq) + " out of turn after record " +
            std::to_string(last_seq);
    }
    if (!why.empty()) {
      // A line that ended with its line feed was written whole: unreadable now, it is damage,
      // not what a crash tears off, unless nothing but the zeros or white space a crash leaves.
      const bool torn = !record && journal_repair_cpp::crash_leftover(whole);
      if (auto w = set_aside(whole, why, torn); !w) return io(std::move(w).error());
      if (!torn) ++trailing_lines;
      continue;
    }
    trailing_lines = 0;
    if (aside.lines > 0) aside.torn_tail = false;
    if (record->seq != last_seq + 1 || record->prev != head) aside.breaks.push_back(record->seq);
    if (auto w = out.write(whole); !w) return io(std::move(w).error());
    kept_len += whole.size();
    last_seq = record->seq;
    head = record->hash;
    if (replay.visit) replay.visit(*record);
  }

  // The record of the damage, chained onto the last record kept.
  const std::string detail = aside.detail();
  std::string line;
  schema::JournalRecord note = schema::JournalRecord::create(
      head, last_seq + trailing_lines + 1,
      damage_envelope(detail, aside.lines > 0 && aside.torn_tail && aside.breaks.empty(),
                      replay.session),
      line);
  line.push_back('\n');
  if (auto w = out.write(line); !w) return io(std::move(w).error());
  if (replay.visit) replay.visit(note);
  kept_len += line.size();

  // What was set aside is on disk before the file that no longer holds it takes the old one's
  // place.
  auto replaced = [&]() -> Result<void> {
    if (pending.begun()) VQ_TRY(pending.flush());
    VQ_TRY(out.finish());
    j.file_ = platform::File();
    VQ_TRY(out.commit());
    VQ_ASSIGN(j.file_, files.open(j.path_, platform::OpenMode::kAppendCreate));
    return ok();
  }();
  if (!replaced) return io(std::move(replaced).error());
  if (aside.lines > 0) {
    if (auto folded = pending.settle(); !folded) return io(std::move(folded).error());
  }

  j.last_seq_ = note.seq;
  j.head_ = note.hash;
  j.valid_len_ = kept_len;
  j.durable_len_ = kept_len;
  j.durable_ = DurableHead::create(j.last_seq_, j.head_);
  j.repaired_ = detail;
  return ok();
}

}  // namespace vq::pipeline
