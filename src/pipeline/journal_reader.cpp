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
  r.buf_.resize(kBufferSize);
  return r;
}

void JournalReader::reset_buffer(std::uint64_t offset) {
  pos_ = 0;
  len_ = 0;
  offset_ = offset;
}

Result<void> JournalReader::step_back(std::uint64_t to) {
  std::uint64_t taken = offset_ - to;
  if (taken <= pos_) {  // the bytes are all still in the buffer
    pos_ -= static_cast<std::size_t>(taken);
    offset_ = to;
    return ok();
  }
  VQ_TRY(files_->seek(file_, to));
  reset_buffer(to);
  return ok();
}

Result<std::optional<JournalLine>> JournalReader::next_line() {
  const std::uint64_t start = offset_;
  std::string text;
  bool complete = false;
  for (;;) {
    if (pos_ == len_) {
      auto n = files_->read(file_, buf_.data(), buf_.size());
      if (!n) {
        // Leave the reader where the line began, so a later call reads it whole.
        (void)step_back(start);
        return journal_io(std::move(n).error());
      }
      if (*n == 0) break;
      pos_ = 0;
      len_ = *n;
    }
    const char* from = buf_.data() + pos_;
    std::size_t avail = len_ - pos_;
    if (const void* nl = std::memchr(from, '\n', avail)) {
      std::size_t k = static_cast<const char*>(nl) - from;
      text.append(from, k);
      pos_ += k + 1;
      offset_ += k + 1;
      complete = true;
      break;
    }
    text.append(from, avail);
    pos_ = len_;
    offset_ += avail;
  }

  if (!complete) {
    // A line still being written: the next call starts again at its beginning.
    if (auto back = step_back(start); !back) return journal_io(std::move(back).error());
    return std::optional<JournalLine>{};
  }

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
      if (auto s = files_->seek(file_, batch_start_->offset); !s) {
        return journal_io(std::move(s).error());
      }
      reset_buffer(batch_start_->offset);
      next_seq_ = batch_start_->seq;
    } else {
      auto opened = files_->open(path_, platform::OpenMode::kRead);
      if (!opened) return journal_io(std::move(opened).error());
      file_ = std::move(*opened);
      reset_buffer(0);
      next_seq_ = base_seq_ + 1;
      batch_start_.reset();
    }
  }
  while (next_seq_ < target) {
    const std::uint64_t at = offset_;
    VQ_ASSIGN(std::optional<JournalLine> line, next_line());
    if (!line) break;
    if (line->seq >= target) {
      // Past a gap: the line is the first wanted, and is read again.
      if (auto back = step_back(at); !back) return journal_io(std::move(back).error());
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
  batch_start_ = Mark{next_seq_, offset_};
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
