// Setting aside what the program cannot use where it stands, so that it is kept for whoever looks
// and the program goes on: one way for every file of the recording.
// - An entry that cannot be read in place (a folder, FIFO or link where a file of the program's
//   own belongs, a spool file that cannot be opened) is renamed "{name}.aside-{n}" beside it
//   (platform::move_aside); set_aside_special says so of an entry that is no regular file.
// - Lines that cannot be kept in a file (`journal.ndjson`, `intake.ndjson`) go to its companion
//   of damaged lines (`journal.damaged`, `intake.damaged`) through a pending file (PendingAside),
//   in steps that leave each line there once whatever stops the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace vq::pipeline {

// What an entry that is no regular file is, as messages say it: "a folder", "a link", "a FIFO,
// socket or device".
std::string_view entry_kind_text(platform::FileKind kind);

// When something other than a regular file stands at `path`, moves it aside and says so:
// "{name} was {kind}, not a regular file; it was moved aside to {aside}". None when a regular
// file or nothing stands there; the bare error of the move when it cannot go.
Result<std::optional<std::string>> set_aside_special(const std::filesystem::path& path,
                                                     platform::FileOps& files);

// Lines on their way into a companion file of damaged lines. They wait in "{damaged}.pending": a
// first line with the length the companion had when they were staged and, after a space, a tag
// of the caller's (the delivery id of the record of their loss), then the lines as they were.
// They are added to the companion at that length, so that adding them again after a crash writes
// them over themselves, and the pending file goes once the file they came from no longer holds
// them. Until then a crash leaves the pending file, and its caller tells which of the two it
// needs (the tag helps it): settle, when the file they came from lost them, else drop.
class PendingAside {
 public:
  PendingAside(std::filesystem::path damaged, platform::FileOps& files);

  const std::filesystem::path& path() const { return pending_; }

  // Starts the pending file afresh: the companion's length now, and `tag`.
  Result<void> begin(std::string_view tag = {});
  bool begun() const { return file_.is_open(); }
  // Adds lines, as they were (line feeds included), once begun.
  Result<void> add(std::string_view bytes);
  // Puts what was added on disk, the folder too.
  Result<void> flush();

  // What a pending file says of itself: the noted length (none when its first line gives none:
  // a flipped byte), the tag, and whether its first line was written whole (one cut short there
  // was never flushed, so its lines never left the file they came from).
  struct Note {
    std::optional<std::uint64_t> damaged_len;
    std::string tag;
    bool whole = false;
  };
  // None without a pending file (or one that cannot be read).
  std::optional<Note> note();

  // Adds the pending lines to the companion at the noted length (what lies past it is cut off
  // only when it is their own beginning; a first line that gives no length has the whole pending
  // file added at the end, so nothing is lost) and flushes it. The pending file stays.
  Result<void> fold();
  // The file the lines came from no longer holds them: the pending file goes.
  Result<void> done();
  // fold, then done. A link in the pending file's place is none of the program's: it goes, and
  // nothing it leads to is taken.
  Result<void> settle();
  // The file the lines came from still holds them: what the companion holds of them past the
  // noted length is cut off, and the pending file goes.
  Result<void> drop();

 private:
  std::filesystem::path damaged_;
  std::filesystem::path pending_;
  platform::FileOps& files_;
  platform::File file_;
};

}  // namespace vq::pipeline
