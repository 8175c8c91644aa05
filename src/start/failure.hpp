// How a start ends short of recording (resumable where it can be, given up where it must be,
// and never at the cost of what a session has recorded), and the session's state file, which
// every step of a start loads and saves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "session/paths.hpp"

namespace vq::session {
struct SessionRecord;
}

namespace vq::start {

// Ends a failed start so that it can be resumed: the install transaction is undone, the record
// steps back (an armed session to provisioned) with the message as its error, and the Exit
// (with `code`) says nothing was recorded. A session that has begun recording is never given up
// here: it stays as it is (recording, armed, current, everything recorded kept) for a later
// `start`, and the Exit (code 6) says what failed.
Error fail_start(const session::DataHome& home, session::SessionRecord& record,
                 const std::string& message, int code);
// Gives the session up: undone, phase aborted (cleaned when nothing was left to undo), current
// no longer naming it.
Error abort_start(const session::DataHome& home, session::SessionRecord& record,
                  const std::string& message, int code);

// "Not started. Nothing was recorded, and ..." with the command to run when ready.
std::string not_started(std::string_view reference, bool claimed);

// The end of a start whose session ended meanwhile (its recorder, started again, found the time
// limit past and finished it): none while the session goes on.
std::optional<Error> ended_meanwhile(const session::DataHome& home, std::string_view id);

// Saves the record as its session's state.json.
Result<void> save_state(const session::DataHome& home, const session::SessionRecord& record);

// The session's record, refused (an Exit) when the session has already ended.
Result<session::SessionRecord> load_state(const session::DataHome& home, std::string_view id);

// The parts joined with the separator between them.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace vq::start
