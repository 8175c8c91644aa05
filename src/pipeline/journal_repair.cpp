// The repair of a damaged journal, run by an open that found a line it cannot keep: the file is
// read again line by line, the records that can be kept are written to a new file in order, the
// rest goes to `journal.damaged` byte for byte, and the record of what was set aside ends the new
// file, which then replaces the old one in one rename. A crash before the rename leaves the old
// file, which the next open repairs again (its damaged lines may then be in `journal.damaged`
// twice; nothing is ever missing there).
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "base/time.hpp"
#include "pipeline/journal.hpp"
#include "schema/chain.hpp"

namespace vq::pipeline {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 20;
// How many set-aside lines the record names one by one.
constexpr std::size_t kNamedLines = 10;

// The lines of an open file, each with its line feed when it has one.
class LineReader {
 public:
  LineReader(platform::FileOps& files, platform::File& file) : files_(files), file_(file) {}

  // The next line, line feed included; none at the end of the file.
  Result<std::optional<std::string_view>> next() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    std::size_t searched = 0;
    for (;;) {
      const std::size_t nl = buf_.find('\n', searched);
      if (nl != std::string::npos) {
        pos_ = nl + 1;
        return std::optional<std::string_view>(std::string_view(buf_).substr(0, pos_));
      }
      searched = buf_.size();
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string_view>();
        pos_ = buf_.size();
        return std::optional<std::string_view>(std::string_view(buf_));
      }
      const std::size_t had = buf_.size();
      buf_.resize(had + kReadPiece);
      auto n = files_.read(file_, buf_.data() + had, kReadPiece);
      buf_.resize(had + (n ? *n : 0));
      if (!n) return std::move(n).error();
      if (*n == 0) eof_ = true;
    }
  }

 private:
  platform::FileOps& files_;
  platform::File& file_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// What the repair set aside, for the record it journals.
struct SetAside {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> named;     // the first few, described
  std::vector<std::uint64_t> breaks;  // seqs of kept records that do not link to the one before

  void add(std::uint64_t line_no, std::uint64_t size, const std::string& why) {
    ++lines;
    bytes += size;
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

schema::Envelope damage_envelope(const std::string& detail,
                                 const std::optional<std::string>& session) {
  schema::Envelope env;
  env.session = session;
  env.source = "system";
  env.surface = schema::Surface::System;
  env.received_at = time::now_utc();
  json::Value data = json::Value::object();
  data["observer"] = "journal";
  data["status"] = "degraded";
  data["detail"] = detail;
  env.payload = json::Value::object();
  env.payload["kind"] = "session.health";
  env.payload["data"] = std::move(data);
  return env;
}

}  // namespace

Result<void> Journal::repair(Journal& j, const fs::path& dir, const Replay& replay) {
  platform::FileOps& files = *j.files_;
  if (replay.visit && replay.restart) replay.restart();
  const fs::path temp = dir / path_from_text(std::string(kFileName) + ".repair");
  const fs::path damaged_path = dir / kDamagedFileName;

  auto io = [](Error e) { return journal_io(std::move(e)); };
  if (auto s = files.seek(j.file_, 0); !s) return io(std::move(s).error());
  auto created = files.create(temp, platform::CreateMode::kTruncate, platform::kPrivateFileMode);
  if (!created) return io(std::move(created).error());
  platform::File out = std::move(*created);
  platform::File damaged;  // opened at the first line set aside

  SetAside aside;
  std::uint64_t kept_len = 0;
  std::uint64_t last_seq = j.base_seq_;
  std::string head = j.base_hash_;
  std::uint64_t line_no = 0;
  LineReader lines(files, j.file_);

  auto set_aside = [&](std::string_view bytes, const std::string& why) -> Result<void> {
    if (!damaged.is_open()) {
      VQ_ASSIGN(damaged, files.open(damaged_path, platform::OpenMode::kAppendCreate));
    }
    VQ_TRY(platform::write_all(files, damaged, bytes));
    aside.add(line_no, bytes.size(), why);
    return ok();
  };

  for (;;) {
    auto next = lines.next();
    if (!next) return io(std::move(next).error());
    if (!*next) break;
    ++line_no;
    const std::string_view whole = **next;
    if (whole.back() != '\n') {
      if (auto w = set_aside(whole, "a torn last line"); !w) return io(std::move(w).error());
      break;
    }
    auto record = schema::JournalRecord::from_json_bytes(whole.substr(0, whole.size() - 1));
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
      if (auto w = set_aside(whole, why); !w) return io(std::move(w).error());
      continue;
    }
    if (record->seq != last_seq + 1 || record->prev != head) aside.breaks.push_back(record->seq);
    if (auto w = platform::write_all(files, out, whole); !w) return io(std::move(w).error());
    kept_len += whole.size();
    last_seq = record->seq;
    head = record->hash;
    if (replay.visit) replay.visit(*record);
  }

  // The record of the damage, chained onto the last record kept.
  const std::string detail = aside.detail();
  std::string line;
  schema::JournalRecord note = schema::JournalRecord::create(
      head, last_seq + 1, damage_envelope(detail, replay.session), line);
  line.push_back('\n');
  if (auto w = platform::write_all(files, out, line); !w) return io(std::move(w).error());
  if (replay.visit) replay.visit(note);
  kept_len += line.size();

  // What was set aside is on disk before the file that no longer holds it takes the old one's
  // place.
  auto replaced = [&]() -> Result<void> {
    if (damaged.is_open()) VQ_TRY(files.sync(damaged));
    damaged = platform::File();
    VQ_TRY(files.sync(out));
    out = platform::File();
    j.file_ = platform::File();
    VQ_TRY(files.rename(temp, j.path_));
    VQ_TRY(files.sync_directory(dir));
    VQ_ASSIGN(j.file_, files.open(j.path_, platform::OpenMode::kAppendCreate));
    return ok();
  }();
  if (!replaced) return io(std::move(replaced).error());

  j.last_seq_ = note.seq;
  j.head_ = note.hash;
  j.valid_len_ = kept_len;
  j.durable_len_ = kept_len;
  j.durable_ = DurableHead::create(j.last_seq_, j.head_);
  j.repaired_ = detail;
  return ok();
}

}  // namespace vq::pipeline
