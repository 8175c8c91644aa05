// Follows a session's journal through a read-only handle of its own, handing out raw record
// lines with their sequence numbers, never past the bound a caller takes from the durable head.
// It checks only that sequence numbers go forward (a repaired journal may skip some); the chain
// is the journal's business.
// The upload client posts the lines byte for byte; `inspect` lists them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/text/lines.hpp"
#include "platform/files.hpp"

namespace vq::pipeline {

// One record line without its "\n", and the seq it carries.
struct JournalLine {
  std::string text;
  std::uint64_t seq = 0;
};

class JournalReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  // The longest line taken for a record: far above any envelope the recorder takes in.
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

  // Opens `path` (a journal.ndjson) for reading; the base is read from `journal.base` beside it.
  static Result<JournalReader> open(const std::filesystem::path& path,
                                    platform::FileOps* files = nullptr);

  // The next complete line, or none when no complete line is there yet (a line still being
  // written is left for a later call). A line that is not a record (one longer than any record,
  // kMaxLineBytes, too) gives `Corrupt`, a seq that goes back `Chain`; either way the line is
  // consumed and `next_seq` stays.
  Result<std::optional<JournalLine>> next_line();
  // Moves to the line that carries `seq` (at least the first one after the base). Going back to
  // within the last batch starts from where that batch began; going back further reads the file
  // again from its first line. Stops without error at the end of what is written.
  Result<void> seek(std::uint64_t seq);
  // Up to `max_records` lines (at least one) while their sizes, each with its "\n", stay below
  // `max_bytes`, reading nothing beyond `durable_seq`.
  Result<std::vector<JournalLine>> read_batch(std::uint64_t durable_seq, std::uint64_t max_records,
                                              std::uint64_t max_bytes);

  std::uint64_t next_seq() const { return next_seq_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t base_seq() const { return base_seq_; }

 private:
  JournalReader() = default;
  // Reads on from file offset `offset`, where a line begins.
  Result<void> restart_at(std::uint64_t offset);

  platform::FileOps* files_ = nullptr;
  std::filesystem::path path_;
  platform::File file_;
  lines::LineReader lines_{kMaxLineBytes, 0, kBufferSize};
  std::uint64_t base_seq_ = 0;
  std::uint64_t next_seq_ = 1;

  // Where the last batch began, so a retry of the same upload goes back without a rescan.
  struct Mark {
    std::uint64_t seq = 0;
    std::uint64_t offset = 0;
  };
  std::optional<Mark> batch_start_;
};

}  // namespace vq::pipeline
