// The session bundle: one gzip-compressed tar archive with everything that describes a recording
// (the raw journal, the derived events, the summary, the manifest and the workspace snapshot),
// uploaded to the backend and checked offline by `replay`.
//
// Its bytes are fixed by its inputs alone: tar headers with mode 0600 and time 0 for the entries
// the bundle writes, a gzip header with time 0 and operating system 255, deflate at level 6, so
// the same inputs give the same file twice. It is written under a temporary name, flushed to
// disk and renamed into place, so the bundle path only ever holds a complete archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "derive/summary.hpp"
#include "platform/files.hpp"
#include "schema/events/event.hpp"

namespace vq::schema {
struct Manifest;
}  // namespace vq::schema

namespace vq::pipeline {

// A written bundle: what the session record keeps of it (its BundleRef is made from these).
struct BundleRef {
  std::filesystem::path path;  // as given to the writer
  std::uint64_t bytes = 0;     // counted while the finished file was hashed
  std::string sha256;          // lowercase hex of the finished file

  friend bool operator==(const BundleRef&, const BundleRef&) = default;
};

namespace bundle {

// The lines of the recorder's intake file that could no longer be read, kept byte for byte
// beside the journal; the bundle carries them as it carries `journal.damaged`.
inline constexpr const char* kIntakeDamagedFileName = "intake.damaged";

// The temporary file of a bundle path: its last extension replaced by "partial" (added when it
// has none), so bundle.tar.gz is written as bundle.tar.partial.
std::filesystem::path partial_path(const std::filesystem::path& bundle_path);

// Hands each event to the sink, in order, once; stops at the sink's first error.
using EventSink = std::function<Result<void>(const schema::Event&)>;
using EventSource = std::function<Result<void>(const EventSink&)>;

// Writes the bundle: `journal.ndjson` (the journal file up to its last line end),
// `events.ndjson` (one compact event per line), `summary.json` (pretty, no final newline),
// `manifest.toml` when a manifest is given, `snapshot/<file name>` when a snapshot is, and
// `journal.damaged` (what the journal set aside, byte for byte) and `intake.damaged` (what the
// recorder set aside of its intake file) when those files are beside the journal. The events are
// those `events` derives once, so that they are never held together: their lines are written to
// a private file beside the temporary bundle (its name followed by ".events"), removed once they
// are in the archive.
// Errors: the I/O error of creating the parent directory; "creating {tmp}", "creating {file}",
// "reading {file}", "reading {journal}" and "reading {snapshot}" over theirs; "snapshot path has
// no file name"; the TOML writer's message; the source's own; the bare I/O error of writing,
// renaming and hashing. A failure removes the temporary file and leaves the bundle path
// untouched (unless it comes from hashing the renamed file).
Result<BundleRef> write_streamed_bundle(const std::filesystem::path& bundle_path,
                                        const std::filesystem::path& journal_path,
                                        const EventSource& events,
                                        const derive::SessionSummary& summary,
                                        const schema::Manifest* manifest,
                                        const std::optional<std::filesystem::path>& snapshot_path,
                                        platform::FileOps& ops = platform::real_file_ops());

}  // namespace bundle
}  // namespace vq::pipeline
