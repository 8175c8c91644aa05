// Reading a session bundle (a gzip-compressed tar archive) for replay. The bundle comes from
// outside, so it is read as a stream and never unpacked to disk: the journal is handed on line
// by line as it is read, the summary is held whole up to a cap, the rest is skipped; an entry
// whose name is absolute or climbs with ".." is skipped and named, so the report can say so.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "base/error.hpp"

#include "base/json.hpp"

namespace vq::replay {

// What replay holds whole is far larger than any real one, and no larger.
inline constexpr std::size_t kMaxSummaryBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxJournalLineBytes = std::size_t{64} << 20;

struct BundleContents {
  bool has_journal = false;                 // a journal.ndjson entry was read
  std::optional<std::string> journal;       // journal.ndjson as UTF-8 text (read_bundle(path))
  std::optional<json::Value> summary;       // summary.json when it holds one JSON document
  std::vector<std::string> unsafe_entries;  // skipped: absolute, or with a ".." component
};

// Takes journal.ndjson as it is read: `start` at the beginning of each entry of that name (a
// later one replaces what an earlier one gave), then each line, without its "\n", in order.
struct JournalSink {
  std::function<void()> start;
  std::function<Result<void>(std::string_view line)> line;
};

// The entries "journal.ndjson" and "summary.json" of the bundle at `path` (leading "./" of a
// name ignored; a later entry of one name replaces an earlier one; others are skipped), the
// journal handed to `sink` line by line. Errors: "open {path}" over the OS error; "invalid gzip
// header" for a file that is not gzip; the archive reader's message for one that is not tar,
// damaged or cut short; "stream did not contain valid UTF-8" for an entry used that is not
// text; "bundle entry summary.json is larger than 64 MiB"; "journal line {n} is longer than
// 64 MiB" (n counting every line from 1); the sink's own errors.
Result<BundleContents> read_bundle(const std::filesystem::path& path, const JournalSink& sink);

// The same, with the journal's text gathered into `journal`.
Result<BundleContents> read_bundle(const std::filesystem::path& path);

}  // namespace vq::replay
