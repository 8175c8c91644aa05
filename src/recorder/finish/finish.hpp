// The finish: ends a session on this machine. It closes the recording (final workspace snapshot,
// the final workspace submit, "session.end"), writes the session bundle, delivers it, removes
// every hook and setting the session installed and answers with one ControlResult. An abort
// without upload discards the recording instead. It runs inside the recorder when the session
// ends there, and in the command's own process when `submit` or `abort` finds no recorder.
//
// The finish never fails as a call: every failure becomes an answer with `ok` false, and the
// session's files are left so that `vantorque submit` can run it again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "recorder/control/control.hpp"
#include "recorder/services.hpp"
#include "recorder/state.hpp"
#include "session/paths.hpp"

namespace vq::recorder {

// Runs the finish on the state's parts, used exclusively (the requests the main loop keeps
// waiting are the loop's to answer); `reason` is "submitted", "aborted", "time_limit" or a stop
// reason of the backend, `upload` off only for an abort that discards.
// The answer's id is empty; the caller of a control request puts the request's id in.
// One finish of a session runs at a time (the session's finish.lock): one that waited for
// another finds the session ended and answers as already_finished does. A phase move that the
// phase table refuses ends it before anything is changed, with that refusal as its answer.
ControlResult finish(FinishPart& state, std::string_view reason, bool upload);

// The answer for a session whose finish is done: "Session {id} was already submitted." with its
// receipt once it is uploaded, else (ok false) "session {id} has already ended ({phase})".
ControlResult already_finished(std::string_view session_id, const session::SessionRecord& record);

// The answer for a `submit` or `abort` that came in while another request's finish ran: the
// same outcome, told as already_finished tells it when that finish delivered the session.
ControlResult late_answer(std::string_view session_id, const ControlResult& outcome,
                          const session::SessionRecord& record);

// The lines in the session's spool file once its finish took the spool in for the last time:
// none of them is in its bundle. Those stamped after the session's end (the time of the
// "session.end" its journal ends with) came after it; the others belong to the recording and
// arrived after the bundle was written (every line, when the journal does not end so): the file
// is then moved aside beside the spool file ("{name}.aside-{n}"), where `cleanup` keeps it as one
// holding lines that no bundle has.
struct LateLines {
  std::uint64_t after_bundle = 0;
  std::uint64_t after_end = 0;
  std::optional<std::filesystem::path> kept;  // where they are, once moved aside
};
LateLines take_late_lines(const session::DataHome& home, std::string_view session_id);

// A delivered session's answer names what its observers sent that is in no bundle
// (take_late_lines): lines that arrived after the bundle was written (kept where `cleanup` keeps
// them) and lines that came after the session ended. Counted right before the answer is shown
// (or, for a finish the recorder began itself, logged), so every sender that was done by then is
// either in the bundle or in the count.
void note_late_lines(const session::DataHome& home, std::string_view session_id,
                     ControlResult& outcome);

// The finish of `submit` and `abort` when no recorder answers: waits for a finish that runs
// (a recorder that is finishing no longer answers) and answers as already_finished does when
// the session has ended by then; otherwise opens the session's state (holding the journal's
// lock for the whole finish, so a recorder started meanwhile cannot write beside it) and runs
// the finish on it. Only taking the lock and opening the state are errors of the call.
Result<ControlResult> finish_foreground(const session::DataHome& home, std::string_view session_id,
                                        std::string_view reason, bool upload,
                                        Services services = Services::real());
// The entry that `submit` and `abort` call.
Result<ControlResult> run_finish(const session::DataHome& home, std::string_view session_id,
                                 std::string_view reason, bool upload);

// Once the session has ended and nothing serves its pipe any more: the folder chosen for its
// socket when the data home's path is too long goes, when it was made for the session alone
// (session::paths::remove_socket_folder). A failure is logged, never the finish's.
void drop_socket_folder(const SessionPart& state);

// snapshot.bundle of the session's shadow repository, made with `git bundle create` under a
// fresh name of the program's own and then moved into place, so whatever stands at
// snapshot.bundle (a link to a file outside, a device) is replaced, never written through.
// None when there is no shadow.git, no git, or git fails; an error when the shadow repository
// may not be handed to git (git::check_shadow_repository) or the bundle cannot be moved into
// place.
Result<std::optional<std::filesystem::path>> bundle_shadow(
    const std::filesystem::path& session_dir);

// Removes, at every depth, array elements and object members that are null.
void strip_nulls(json::Value& value);

// Rolls the session's install transaction back and, unless told to keep it, clears the
// `current` pointer when it names the session. The problem texts; empty when everything came
// off.
std::vector<std::string> remove_hooks(const SessionPart& state, bool clear_current = true);

// The answer when the bundle cannot be written: the message becomes the record's error, the
// envelopes the journal could not take are spooled, the hooks come off but the session stays
// current (a later `submit` retries), the answer says so, and "\nCleanup problems: ..." follows
// when the hooks did not all come off.
ControlResult fail_finish(IntakePart& state, std::string message);

}  // namespace vq::recorder
