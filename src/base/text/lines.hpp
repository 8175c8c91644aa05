// The one reader of lines: input split at line feeds (or at another separator: NUL-ended frames,
// say), each line held only up to a cap, so memory stays within the cap and one read whatever the
// input holds. A longer line is read past without being held (its bytes may be handed to a sink
// as they go by) and given as a line that is only its place and length. Bytes come either pulled
// through a read function (a file, a stream) or pushed by a caller that reads them itself (a
// socket that must not block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vq::lines {

// Where a pulling reader's bytes come from: how many it put into `buf` (at most `size`); 0 at
// the end of the input, or of what a growing file holds now.
using Read = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

// What a last line that the input ends without a line feed is.
enum class Last {
  kLine,  // a line: the input is complete
  kWait,  // not yet: the input may grow, and the line is given once its line feed comes
};

struct Line {
  // Its bytes before the line feed (a "\r" before it included); empty when too long. Valid until
  // the reader is next called.
  std::string_view text;
  // The same followed by its line feed when it has one: the line as the input holds it.
  std::string_view raw;
  std::uint64_t offset = 0;  // where it begins in the input
  std::uint64_t length = 0;  // its bytes before the line feed, also when too long
  bool terminated = false;   // a line feed ends it (not so a last line the input ends without)
  bool too_long = false;     // past the cap: read past, not held
  // Where the next line begins.
  std::uint64_t end() const { return offset + length + (terminated ? 1 : 0); }
};

// `text` without one "\r" at its end.
std::string_view without_cr(std::string_view text);

class LineReader {
 public:
  static constexpr std::size_t kPiece = std::size_t{64} << 10;

  // Lines whose bytes before the line feed (a "\r" just before it aside) exceed `max_line` are
  // too long. The input's first byte is at `offset`; a pulling reader asks for `piece` bytes at
  // a time. With another `separator` than the line feed, that byte ends each line ("line feed"
  // below means it) and no "\r" is set aside.
  explicit LineReader(std::size_t max_line, std::uint64_t offset = 0, std::size_t piece = kPiece,
                      char separator = '\n');

  // Pulling: the next line, reading through `read` as it needs; none at the end of the input
  // (with Last::kWait: of what it holds now; a later call reads on). A failed read is returned
  // and loses nothing: a later call reads on from where it failed.
  Result<std::optional<Line>> next(const Read& read, Last last = Last::kLine);

  // Pushing: bytes as they come, then the end of the input.
  void feed(std::string_view bytes);
  void end_input();
  // The next line of what was fed; none until more is fed (or, at the end, none left).
  std::optional<Line> take(Last last = Last::kLine);

  // The line given last (not a too long one) is given again by the next call.
  void unread();
  // The first `size` bytes of the line given last, moved out of the reader where that spares a
  // copy (a long line that ends what is held); `unread` cannot give that line again.
  std::string take_text(std::size_t size);

  // Bytes of too long lines, handed over as they are read past (their line feeds not included).
  void spill_to(std::function<void(std::string_view)> sink) { spill_ = std::move(sink); }
  // Goes on inside a too long line that began at `line_start`, whose bytes up to `at` were read
  // past already: the next byte read is the one at `at`. What is held goes.
  void resume_skip(std::uint64_t line_start, std::uint64_t at);

  // Where the next line begins (a too long one being read past included).
  std::uint64_t offset() const;
  // Where the next byte read lies in the input.
  std::uint64_t read_offset() const { return base_ + buffer_.size(); }
  // Inside a too long line whose end has not been read yet.
  bool skipping() const { return skipping_; }
  // Bytes held that no line given yet took.
  std::size_t held() const { return buffer_.size() - start_; }
  // Holds the start of a line whose line feed has not been read yet.
  bool mid_line() const { return held() > 0 && scanned_ == held(); }
  // The memory the reader holds for its bytes.
  std::size_t capacity() const { return buffer_.capacity(); }
  // Gives that memory back when nothing is held and it is more than `keep`.
  void release(std::size_t keep);

 private:
  // Drops the bytes lines took, so the buffer starts at the next line.
  void compact();
  void spill(std::string_view bytes) {
    if (spill_ && !bytes.empty()) spill_(bytes);
  }
  // `text` without what a line may carry past its cap: one "\r" before a line feed.
  std::string_view capped(std::string_view text) const {
    return separator_ == '\n' ? without_cr(text) : text;
  }

  std::size_t max_line_;
  char separator_;
  std::size_t piece_;
  std::string buffer_;
  std::uint64_t base_ = 0;        // input offset of buffer_[0]
  std::size_t start_ = 0;         // where the next line begins in buffer_
  std::size_t scanned_ = 0;       // buffer_ holds no line feed in [start_, start_ + scanned_)
  bool ended_ = false;            // the input (or what it holds now) has been read to its end
  bool skipping_ = false;         // inside a too long line
  std::uint64_t skip_start_ = 0;  // its offset
  std::uint64_t skipped_ = 0;     // its bytes read past so far
  // The line given last, for unread and take_text: where it begins in buffer_ and whether the
  // reader may give it again.
  std::size_t last_start_ = 0;
  bool may_unread_ = false;
  std::function<void(std::string_view)> spill_;
};

}  // namespace vq::lines
