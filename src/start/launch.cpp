#include "start/launch.hpp"

#include <chrono>
#include <string>

#include "base/exit.hpp"
#include "base/sync/wait.hpp"
#include "ipc/transport.hpp"
#include "recorder/control/control.hpp"
#include "recorder/control/launch.hpp"
#include "session/record.hpp"
#include "start/args.hpp"
#include "start/failure.hpp"

namespace vq::start {
namespace {

namespace fs = std::filesystem;

constexpr auto kRecorderPatience = std::chrono::seconds(15);
constexpr auto kRecorderPoll = std::chrono::milliseconds(50);
// How long a running recorder may take to answer before it is taken for one that is stopping.
constexpr auto kPingTimeout = std::chrono::seconds(3);

// Which recorder answers on the session's pipe now that one listens: this start's child, or the
// one that another start of the session brought up at the same time (this start's child then
// cannot have the session and ends by itself, so it is stopped). Asked of the recorder itself:
// a pid file may still name one that has ended. An error when no recorder answers.
Result<std::optional<std::uint32_t>> answering_recorder(const session::DataHome& home,
                                                        std::string_view session,
                                                        platform::Process& child,
                                                        const RecorderLaunch& launch) {
  VQ_ASSIGN(std::optional<std::uint32_t> found, launch.answering_pid(home, session));
  const auto ours = static_cast<std::uint32_t>(child.pid());
  // One that names no process is of an older build, which only this start's child can be.
  if (!found || *found == ours) return std::optional(ours);
  (void)child.kill();  // it may have ended meanwhile
  return found;
}

}  // namespace

Result<std::optional<std::uint32_t>> ensure_recorder(const session::DataHome& home,
                                                     session::SessionRecord& record,
                                                     const fs::path& exe, Screen& screen,
                                                     const wait::SteadyClock& clock,
                                                     platform::Process* launched,
                                                     const RecorderLaunch& launch) {
  const ipc::Endpoint endpoint{session::paths::control_endpoint(home, record.session)};
  if (launch.listening(endpoint)) {
    auto answered = launch.answering_pid(home, record.session);
    if (!answered) {
      return Exit::make(exit_code::kError, "The recorder of session " + record.session +
                                               " does not answer: " + answered.error().to_string() +
                                               "\nNothing recorded is lost; try `vantorque start " +
                                               record.session + "` again in a moment.");
    }
    return answered;
  }
  const std::unique_ptr<Progress> progress = screen.begin("Starting the recorder");
  const fs::path session_dir = session::paths::session_dir(home, record.session);
  const fs::path log = session_dir / "daemon.log";
  auto child = launch.spawn(exe, record.session, log);
  if (!child.ok()) {
    progress->fail();
    return std::move(child).error();
  }
  std::optional<Error> exited_early;
  // This start's recorder ended because another start's holds the session: that one answers.
  std::optional<int> gave_way;
  const auto fail_exited = [&](int status) {
    progress->fail("exited (" + std::to_string(status) + ")");
    if (auto ended = ended_meanwhile(home, record.session)) {
      exited_early = std::move(*ended);
    } else {
      exited_early = fail_start(
          home, record, "the recorder exited (" + std::to_string(status) + "):\n" + log_tail(log),
          exit_code::kError);
    }
  };
  const wait::TimePoint deadline = clock.after(kRecorderPatience);
  const bool listening =
      wait::poll_until(clock, deadline, wait::Backoff::fixed(kRecorderPoll), [&] {
        if (launch.listening(endpoint)) return true;
        if (gave_way) {
          // The other recorder gave up too: this start's failure is what there is to tell.
          if (recorder::journal_held_elsewhere(session_dir)) return false;
          fail_exited(*gave_way);
          return true;
        }
        if (auto exited = child->try_wait(); exited.ok() && *exited) {
          if (recorder::journal_held_elsewhere(session_dir)) {
            gave_way = **exited;
            return false;
          }
          fail_exited(**exited);
          return true;
        }
        return false;
      });
  if (exited_early) return std::move(*exited_early);
  if (!listening && gave_way) {
    // Whatever holds the journal brought no recorder up in time: this start's failure, with
    // its log, is what there is to tell.
    fail_exited(*gave_way);
    return std::move(*exited_early);
  }
  if (!listening) {
    progress->fail("no answer within 15s");
    (void)child->kill();  // it may have ended meanwhile
    return fail_start(home, record, "the recorder did not start within 15s", exit_code::kError);
  }
  auto answering = answering_recorder(home, record.session, *child, launch);
  if (!answering) {
    // Its pipe took a connection, but no recorder of the session stands behind it, or the one
    // there is finishing the session (its time ran out while it was away) and is left to it.
    progress->fail("no answer");
    if (auto ended = ended_meanwhile(home, record.session)) return std::move(*ended);
    (void)child->kill();  // it may have ended meanwhile
    return fail_start(
        home, record,
        "the recorder did not answer: " + answering.error().to_string() + "\n" + log_tail(log),
        exit_code::kError);
  }
  progress->ok();
  if (launched && *answering == static_cast<std::uint32_t>(child->pid())) {
    *launched = std::move(*child);
  }
  return answering;
}

RecorderLaunch RecorderLaunch::system() {
  RecorderLaunch launch;
  launch.spawn = recorder::spawn_recorder_daemon;
  launch.listening = ipc::is_listening;
  launch.answering_pid = [](const session::DataHome& home,
                            std::string_view session) -> Result<std::optional<std::uint32_t>> {
    VQ_ASSIGN(
        recorder::ControlResult answer,
        recorder::control::request(home, session, recorder::ControlOp::ping(), kRecorderPatience));
    return recorder::control::ping_pid(answer);
  };
  return launch;
}

void stop_launched_recorder(const session::DataHome& home, const std::string& session_id,
                            platform::Process& launched, const wait::SteadyClock& clock) {
  if (!launched.valid()) return;
  const auto over = [&] {
    auto stored = session::SessionRecord::load(session::paths::state_file(home, session_id));
    return stored.ok() && (stored->phase == session::SessionPhase::Uploaded ||
                           stored->phase == session::SessionPhase::Cleaned ||
                           stored->phase == session::SessionPhase::Aborted);
  };
  if (!over()) return;
  // A recorder that finished the session itself ends on its own; one that came up on a session
  // another process finished would record into a session that is gone.
  const bool ended =
      wait::poll_until(clock, clock.after(kRecorderPatience),
                       wait::Backoff::fixed(kRecorderPoll), [&] {
                         auto exited = launched.try_wait();
                         return !exited.ok() || exited->has_value();
                       });
  if (!ended) (void)launched.kill();
}

Result<bool> answered_as_recording(const session::DataHome& home,
                                   const session::SessionRecord& record, Screen& screen,
                                   const wait::SteadyClock& clock) {
  const ipc::Endpoint endpoint{session::paths::control_endpoint(home, record.session)};
  if (record.phase != session::SessionPhase::Recording || !ipc::is_listening(endpoint)) {
    return false;
  }
  if (recorder::control::request(home, record.session, recorder::ControlOp::ping(), kPingTimeout)) {
    screen.line("Session " + record.session +
                " is already recording. `vantorque status` shows what is captured.");
    return true;
  }
  // A recorder that no longer answers is stopping: its successor starts once it is gone.
  wait::poll_until(clock, clock.after(kRecorderPatience), wait::Backoff::fixed(kRecorderPoll),
                   [&] { return !ipc::is_listening(endpoint); });
  if (ipc::is_listening(endpoint)) {
    return Exit::make(exit_code::kError,
                      "The recorder of session " + record.session +
                          " is running but does not answer. Nothing recorded is lost; try "
                          "`vantorque start " +
                          record.session + "` again in a moment.");
  }
  return false;
}

}  // namespace vq::start
