#include "base/text/lines.hpp"

namespace vq::lines {

std::string_view without_cr(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

LineReader::LineReader(std::size_t max_line, std::uint64_t offset, std::size_t piece,
                       char separator)
    : max_line_(max_line),
      separator_(separator),
      piece_(piece == 0 ? kPiece : piece),
      base_(offset) {}

std::uint64_t LineReader::offset() const {
  return skipping_ ? skip_start_ : base_ + start_;
}

void LineReader::compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  base_ += start_;
  start_ = 0;
  may_unread_ = false;
}

void LineReader::feed(std::string_view bytes) {
  compact();
  buffer_.append(bytes);
}

void LineReader::end_input() {
  ended_ = true;
}

std::optional<Line> LineReader::take(Last last) {
  may_unread_ = false;
  for (;;) {
    if (skipping_) {
      const std::size_t nl = buffer_.find(separator_, start_);
      if (nl != std::string::npos) {
        spill(std::string_view(buffer_).substr(start_, nl - start_));
        skipped_ += nl - start_;
        start_ = nl + 1;
        scanned_ = 0;
        skipping_ = false;
        return Line{{}, {}, skip_start_, skipped_, true, true};
      }
      // Nothing of it is kept.
      spill(std::string_view(buffer_).substr(start_));
      skipped_ += held();
      base_ += buffer_.size();
      buffer_.clear();
      start_ = scanned_ = 0;
      if (!ended_ || last == Last::kWait) return std::nullopt;
      skipping_ = false;
      return Line{{}, {}, skip_start_, skipped_, false, true};
    }
    const std::size_t nl = buffer_.find(separator_, start_ + scanned_);
    const bool at_end = nl == std::string::npos;
    if (at_end) {
      scanned_ = held();
      // Past the cap whatever follows (a "\r" it may still end with included): read past.
      if (scanned_ > max_line_ + (separator_ == '\n' ? 1 : 0)) {
        skipping_ = true;
        skip_start_ = base_ + start_;
        skipped_ = 0;
        continue;
      }
      if (!ended_ || scanned_ == 0 || last == Last::kWait) return std::nullopt;
    }
    const std::size_t length = at_end ? scanned_ : nl - start_;
    const std::string_view text(buffer_.data() + start_, length);
    Line line{text, {text.data(), length + (at_end ? 0 : 1)}, base_ + start_, length, !at_end,
              false};
    if (capped(text).size() > max_line_) {
      // Its end came in the read that took it past the cap.
      spill(text);
      line.text = line.raw = {};
      line.too_long = true;
    } else {
      last_start_ = start_;
      may_unread_ = true;
    }
    start_ = at_end ? buffer_.size() : nl + 1;
    scanned_ = 0;
    return line;
  }
}

Result<std::optional<Line>> LineReader::next(const Read& read, Last last) {
  // What a growing input holds may have grown since the last call.
  if (last == Last::kWait) ended_ = false;
  for (;;) {
    if (std::optional<Line> line = take(last)) return line;
    if (ended_) return std::optional<Line>();
    compact();
    const std::size_t had = buffer_.size();
    buffer_.resize(had + piece_);
    Result<std::size_t> n = read(buffer_.data() + had, piece_);
    buffer_.resize(had + (n ? *n : 0));
    if (!n) return std::move(n).error();
    if (*n == 0) ended_ = true;
  }
}

void LineReader::unread() {
  if (!may_unread_) return;
  start_ = last_start_;
  scanned_ = 0;
  may_unread_ = false;
}

std::string LineReader::take_text(std::size_t size) {
  if (!may_unread_) return std::string();
  may_unread_ = false;
  // The smaller part is copied: the line, or what follows it.
  if (size < buffer_.size() - start_) return std::string(buffer_, last_start_, size);
  std::string rest(buffer_, start_);
  base_ += start_;
  buffer_.resize(last_start_ + size);
  buffer_.erase(0, last_start_);
  std::string text = std::move(buffer_);
  buffer_ = std::move(rest);
  start_ = scanned_ = 0;
  return text;
}

void LineReader::resume_skip(std::uint64_t line_start, std::uint64_t at) {
  buffer_.clear();
  base_ = at;
  start_ = scanned_ = 0;
  ended_ = false;
  may_unread_ = false;
  skipping_ = true;
  skip_start_ = line_start;
  skipped_ = at - line_start;
}

void LineReader::release(std::size_t keep) {
  if (held() != 0 || buffer_.capacity() <= keep) return;
  base_ += buffer_.size();
  std::string().swap(buffer_);
  start_ = scanned_ = 0;
  may_unread_ = false;
}

}  // namespace vq::lines
