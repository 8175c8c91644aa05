#include "cli/cmds/submit.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include "base/text/path_text.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/start/screens.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/streams.hpp"
#include "ipc/transport.hpp"
#include "recorder/finish/finish.hpp"
#include "session/record.hpp"
#include "start/arm.hpp"
#include "start/provision.hpp"

namespace vq::cli::cmds {
namespace {

namespace fs = std::filesystem;
using session::SessionPhase;

constexpr auto kFinishTimeout = std::chrono::seconds(600);

struct Loaded {
  std::string id;
  session::SessionRecord record;
};

Result<Loaded> load_session(const session::DataHome& home, const OptionText& session) {
  VQ_ASSIGN(std::string id, resolve_session(home, session));
  VQ_ASSIGN(session::SessionRecord record,
            session::SessionRecord::load(session::paths::state_file(home, id)));
  return Loaded{std::move(id), std::move(record)};
}

// With no --session and no current session: the session that ended last on this machine (the
// finish clears `current`), so a second `submit` tells what became of it rather than that there
// is nothing. None when no session has ended.
std::optional<std::string> last_ended(const session::DataHome& home) {
  std::optional<std::string> found;
  std::optional<time::Instant> at;
  for (const std::string& id : session::paths::list_sessions(home)) {
    if (!session::paths::is_session_id(id)) continue;
    auto record = session::SessionRecord::load(session::paths::state_file(home, id));
    if (!record || record->history.empty()) continue;
    const SessionPhase phase = record->phase;
    if (phase != SessionPhase::Uploaded && phase != SessionPhase::Cleaned &&
        phase != SessionPhase::Aborted)
      continue;
    const time::Instant ended = record->history.back().at;
    if (!at || *at < ended) {
      at = ended;
      found = id;
    }
  }
  return found;
}

Result<Loaded> load_submitted(const session::DataHome& home, const OptionText& session) {
  if (!nonempty(session) && !session::paths::current_session(home) &&
      !session::paths::current_unreadable(home)) {
    if (std::optional<std::string> id = last_ended(home)) {
      VQ_ASSIGN(session::SessionRecord record,
                session::SessionRecord::load(session::paths::state_file(home, *id)));
      return Loaded{std::move(*id), std::move(record)};
    }
  }
  return load_session(home, session);
}

void say_already_submitted(const Loaded& s) {
  ui::write_text(platform::Stream::Out, "Session " + s.id + " was already submitted. Receipt: " +
                                            s.record.receipt.value_or("") + "\n");
}

Error ended(const Loaded& s) {
  return Exit::make(exit_code::kNotFound, "session " + s.id + " has already ended (" +
                                              std::string(session::name(s.record.phase)) + ")");
}

bool recorder_listens(const session::DataHome& home, const std::string& id) {
  return ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(home, id)});
}

Result<void> save(const session::DataHome& home, const Loaded& s) {
  return s.record.save(session::paths::state_file(home, s.id));
}

// A session that never recorded here: its hooks come off, it ends as aborted (cleaned when
// nothing was left behind), and nothing is sent or uploaded.
Result<int> early_abort(const session::DataHome& home, Loaded& s) {
  const fs::path dir = session::paths::session_dir(home, s.id);
  VQ_ASSIGN(std::vector<std::string> problems, vq::start::arm::uninstall(dir));
  // The workspace folder a start made and could not take back goes too; when it cannot, the
  // session stays aborted for `cleanup` to retry.
  const auto left =
      vq::start::provision::take_back_left_folder(dir / vq::start::provision::kWorkspaceMadeNote);
  if (left.problem) problems.push_back(*left.problem);
  VQ_TRY(s.record.set_phase(SessionPhase::Aborted));
  if (problems.empty()) VQ_TRY(s.record.set_phase(SessionPhase::Cleaned));
  s.record.end_reason = "aborted";
  VQ_TRY(save(home, s));
  session::paths::clear_current(home, s.id);
  ui::write_text(platform::Stream::Out,
                 "Session " + s.id + " aborted before recording started on this machine.\n");
  if (left.problem) {
    ui::write_text(platform::Stream::Out,
                   "Could not undo: " + *left.problem + "; `vantorque cleanup` retries.\n");
  }
  return exit_code::kOk;
}

Result<int> finish(const session::DataHome& home, const std::string& id,
                   const recorder::ControlOp& op, std::string_view spinner_text,
                   std::string_view reason, bool upload, bool json) {
  const bool listened = recorder_listens(home, id);
  Result<recorder::ControlResult> outcome = listened
                                                ? send_control_op(home, id, op, spinner_text, json)
                                                : recorder::run_finish(home, id, reason, upload);
  if (!outcome.ok() && listened && !recorder_listens(home, id)) {
    // The recorder went away without an answer for this request: it was finishing the session
    // for another one (its outcome is this one's once it ends), or it died (the finish is run
    // here).
    outcome = recorder::run_finish(home, id, reason, upload);
  }
  if (!outcome.ok()) return std::move(outcome).error();
  recorder::note_late_lines(home, id, *outcome);
  return print_finish_outcome(*outcome, json);
}

}  // namespace

Result<recorder::ControlResult> send_control_op(const session::DataHome& home,
                                                std::string_view session_id,
                                                const recorder::ControlOp& op,
                                                std::string_view spinner_text, bool json) {
  const Ui detected = Ui::detect();
  const Ui ui = Ui::make(detected.width, detected.unicode, json);
  Spinner spinner = Spinner::start(ui, spinner_text);
  Result<recorder::ControlResult> answer =
      recorder::control::request(home, session_id, op, kFinishTimeout);
  std::move(spinner).clear();
  return answer;
}

int print_finish_outcome(const recorder::ControlResult& result, bool json) {
  if (json) {
    ui::emit_line(false, escape_terminal_controls(result.to_json()));
  } else {
    ui::write_text(platform::Stream::Out, start::print_receipt(Ui::detect(), result));
  }
  return result.ok ? exit_code::kOk : exit_code::kError;
}

Result<int> cmd_submit(const session::DataHome& home, const SubmitOptions& options) {
  VQ_ASSIGN(Loaded s, load_submitted(home, options.session));
  const bool json = options.json;
  switch (s.record.phase) {
    case SessionPhase::Cleaned:
      // Delivered: its receipt is what a second submit has to tell.
      if (!s.record.receipt) return ended(s);
      say_already_submitted(s);
      return exit_code::kOk;
    case SessionPhase::Aborted:
      return ended(s);
    case SessionPhase::Uploaded: {
      // An earlier submit uploaded everything but did not get every hook off.
      VQ_ASSIGN(std::vector<std::string> problems,
                vq::start::arm::uninstall(session::paths::session_dir(home, s.id)));
      if (problems.empty()) {
        VQ_TRY(s.record.set_phase(SessionPhase::Cleaned));
        VQ_TRY(save(home, s));
      }
      say_already_submitted(s);
      return exit_code::kOk;
    }
    case SessionPhase::Claimed:
    case SessionPhase::Consented:
    case SessionPhase::Provisioned:
      return Exit::make(exit_code::kNotFound, "session " + s.id +
                                                  " never started recording on this machine (" +
                                                  std::string(session::name(s.record.phase)) +
                                                  "); use `vantorque abort`");
    case SessionPhase::Armed:
    case SessionPhase::Recording:
    case SessionPhase::Finishing:
      break;
  }
  return finish(home, s.id, recorder::ControlOp::submit(),
                "Submitting: final snapshot, upload, removing hooks", "submitted", true, json);
}

Result<int> cmd_abort(const session::DataHome& home, const AbortOptions& options) {
  VQ_ASSIGN(Loaded s, load_session(home, options.session));
  const bool json = options.json;
  switch (s.record.phase) {
    case SessionPhase::Uploaded:
    case SessionPhase::Cleaned:
    case SessionPhase::Aborted:
      return ended(s);
    case SessionPhase::Claimed:
    case SessionPhase::Consented:
    case SessionPhase::Provisioned:
      return early_abort(home, s);
    case SessionPhase::Armed: {
      std::error_code ec;
      const fs::path journal = session::paths::session_dir(home, s.id) / "journal.ndjson";
      if (!recorder_listens(home, s.id) && (!fs::exists(journal, ec) || ec))
        return early_abort(home, s);
      break;
    }
    case SessionPhase::Recording:
    case SessionPhase::Finishing:
      break;
  }
  bool upload = false;
  if (options.discard) {
    upload = false;
  } else if (options.upload || options.yes) {
    upload = true;
  } else if (platform::real_terminal().is_terminal(platform::Stream::In)) {
    upload = ui::confirm("Upload what was captured so far? (No discards it)");
  } else {
    return Exit::make(exit_code::kUsage, "say --upload or --discard");
  }
  return finish(home, s.id, recorder::ControlOp::abort(upload), "Stopping and removing hooks",
                "aborted", upload, json);
}

}  // namespace vq::cli::cmds
