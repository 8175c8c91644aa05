// Reading a session bundle (a gzip-compressed tar archive) for replay. The bundle comes from
// outside, so it is read as a stream and never unpacked to disk: the journal can be handed on
// line by line as it is read, the summary is held whole up to a cap, the rest is skipped; an entry
// whose name is absolute or climbs with ".." is skipped and named, so the report can say so.
// Whatever departs from what the program's own writer makes (a name twice, an entry it never
// writes, bytes after the gzip stream) is kept as a finding for the report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "base/error.hpp"

#include "base/json/json.hpp"
#include "pipeline/journal_reader.hpp"
#include "replay/integrity.hpp"

namespace vq::replay {

// What replay holds whole is far larger than any real one, and no larger.
inline constexpr std::size_t kMaxSummaryBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxJournalLineBytes = pipeline::JournalReader::kMaxLineBytes;

// The keys of summary.json that replay compares with its own summary, in this order.
inline constexpr std::string_view kSummaryKeys[] = {"prompts", "responses", "turns", "tool_calls",
                                                    "files_touched"};

struct BundleContents {
  bool has_journal = false;                 // a journal.ndjson entry was read
  std::optional<std::string> journal;       // journal.ndjson as UTF-8 text (read_bundle(path))
  std::optional<json::Value> summary;       // summary.json when it holds one JSON document
  std::vector<std::string> unsafe_entries;  // skipped: absolute, or with a ".." component
  // The size of journal.damaged (the journal lines the recorder set aside), when the bundle
  // carries one.
  std::optional<std::uint64_t> damaged_bytes;
  // The size of intake.damaged (the intake lines the recorder set aside), when the bundle
  // carries one.
  std::optional<std::uint64_t> intake_damaged_bytes;
  // Signals about the bundle itself: `bundle_entry` for a duplicate or unexpected entry or
  // bytes after the gzip stream, `summary_unreadable` (critical) for a summary.json that is not
  // JSON text or holds no summary (not an object with one of kSummaryKeys).
  std::vector<ReplaySignal> findings;
};

// The entries "journal.ndjson" and "summary.json" of the bundle at `path` (leading "./" of a
// name ignored; a later entry of one name replaces an earlier one, and the duplicate is a
// finding; others are skipped). Only the first gzip member is read.
// Errors: "open {path}" over the OS error; "invalid gzip header" (not gzip); "bundle is
// cut short: ..." and "damaged gzip stream: ..."; the archive reader's message for a stream that
// is not tar or is damaged; "bundle entry {name} is a {type}, not a regular file" for an entry
// that is neither a regular file nor a directory; "bundle entry journal.ndjson, journal line {n}:
// stream did not contain valid UTF-8" (lines counted as the journal's records are).
// "bundle entry summary.json is larger than 64 MiB".
Result<BundleContents> read_bundle(const std::filesystem::path& path);

// Takes journal.ndjson as it is read: `start` at the beginning of each entry of that name (a
// later one replaces what an earlier one gave), then each line, without its "\n", in order.
struct JournalSink {
  std::function<void()> start;
  std::function<Result<void>(std::string_view line)> line;
};

// The same, with the journal handed to `sink` line by line as it streams by, never held whole:
// its UTF-8 is checked line by line, and a line over 64 MiB is the error "bundle entry
// journal.ndjson, journal line {n}: longer than 64 MiB"; the sink's own errors end the read.
Result<BundleContents> read_bundle(const std::filesystem::path& path, const JournalSink& sink);

}  // namespace vq::replay
