// Reading a session bundle (a gzip-compressed tar archive) for replay. The bundle comes from
// outside, so it is read as a stream and never unpacked to disk: only the two entries replay
// uses are kept, each at most as large as its header says; an entry whose name is absolute or
// climbs with ".." is skipped and named, so the report can say so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "base/error.hpp"

#include "base/json.hpp"

namespace vq::replay {

struct BundleContents {
  std::optional<std::string> journal;       // journal.ndjson as UTF-8 text
  std::optional<json::Value> summary;       // summary.json when it holds one JSON document
  std::vector<std::string> unsafe_entries;  // skipped: absolute, or with a ".." component
};

// The entries "journal.ndjson" and "summary.json" of the bundle at `path` (leading "./" of a
// name ignored; a later entry of one name replaces an earlier one; others are skipped).
// Errors: "open {path}" over the OS error; "invalid gzip header" for a file that is not gzip;
// the archive reader's message for one that is not tar, damaged or cut short; "stream did not
// contain valid UTF-8" for an entry used that is not text.
Result<BundleContents> read_bundle(const std::filesystem::path& path);

}  // namespace vq::replay
