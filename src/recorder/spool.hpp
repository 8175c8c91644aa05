// The spool drain: envelopes that other processes of the session appended to the session's
// spool file while the recorder did not answer are taken over and ingested.
//
// Writers and the drainer agree through flock on the file itself. A writer opens the spool
// path, locks it, checks the path still names the file it opened, appends one line and
// unlocks. The drainer renames the spool file to a draining name of its own, locks that file
// (waiting out a writer that opened it before the rename) and only then reads it, so no line
// can land in a file after it was read. A draining file is deleted only once the journal that
// holds its lines has been flushed; one left behind by a recorder that died is drained at the
// next start. A file that cannot be read whole is kept beside under another name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "recorder/state.hpp"

namespace vq::recorder {

// The largest draining file that is read (256 MiB); a larger one is kept aside unread.
inline constexpr std::uint64_t kSpoolLimit = 268'435'456;

// `spool` with its extension replaced by "draining{pid}".
std::filesystem::path draining_path(const std::filesystem::path& spool, long pid);

// Takes in every draining file of the session that is still there (oldest first), then the
// spool file itself: each acceptable line goes through `ingest` in file order. Refused lines are
// counted, logged ("spool: {n} spooled line(s) rejected; first: {reason}") and reported as a
// degraded "spool" health event. Nothing reaches the caller.
void drain_spool(RecorderState& state);

}  // namespace vq::recorder
