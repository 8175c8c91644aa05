// The `start` command: from what the candidate typed to a session that records, resumable at
// every step by running the same command again.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/ui/styled.hpp"
#include "session/paths.hpp"
#include "start/args.hpp"

namespace vq::session {
struct SessionRecord;
}

namespace vq::cli::start {

// The handler: 0 once the session records (or already recorded), every other outcome an error
// (an Exit with its code, or a plain error main reports with 1).
Result<int> run(const session::DataHome& home, const vq::start::StartArgs& args);

// Writes the text and a line feed to standard output, or to standard error with --json.
void say(bool json, const ui::Styled& text);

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

}  // namespace vq::cli::start
