#include "pipeline/journal_reader.hpp"

#include <algorithm>
#include <cstring>

#include "pipeline/journal.hpp"
#include "pipeline/journal_error.hpp"
#include "schema/journal_record.hpp"

namespace vq::pipeline {
namespace fs = std::filesystem;

Result<JournalReader> JournalReader::open(const fs::path& path, platform::FileOps* files) {
  JournalReader r;
  r.files_ = files ? files : &platform::real_file_ops();
  r.path_ = path;
  if (path.has_parent_path()) {
    VQ_ASSIGN(schema::Base base, journal::read_base(path.parent_path(), *r.files_));
    r.base_seq_ = base.seq;
  }
  auto opened = r.files_->open(path, platform::OpenMode::kRead);
  if (!opened) return journal_io(std::move(opened).error());
  r.file_ = std::move(*opened);
  r.next_seq_ = r.base_seq_ + 1;
  return r;
}

Result<void> JournalReader::restart_at(std::uint64_t offset) {
  VQ_TRY(files_->seek(file_, offset));
  lines_ = lines::LineReader(kMaxLineBytes, offset, kBufferSize);
  return ok();
}

Result<std::optional<JournalLine>> JournalReader::next_line() {
  // A line still being written stays held, and a failed read loses nothing: a later call goes
  // on where this one stopped.
  auto next =
      lines_.next([this](char* buf, std::size_t size) { return files_->read(file_, buf, size); },
                  lines::Last::kWait);
  if (!next) return journal_io(std::move(next).error());
  if (!*next) return std::optional<JournalLine>{};
  if ((*next)->too_long) {
    return journal_corrupt(next_seq_, "a line of " + std::to_string((*next)->length) +
                                          " bytes, longer than any record");
  }
  std::string text = lines_.take_text((*next)->length);
  auto seq = schema::SeqOnly::from_json_bytes(text);
  if (!seq) return journal_corrupt(next_seq_, seq.error().message());
  // Further on in the numbering is a gap that a repair of the journal left (the lines it set
  // aside); only a seq that goes back is out of turn.
  if (seq->seq < next_seq_) {
    return journal_chain(schema::ChainError::gap(next_seq_, seq->seq));
  }
  next_seq_ = seq->seq + 1;
  return std::optional<JournalLine>{JournalLine{std::move(text), seq->seq}};
}

Result<void> JournalReader::seek(std::uint64_t seq) {
  std::uint64_t target = std::max(seq, base_seq_ + 1);
  if (target < next_seq_) {
    if (batch_start_ && batch_start_->seq <= target) {
      if (auto s = restart_at(batch_start_->offset); !s) return journal_io(std::move(s).error());
      next_seq_ = batch_start_->seq;
    } else {
      auto opened = files_->open(path_, platform::OpenMode::kRead);
      if (!opened) return journal_io(std::move(opened).error());
      file_ = std::move(*opened);
      lines_ = lines::LineReader(kMaxLineBytes, 0, kBufferSize);
      next_seq_ = base_seq_ + 1;
      batch_start_.reset();
    }
  }
  while (next_seq_ < target) {
    const std::uint64_t at = lines_.offset();
    VQ_ASSIGN(std::optional<JournalLine> line, next_line());
    if (!line) break;
    if (line->seq >= target) {
      // Past a gap: the line is the first wanted, and is read again.
      if (auto back = restart_at(at); !back) return journal_io(std::move(back).error());
      next_seq_ = line->seq;
      break;
    }
  }
  return ok();
}

Result<std::vector<JournalLine>> JournalReader::read_batch(std::uint64_t durable_seq,
                                                           std::uint64_t max_records,
                                                           std::uint64_t max_bytes) {
  std::uint64_t limit = max_records == 0 ? 1 : max_records;
  std::vector<JournalLine> out;
  if (next_seq_ > durable_seq) return out;
  batch_start_ = Mark{next_seq_, lines_.offset()};
  std::uint64_t bytes = 0;
  while (next_seq_ <= durable_seq && out.size() < limit && (out.empty() || bytes < max_bytes)) {
    VQ_ASSIGN(std::optional<JournalLine> line, next_line());
    if (!line) break;
    bytes += line->text.size() + 1;
    out.push_back(std::move(*line));
  }
  return out;
}

}  // namespace vq::pipeline
