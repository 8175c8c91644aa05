#include "start/failure.hpp"

#include <vector>

#include "base/exit.hpp"
#include "base/text/utf8.hpp"
#include "platform/terminal.hpp"
#include "session/record.hpp"
#include "session/resolve.hpp"
#include "start/arm.hpp"

namespace vq::start {
namespace {

namespace fs = std::filesystem;
using session::SessionPhase;
using session::SessionRecord;

std::vector<std::string> undo_problems(const fs::path& session_dir) {
  auto undone = arm::uninstall(session_dir);
  if (!undone.ok()) return {undone.error().to_string()};
  return std::move(*undone);
}

// Why a session ended, as its end reason says.
std::string end_cause(const std::optional<std::string>& reason) {
  if (!reason) return "it was ended";
  if (*reason == "time_limit") return "its time limit ran out";
  if (*reason == "submitted") return "it was submitted";
  if (*reason == "aborted") return "it was aborted";
  return "the backend ended it (" + utf8::replace_controls(*reason) + ")";
}

}  // namespace

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

Result<void> save_state(const session::DataHome& home, const SessionRecord& record) {
  return record.save(session::paths::state_file(home, record.session));
}

Result<SessionRecord> load_state(const session::DataHome& home, std::string_view id) {
  VQ_ASSIGN(SessionRecord record, SessionRecord::load(session::paths::state_file(home, id)));
  if (record.phase == SessionPhase::Uploaded || record.phase == SessionPhase::Cleaned ||
      record.phase == SessionPhase::Aborted) {
    return Exit::make(exit_code::kError, "Session " + std::string(id) + " has already ended (" +
                                             std::string(session::name(record.phase)) + ").");
  }
  return record;
}

std::optional<Error> ended_meanwhile(const session::DataHome& home, std::string_view id) {
  auto stored = SessionRecord::load(session::paths::state_file(home, id));
  if (!stored.ok()) return std::nullopt;
  const SessionPhase phase = stored->phase;
  const bool over = phase == SessionPhase::Uploaded || phase == SessionPhase::Cleaned ||
                    phase == SessionPhase::Aborted;
  if (!over && !(phase == SessionPhase::Finishing && stored->end_reason)) return std::nullopt;
  std::string text =
      "Session " + std::string(id) + " has ended: " + end_cause(stored->end_reason) + ".";
  if (!over) {
    text +=
        "\nIts recorder is finishing it (final snapshot, upload); `vantorque status` shows "
        "how far it got, and `vantorque submit` completes what did not.";
  } else if (stored->receipt) {
    text += "\nReceipt: " + *stored->receipt;
  }
  return Exit::make(exit_code::kError, std::move(text));
}

std::string not_started(std::string_view reference, bool claimed) {
  std::string out = claimed ? "Not started. Nothing was recorded, and your clock hasn't started."
                            : "Not started. Nothing was recorded, and your invite still works.";
  out +=
      "\nRun this when you're ready: `vantorque start " + std::string(utf8::trim(reference)) + "`";
  if (!platform::real_terminal().is_terminal(platform::Stream::In)) {
    out +=
        "\nThe answer couldn't be read here (the input isn't a terminal): run the command in "
        "a terminal window.";
  }
  return out;
}

Error abort_start(const session::DataHome& home, SessionRecord& record, const std::string& message,
                  int code) {
  const std::vector<std::string> problems =
      undo_problems(session::paths::session_dir(home, record.session));
  record.error = message;
  (void)record.set_phase(SessionPhase::Aborted);
  if (problems.empty()) (void)record.set_phase(SessionPhase::Cleaned);
  (void)save_state(home, record);
  session::paths::clear_current(home, record.session);
  std::string text = "Session " + record.session + " not started: " + message;
  if (!problems.empty()) {
    text += "\nCleanup left problems (" + joined(problems, "; ") + "); run `vantorque cleanup`.";
  }
  return Exit::make(code, std::move(text));
}

Error fail_start(const session::DataHome& home, SessionRecord& record, const std::string& message,
                 int code) {
  auto stored = SessionRecord::load(session::paths::state_file(home, record.session));
  if (stored.ok() && stored->recording_started_at) {
    // Begun: kept just as it is on disk, hooks, `current` and all, so the hooks spool what they
    // see and a later start records on.
    return Exit::make(exit_code::kChecksFailed,
                      "The recorder of session " + record.session +
                          " could not be started: " + message +
                          "\nNothing recorded so far is lost: the session stays as it "
                          "was, and what its observers capture meanwhile is kept for the "
                          "recorder. Fix the problem, then run `vantorque start " +
                          record.session + "` again.");
  }
  const std::vector<std::string> problems =
      undo_problems(session::paths::session_dir(home, record.session));
  if (!record.record_start_failure(message).ok()) return abort_start(home, record, message, code);
  if (auto saved = save_state(home, record); !saved.ok()) return std::move(saved).error();
  std::string text = "Not started: " + message +
                     "\nNothing was recorded, and your clock hasn't started. Fix the problem "
                     "(`vantorque doctor` checks this computer), then run `" +
                     session::resolve::start_command(record.session) + "` again.";
  if (!problems.empty()) {
    text += "\nSome changes could not be undone yet (" + joined(problems, "; ") +
            "); `vantorque cleanup` retries.";
  }
  return Exit::make(code, std::move(text));
}

}  // namespace vq::start
