// The journal's last record as it says of itself, read from the end of `journal.ndjson` without
// reading the rest or holding a whole line: when it was received, and its kind when it is one of
// the program's own records. What a process that does not own the journal asks of it (the time a
// session last recorded, whether it ended there).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "platform/files.hpp"

namespace vq::pipeline {

struct LastRecord {
  time::Instant received_at;
  std::string source;
  std::optional<std::string> kind;  // the payload's "kind" of a record of source "system"
};

// The last complete line of the journal file, none when it holds none or it cannot be read. A
// torn last line is not one.
std::optional<LastRecord> read_last_record(const std::filesystem::path& journal_file,
                                           platform::FileOps& files = platform::real_file_ops());

// The same of an envelope's line (a spooled one) from its first bytes, as far as they go: none
// when they do not give its time.
std::optional<LastRecord> read_envelope_head(std::string_view head);

}  // namespace vq::pipeline
