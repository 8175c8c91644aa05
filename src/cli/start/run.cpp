#include "cli/start/run.hpp"

#include <cctype>
#include <chrono>
#include <memory>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "base/wait.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/errors.hpp"
#include "cli/start/invite.hpp"
#include "cli/start/screens.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/ui.hpp"
#include "git/credentials.hpp"
#include "ipc/transport.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "recorder/control/control.hpp"
#include "recorder/control/launch.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/status/status.hpp"
#include "session/api.hpp"
#include "session/claim_messages.hpp"
#include "session/config.hpp"
#include "session/delivery.hpp"
#include "session/disclosure.hpp"
#include "session/lib.hpp"
#include "session/record.hpp"
#include "session/resolve.hpp"
#include "start/arm.hpp"
#include "start/provision.hpp"
#include "start/self_test.hpp"
#include "start/tools.hpp"

namespace vq::cli::start {
namespace {

namespace fs = std::filesystem;
namespace st = ui::styles;
namespace arm = vq::start::arm;
using session::ObserverStatus;
using session::SessionPhase;
using session::SessionRecord;

constexpr auto kRecorderPatience = std::chrono::seconds(15);
constexpr auto kRecorderPoll = std::chrono::milliseconds(50);
constexpr auto kAbortTimeout = std::chrono::seconds(60);
// How long a running recorder may take to answer before it is taken for one that is stopping.
constexpr auto kPingTimeout = std::chrono::seconds(3);

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::vector<std::string> undo_problems(const fs::path& session_dir) {
  auto undone = arm::uninstall(session_dir);
  if (!undone.ok()) return {undone.error().to_string()};
  return std::move(*undone);
}

Result<void> save(const session::DataHome& home, const SessionRecord& record) {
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

void print_observers(bool json, const SessionRecord& record) {
  Ui ui = Ui::detect();
  say(json, observers_block(ui, record));
}

// The data home the daemon, the hook commands and the self-test must all use, as one absolute
// path in VANTORQUE_HOME: a --home option or a relative variable would otherwise send a hook
// run in another directory, or by another program, to another home.
void pin_data_home(const session::DataHome& home) {
  const std::optional<std::string> set = platform::process_env()("VANTORQUE_HOME");
  const bool overridden =
      (set && !set->empty()) || home.root != session::paths::user_home() / ".vantorque";
  if (overridden) (void)platform::set_env("VANTORQUE_HOME", path_bytes(home.root));
}

bool dir_has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

bool stdin_is_terminal() {
  return platform::real_terminal().is_terminal(platform::Stream::In);
}

// How long a start waits for another start that is preparing the same workspace.
constexpr auto kWorkspacePatience = std::chrono::seconds(60);
constexpr auto kWorkspacePoll = std::chrono::milliseconds(100);

// A folder as this system compares folders: absolute, its links resolved where it exists,
// without a trailing separator, and on Windows without the \\?\ prefix and its case.
std::string folder_key(const fs::path& dir) {
  std::string key = path_lossy(
      session::paths::strip_verbatim_prefix(session::paths::absolute_dir(dir)).lexically_normal());
  while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  if (platform::kOsName == "windows") {
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// The hold of one start on its workspace while it arms it: no other start of this data home
// arms the same folder meanwhile, and once the session is armed its record says who records
// there.
struct WorkspaceClaim {
  platform::FileLock lock;
};

// Claims the workspace for session `id`: waits for another start that is preparing it, then
// refuses when another session of this data home is armed or recording in it, naming it.
Result<WorkspaceClaim> claim_workspace(const session::DataHome& home, std::string_view id,
                                       const fs::path& workspace) {
  const std::string key = folder_key(workspace);
  const fs::path run = session::paths::run_dir(home);
  VQ_TRY(platform::create_private_dirs(run));
  const std::string stem = "workspace-" + crypto::sha256_hex(key).substr(0, 16);
  const fs::path owner = run / path_from_text(stem + ".owner");
  std::optional<platform::FileLock> lock;
  std::optional<Error> failed;
  wait::poll_until(wait::real_clock(), wait::real_clock().after(kWorkspacePatience),
                   wait::Backoff::fixed(kWorkspacePoll), [&] {
                     auto taken =
                         platform::FileLock::try_acquire(run / path_from_text(stem + ".lock"));
                     if (!taken) {
                       failed = std::move(taken).error();
                     } else {
                       lock = std::move(*taken);
                     }
                     return failed.has_value() || lock.has_value();
                   });
  if (failed) return std::move(*failed);
  if (!lock) {
    auto text = platform::read_file(owner);
    const std::string other(text ? utf8::trim(*text) : std::string_view());
    return Exit::make(
        exit_code::kError,
        "Another `vantorque start`" +
            (session::paths::is_session_id(other) ? " (session " + other + ")" : std::string()) +
            " is preparing " + path_lossy(workspace) +
            ". Wait for it to finish, or start in another folder with --dir.");
  }
  (void)platform::write_atomic(owner, std::string(id));
  for (const std::string& other : session::paths::list_sessions(home)) {
    if (other == id) continue;
    auto stored = SessionRecord::load(session::paths::state_file(home, other));
    if (!stored.ok() || !stored->workspace) continue;
    if (stored->phase != SessionPhase::Armed && stored->phase != SessionPhase::Recording) continue;
    if (folder_key(*stored->workspace) != key) continue;
    return Exit::make(exit_code::kError,
                      "Session " + other + " is already recording in " + path_lossy(workspace) +
                          ". `vantorque status --session " + other +
                          "` shows what is captured; submit or abort it first, or start in "
                          "another folder with --dir.");
  }
  return WorkspaceClaim{std::move(*lock)};
}

// Why a session ended, as its end reason says.
std::string end_cause(const std::optional<std::string>& reason) {
  if (!reason) return "it was ended";
  if (*reason == "time_limit") return "its time limit ran out";
  if (*reason == "submitted") return "it was submitted";
  if (*reason == "aborted") return "it was aborted";
  return "the backend ended it (" + utf8::replace_controls(*reason) + ")";
}

// The end of a start whose session ended meanwhile (its recorder, started again, found the time
// limit past and finished it): none while the session goes on.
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

// Which recorder answers on the session's pipe now that one does: this start's child, or the
// one that another start of the session brought up at the same time (this start's child then
// cannot have the session and ends by itself, so it is stopped). Asked of daemon.pid, which the
// recorder writes right after it begins to listen; the child's id when that does not tell
// before `deadline`.
std::uint32_t answering_recorder(const fs::path& session_dir, platform::Process& child,
                                 wait::TimePoint deadline) {
  const auto ours = static_cast<std::uint32_t>(child.pid());
  std::optional<std::uint32_t> found;
  wait::poll_until(wait::real_clock(), deadline, wait::Backoff::fixed(kRecorderPoll), [&] {
    found = recorder::running_recorder_pid(session_dir);
    return found.has_value();
  });
  if (!found || *found == ours) return ours;
  (void)child.kill();  // it may have ended meanwhile
  return *found;
}

// Makes sure the session's recorder answers on its pipe; errors end the command. The process
// id of the recorder that answers, when this start (or another start of the session at the same
// time) brought it up; none when one answered already.
Result<std::optional<std::uint32_t>> ensure_recorder(const session::DataHome& home,
                                                     SessionRecord& record, const Ui& ui) {
  const ipc::Endpoint endpoint{session::paths::control_endpoint(home, record.session)};
  if (ipc::is_listening(endpoint)) return std::optional<std::uint32_t>();
  auto spinner = Spinner::start(ui, "Starting the recorder");
  const fs::path session_dir = session::paths::session_dir(home, record.session);
  const fs::path log = session_dir / "daemon.log";
  auto child = recorder::spawn_recorder_daemon(cmds::current_exe_path(), record.session, log);
  if (!child.ok()) {
    std::move(spinner).fail();
    return std::move(child).error();
  }
  std::optional<Error> exited_early;
  // This start's recorder ended because another start's holds the session: that one answers.
  std::optional<int> gave_way;
  const auto fail_exited = [&](int status) {
    std::move(spinner).fail("exited (" + std::to_string(status) + ")");
    if (auto ended = ended_meanwhile(home, record.session)) {
      exited_early = std::move(*ended);
    } else {
      exited_early = fail_start(
          home, record,
          "the recorder exited (" + std::to_string(status) + "):\n" + vq::start::log_tail(log),
          exit_code::kError);
    }
  };
  const wait::TimePoint deadline = wait::real_clock().after(kRecorderPatience);
  const bool listening =
      wait::poll_until(wait::real_clock(), deadline, wait::Backoff::fixed(kRecorderPoll), [&] {
        if (ipc::is_listening(endpoint)) return true;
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
    std::move(spinner).fail("no answer within 15s");
    (void)child->kill();  // it may have ended meanwhile
    return fail_start(home, record, "the recorder did not start within 15s", exit_code::kError);
  }
  std::move(spinner).ok();
  return std::optional(
      answering_recorder(session_dir, *child, wait::real_clock().after(kRecorderPatience)));
}

// Runs each armed observer's hook with a canary and marks those whose canary did not arrive;
// an observer that an earlier self-test marked so is armed again once its canary arrives.
// `recorder_pid`: the recorder this start began, whose status alone counts. `resumed`: the
// session had begun recording before this start, so failures leave it recording.
Result<void> run_self_test(const session::DataHome& home, SessionRecord& record, const Ui& ui,
                           bool json, std::optional<std::uint32_t> recorder_pid, bool resumed) {
  namespace self_test = vq::start::self_test;
  const fs::path session_dir = session::paths::session_dir(home, record.session);
  const std::vector<std::string> tested =
      vq::start::self_test_ids(record.observers, record.manifest.profile);
  const std::string nonce = session::lib::random_hex(8);
  const fs::path workspace = record.workspace.value_or(fs::path());
  auto spinner = Spinner::start(ui, "Self-testing every observer");
  std::vector<std::string> failures;
  for (const std::string& id : tested) {
    auto command = self_test::hook_process(id, record.exe, record.session, workspace, session_dir);
    Result<void> ran = ok();
    if (!command.ok()) {
      ran = std::move(command).error();
    } else if (*command) {
      ran = self_test::run_hook(std::move(**command), self_test::canary_payload(workspace, nonce));
    }
    if (!ran.ok()) {
      failures.push_back("self-test for " + id + " could not run: " + ran.error().to_string());
    }
  }
  const std::set<std::string> canaries =
      self_test::wait_for_canaries(session_dir, tested, recorder_pid);
  std::vector<std::string> missing;
  for (const auto& id : tested) {
    if (!canaries.count(id)) missing.push_back(id);
  }
  if (!missing.empty()) {
    std::move(spinner).warn("no answer from " + joined(missing, ", "));
  } else if (!tested.empty()) {
    std::move(spinner).ok(std::to_string(tested.size()) + " answered");
  } else {
    std::move(spinner).ok("nothing to test yet");
  }
  for (const auto& line : failures) ui::print_detail_line(ui, line);
  if (auto ended = ended_meanwhile(home, record.session)) return std::move(*ended);

  VQ_ASSIGN(SessionRecord reloaded,
            SessionRecord::load(session::paths::state_file(home, record.session)));
  const std::set<std::string> tested_set(tested.begin(), tested.end());
  constexpr std::string_view kNoEnvelope = "self-test failed: no envelope reached the recorder";
  // An observer that failed in the recorder (a browser that could not start) gives its reason.
  const std::optional<recorder::DaemonStatus> status = recorder::read_daemon_status(session_dir);
  const auto no_envelope = [&](const std::string& id) {
    std::string text(kNoEnvelope);
    if (!status) return text;
    auto health = status->observers.find(id);
    if (health != status->observers.end() &&
        health->second.status == schema::HealthStatus::Failed && health->second.detail) {
      text += ": " + *health->second.detail;
    }
    return text;
  };
  for (auto& state : reloaded.observers) {
    state.canary = canaries.count(state.id) > 0;
    const bool was_tested = tested_set.count(state.id) > 0;
    if (state.id == "browser" && !was_tested && state.status != ObserverStatus::Failed) {
      state.canary = true;
    }
    if (was_tested && !state.canary && state.status != ObserverStatus::Failed) {
      state.status = ObserverStatus::Degraded;
      state.detail = no_envelope(state.id);
      json::Value data = {
          {"observer", state.id}, {"status", "degraded"}, {"detail", *state.detail}};
      session::deliver_envelope(home, record.session,
                                recorder::system_envelope("session.health", std::move(data)));
    } else if (was_tested && state.canary && state.status == ObserverStatus::Degraded &&
               state.detail == kNoEnvelope) {
      state.status = ObserverStatus::Armed;
      state.detail.reset();
      json::Value data = {{"observer", state.id}, {"status", "ok"}, {"detail", nullptr}};
      session::deliver_envelope(home, record.session,
                                recorder::system_envelope("session.health", std::move(data)));
    }
    // One that answered but that the recorder found degraded (a workspace whose snapshots git
    // cannot take) is listed so, with the recorder's reason; an earlier self-test's own "no
    // envelope" is no finding of the recorder's, and this answer has just cleared it.
    if (was_tested && state.canary && state.status != ObserverStatus::Failed && status) {
      auto health = status->observers.find(state.id);
      if (health != status->observers.end() &&
          health->second.status == schema::HealthStatus::Degraded && health->second.detail &&
          !health->second.detail->starts_with(kNoEnvelope)) {
        state.status = ObserverStatus::Degraded;
        state.detail = *health->second.detail;
      }
    }
  }
  VQ_TRY(save(home, reloaded));
  const std::vector<std::string> problems = arm::evaluate_self_tests(reloaded.observers, true);
  record = std::move(reloaded);
  if (!problems.empty() && resumed) {
    // What the session recorded is the candidate's: a restart never discards it. The recorder
    // goes on with the failing observers marked.
    print_observers(json, record);
    return Exit::make(exit_code::kChecksFailed,
                      self_test_failed_text(problems) + "\nSession " + record.session +
                          " keeps recording and keeps everything recorded so far. Fix the "
                          "problem, then stop the recorder and run `vantorque start " +
                          record.session + "` again to test the observers again.");
  }
  if (!problems.empty()) {
    print_observers(json, record);
    (void)recorder::control::request(home, record.session, recorder::ControlOp::abort(false),
                                     kAbortTimeout);
    return Exit::make(exit_code::kChecksFailed, self_test_failed_text(problems));
  }
  VQ_TRY(record.set_phase(SessionPhase::Recording));
  return save(home, record);
}

// The consent of a session that has not consented yet: what was agreed before the claim
// counts while the session records no more than that; otherwise accepted with --yes, else
// asked. The record keeps the text that was shown.
Result<void> settle_consent(const session::DataHome& home, SessionRecord& record, const Ui& ui,
                            const vq::start::StartArgs& args,
                            const std::vector<arm::PlannedObserver>& plan,
                            const fs::path& workspace, const std::optional<AgreedConsent>& agreed) {
  std::vector<schema::ObserverSpec> specs;
  std::vector<std::string> ids;
  for (const auto& entry : plan) {
    specs.push_back(entry.spec);
    ids.push_back(entry.spec.id);
  }
  std::optional<std::string> upload_to;
  if (!record.offline) upload_to = record.api;
  // Backend texts (the manifest's consent text and brief) reach the terminal.
  std::string text = utf8::replace_controls(arm::session_consent_text(
      record.manifest, specs, workspace, upload_to, record.live, record.disclosure));
  bool ask = !args.yes;
  if (agreed) {
    ask = !within_agreed(*agreed, record);
    if (ask) {
      say(args.json, "  " + ui::glyph(ui, ui::GlyphKind::Bullet) +
                         " What is recorded changed since the invite was opened; here is the "
                         "current list.");
    } else {
      text = agreed->text;
    }
  }
  if (ask) {
    say(args.json, consent_screen(ui, text, record.manifest.brief));
    const ui::Styled tools =
        tool_presence_block(ui, vq::start::arm::probe_agent_tools(home.user_home, ids));
    if (!tools.empty()) say(args.json, "\n" + tools);
    say(args.json, "");
    if (!ui::confirm("Start recording?")) {
      VQ_TRY(save(home, record));
      return Exit::make(exit_code::kConsentDeclined, not_started(record.session, true));
    }
  }
  session::ConsentRecord consent;
  consent.accepted = true;
  consent.text_sha256 = session::disclosure::text_sha256(text);
  consent.observers = ids;
  consent.at = time::system_clock().now();
  consent.text = text;
  record.consent = std::move(consent);
  VQ_TRY(record.set_phase(SessionPhase::Consented));
  return save(home, record);
}

Result<void> provision_workspace(const session::DataHome& home, SessionRecord& record, const Ui& ui,
                                 const fs::path& target) {
  std::error_code ec;
  const bool existed = platform::kind_at(target).has_value();
  auto spinner = Spinner::start(ui, "Preparing the workspace");
  auto made = vq::start::provision::prepare_workspace(record, target, record.workspace_access);
  if (!made.ok() && git::is_token_refused(made.error()) && !record.offline && record.api &&
      record.credential) {
    // The session token may have been rotated: one more try with a fresh credential.
    auto fresh =
        session::resolve::fetch_workspace_access(*record.api, record.session, *record.credential);
    if (fresh.ok()) {
      record.workspace_access = std::move(*fresh);
      VQ_TRY(save(home, record));
      made = vq::start::provision::prepare_workspace(record, target, record.workspace_access);
    }
  }
  if (!made.ok()) {
    std::move(spinner).fail(path_lossy(target));
    if (!existed && platform::kind_at(target)) (void)platform::remove_tree(target);
    return fail_start(home, record,
                      "the workspace could not be prepared: " + made.error().to_string(),
                      exit_code::kError);
  }
  std::move(spinner).ok(path_lossy(made->dir));
  record.workspace = made->dir;
  record.base_commit = made->base_commit;
  VQ_TRY(record.set_phase(SessionPhase::Provisioned));
  return save(home, record);
}

arm::ArmContext arm_context(const session::DataHome& home, const SessionRecord& record) {
  arm::ArmContext ctx;
  ctx.session = record.session;
  ctx.workspace = *record.workspace;
  ctx.home = home.user_home;
  ctx.session_dir = session::paths::session_dir(home, record.session);
  ctx.exe = record.exe;
  // Chosen now when the socket needs a folder of its own, so the recorder listens where the
  // armed observers were told.
  ctx.socket = session::paths::serving_endpoint(home, record.session)
                   .value_or(session::paths::control_endpoint(home, record.session));
  ctx.spool = session::paths::spool_file(home, record.session);
  ctx.manifest = std::make_shared<const schema::Manifest>(record.manifest);
  ctx.started_at = record.recording_started_at.value_or(time::system_clock().now());
  return ctx;
}

// Installs the session's observers behind a spinner showing `text` and saves their states;
// the spinner is handed back for the caller to end. A failure ends the start.
Result<Spinner> install_observers(const session::DataHome& home, SessionRecord& record,
                                  const Ui& ui, std::string text) {
  auto spinner = Spinner::start(ui, std::move(text));
  auto states = arm::arm_observers(arm_context(home, record));
  if (!states.ok()) {
    std::move(spinner).fail();
    return fail_start(home, record,
                      "the observers could not be installed: " + states.error().to_string(),
                      exit_code::kChecksFailed);
  }
  record.observers = std::move(*states);
  VQ_TRY(save(home, record));
  return spinner;
}

std::string observer_ids(const SessionRecord& record) {
  std::vector<std::string> ids;
  for (const auto& state : record.observers) ids.push_back(state.id);
  return joined(ids, ", ");
}

Result<void> arm_session(const session::DataHome& home, SessionRecord& record, const Ui& ui,
                         bool json) {
  VQ_ASSIGN(Spinner spinner, install_observers(home, record, ui, "Installing the observers"));
  const std::vector<std::string> problems = arm::evaluate_self_tests(record.observers, false);
  if (!problems.empty()) {
    std::move(spinner).fail(observer_ids(record));
    print_observers(json, record);
    return fail_start(home, record, joined(problems, "\n"), exit_code::kChecksFailed);
  }
  std::move(spinner).ok(observer_ids(record));
  VQ_TRY(record.set_phase(SessionPhase::Armed));
  return save(home, record);
}

// A session armed before whose steps a clean-up took back (its recorder had died): the same
// observers are installed again, so what its tools do from now on is recorded. The phase stays;
// the self-test that follows judges the observers.
Result<void> rearm_session(const session::DataHome& home, SessionRecord& record, const Ui& ui) {
  VQ_ASSIGN(Spinner spinner, install_observers(home, record, ui, "Installing the observers again"));
  std::move(spinner).ok(observer_ids(record));
  return ok();
}

// The folder the session records: the one its record names, else where it is to be made.
Result<fs::path> workspace_for(const session::DataHome& home, const vq::start::StartArgs& args,
                               const SessionRecord& record) {
  if (record.workspace) return *record.workspace;
  fs::path base;
  if (args.dir) {
    base = session::paths::absolute_dir(*args.dir);
  } else if (args.vm || record.manifest.profile == schema::Profile::Vm) {
    base = home.user_home;
  } else {
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) return platform::io_error(ec.value()).context("read the current directory");
  }
  return vq::start::provision::workspace_target(record, base,
                                                session::paths::session_dir(home, record.session),
                                                record.workspace_access.has_value());
}

// A session from an invite: resumed when this computer has it, else (after the consent, unless
// --yes or the invite names no session) claimed.
Result<SessionRecord> from_invite(const session::DataHome& home, const vq::start::StartArgs& args,
                                  const Ui& ui, const session::resolve::SessionRef::Invite& invite,
                                  std::optional<AgreedConsent>& agreed) {
  std::string api;
  if (const std::optional<std::string>& chosen = args.api ? args.api : invite.api) {
    api = session::config::api_base(session::UserConfig{}, *chosen);
  } else {
    auto config = session::UserConfig::load(session::paths::config_file(home));
    api = session::config::api_base(config.ok() ? *config : session::UserConfig{}, std::nullopt);
  }
  if (invite.session) {
    // The id names a folder and goes into URLs: only the session-id form is taken.
    if (!session::resolve::is_session_id(*invite.session)) {
      return Exit::make(exit_code::kUsage,
                        "The invite names no valid session id: " +
                            session::paths::check_session_id(*invite.session).error().message() +
                            ". Check that you copied the whole command from your invite.");
    }
    std::error_code ec;
    if (fs::exists(session::paths::state_file(home, *invite.session), ec)) {
      VQ_ASSIGN(SessionRecord record, load_state(home, *invite.session));
      say(args.json, "Resuming session " + record.session + " (" +
                         std::string(session::name(record.phase)) + ")");
      return record;
    }
    if (!args.yes) {
      VQ_ASSIGN(agreed, consent(home, args, ui, api, *invite.session, invite.token));
    }
  }
  return claim_invite(home, ui, api, invite.session, invite.token, args.verbose);
}

// The record the argument names; `fresh` when it is a new local session, not saved yet.
Result<SessionRecord> resolve_record(const session::DataHome& home,
                                     const vq::start::StartArgs& args, const Ui& ui,
                                     std::optional<AgreedConsent>& agreed, bool& fresh) {
  if (args.resume_id) return load_state(home, *args.resume_id);
  const std::string_view trimmed = utf8::trim(args.session);
  const auto resuming = [&](SessionRecord record) {
    say(args.json, "Resuming session " + record.session + " (" +
                       std::string(session::name(record.phase)) + ")");
    return record;
  };
  if (trimmed.empty()) {
    auto current = session::paths::current_session(home);
    if (!current) {
      return Exit::make(exit_code::kUsage,
                        "There is no session to resume on this computer.\nTo start one, run the "
                        "command from your invite: `vantorque start ses_…#…`");
    }
    VQ_ASSIGN(SessionRecord record, load_state(home, *current));
    return resuming(std::move(record));
  }
  if (session::resolve::is_session_id(trimmed)) {
    const std::string id(trimmed);
    std::error_code ec;
    if (!fs::exists(session::paths::state_file(home, id), ec)) {
      return Exit::make(exit_code::kNotFound,
                        "There is no session " + id +
                            " on this computer.\nTo start it, use the whole command from your "
                            "invite: `vantorque start " +
                            id + "#…` (with the part after `#`).");
    }
    VQ_ASSIGN(SessionRecord record, load_state(home, id));
    return resuming(std::move(record));
  }
  auto ref = session::resolve::parse_session_ref(args.session);
  if (!ref.ok()) return Exit::make(exit_code::kUsage, ref.error().to_string());
  const auto* file = std::get_if<session::resolve::SessionRef::ManifestFile>(&ref->value);
  if (file == nullptr) {
    return from_invite(home, args, ui, std::get<session::resolve::SessionRef::Invite>(ref->value),
                       agreed);
  }
  VQ_ASSIGN(schema::Manifest manifest, session::resolve::load_manifest_file(file->path));
  const std::string id = "ses_local_" + session::lib::random_hex(6);
  manifest.session = id;
  SessionRecord record = SessionRecord::create(id, std::move(manifest), cmds::current_exe_path());
  fresh = true;
  say(args.json, "  " + ui::glyph(ui, ui::GlyphKind::Bullet) + " Offline session " + id + "  " +
                     ui::paint(st::dim, path_lossy(file->path)));
  return record;
}

// What the steps of one start share.
struct StartRun {
  const session::DataHome& home;
  const vq::start::StartArgs& args;
  const Ui& ui;
  SessionRecord& record;
  const fs::path& workspace;
  const std::vector<arm::PlannedObserver>& plan;
  const std::optional<AgreedConsent>& agreed;
  bool resumed = false;    // the session had begun recording before this start
  bool armed_now = false;  // this start installed the observers
};

Result<void> consent_step(StartRun& run) {
  return settle_consent(run.home, run.record, run.ui, run.args, run.plan, run.workspace,
                        run.agreed);
}

Result<void> provision_step(StartRun& run) {
  SessionRecord& record = run.record;
  if (record.restart && dir_has_entries(run.workspace)) {
    say(run.args.json, "Using the restored workspace in " + path_lossy(run.workspace));
    record.workspace = session::paths::absolute_dir(run.workspace);
    VQ_TRY(record.set_phase(SessionPhase::Provisioned));
    return save(run.home, record);
  }
  return provision_workspace(run.home, record, run.ui, run.workspace);
}

Result<void> arm_step(StartRun& run) {
  SessionRecord& record = run.record;
  if (!record.workspace) return Error("workspace missing from state");
  if (record.live && !record.offline && wait_for_interviewer(run.args.json, record, run.ui)) {
    return abort_start(
        run.home, record,
        "This interview has ended. Reply to your invite email if you have questions.",
        exit_code::kError);
  }
  VQ_TRY(arm_session(run.home, record, run.ui, run.args.json));
  run.armed_now = true;
  return ok();
}

Result<void> record_step(StartRun& run) {
  SessionRecord& record = run.record;
  if (!record.workspace) return Error("workspace missing from state");
  if (!run.armed_now && arm::steps_undone(session::paths::session_dir(run.home, record.session))) {
    VQ_TRY(rearm_session(run.home, record, run.ui));
  }
  VQ_ASSIGN(std::optional<std::uint32_t> recorder_pid, ensure_recorder(run.home, record, run.ui));
  return run_self_test(run.home, record, run.ui, run.args.json, recorder_pid, run.resumed);
}

struct StartStep {
  SessionPhase leads_to;
  Result<void> (*run)(StartRun&);
  bool holds_workspace;  // runs under the claim on the workspace folder
};

// The steps of a start, in order. A record resumes after the step that led to its phase; the
// last step runs for a recording session too, which gets its recorder and observers checked.
constexpr StartStep kStartSteps[] = {
    {SessionPhase::Consented, consent_step, true},
    {SessionPhase::Provisioned, provision_step, true},
    {SessionPhase::Armed, arm_step, true},
    {SessionPhase::Recording, record_step, false},
};

// The steps a record in `phase` still needs (none once it is past recording).
std::span<const StartStep> steps_from(SessionPhase phase) {
  const std::span<const StartStep> all(kStartSteps);
  if (phase == SessionPhase::Claimed) return all;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].leads_to == phase) return all.subspan(std::min(i + 1, all.size() - 1));
  }
  return {};
}

// A recording session whose recorder answers: says so, and true. A recorder that no longer
// answers is stopping: its successor starts once it is gone.
Result<bool> answered_as_recording(const session::DataHome& home, const SessionRecord& record,
                                   bool json) {
  const ipc::Endpoint endpoint{session::paths::control_endpoint(home, record.session)};
  if (record.phase != SessionPhase::Recording || !ipc::is_listening(endpoint)) return false;
  if (recorder::control::request(home, record.session, recorder::ControlOp::ping(), kPingTimeout)) {
    say(json, "Session " + record.session +
                  " is already recording. `vantorque status` shows what is captured.");
    return true;
  }
  // A recorder that no longer answers is stopping: its successor starts once it is gone.
  wait::poll_until(wait::real_clock(), wait::real_clock().after(kRecorderPatience),
                   wait::Backoff::fixed(kRecorderPoll),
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

// The end of a start that records: the session as JSON, or the observers and the banner.
Result<int> report_started(bool json_out, const SessionRecord& record, const Ui& ui) {
  if (json_out) {
    json::Value observers = json::Value::array();
    for (const auto& state : record.observers) observers.push_back(state.to_value());
    cmds::print_json({{"session", record.session},
                      {"phase", std::string(session::name(record.phase))},
                      {"workspace", record.workspace->string()},
                      {"observers", observers},
                      {"offline", record.offline}});
    return 0;
  }
  print_observers(false, record);
  std::string limit;
  if (auto secs = record.manifest.time_limit_secs(); secs.ok()) limit = arm::duration_text(*secs);
  const auto working = [&](std::string_view id) {
    const auto* state = record.observer(id);
    return state != nullptr && state->status != ObserverStatus::Failed;
  };
  std::error_code ec;
  const bool codex_note =
      working("codex") && fs::exists(*record.workspace / ".codex" / "hooks.json", ec);
  const bool cursor_note =
      working("cursor") && fs::exists(*record.workspace / ".cursor" / "hooks.json", ec);
  ui::write_text(platform::Stream::Out, recording_banner(ui, *record.workspace, limit, codex_note,
                                                         cursor_note, working("browser")));
  return 0;
}

}  // namespace

void say(bool json, const ui::Styled& text) {
  ui::emit_line(json, text);
}

std::string not_started(std::string_view reference, bool claimed) {
  std::string out = claimed ? "Not started. Nothing was recorded, and your clock hasn't started."
                            : "Not started. Nothing was recorded, and your invite still works.";
  out +=
      "\nRun this when you're ready: `vantorque start " + std::string(utf8::trim(reference)) + "`";
  if (!stdin_is_terminal()) {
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
  (void)save(home, record);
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
  if (auto saved = save(home, record); !saved.ok()) return std::move(saved).error();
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

Result<int> run(const session::DataHome& home, const vq::start::StartArgs& args) {
  pin_data_home(home);
  const Ui detected = Ui::detect();
  const Ui ui = Ui::make(detected.width, detected.unicode, args.json);

  std::optional<AgreedConsent> agreed;
  bool fresh = false;
  VQ_ASSIGN(SessionRecord record, resolve_record(home, args, ui, agreed, fresh));
  const bool resumed = record.recording_started_at.has_value();
  VQ_ASSIGN(const fs::path workspace, workspace_for(home, args, record));
  const std::span<const StartStep> steps = steps_from(record.phase);
  // Held until the session is armed, so two starts never arm one folder.
  std::optional<WorkspaceClaim> claim;
  if (!steps.empty() && steps.front().holds_workspace) {
    VQ_ASSIGN(claim, claim_workspace(home, record.session, workspace));
  }
  if (fresh) VQ_TRY(save(home, record));
  VQ_TRY(session::paths::set_current(home, record.session));
  VQ_ASSIGN(const bool already_recording, answered_as_recording(home, record, args.json));
  if (already_recording) return 0;
  if (record.phase == SessionPhase::Finishing) {
    // Its hooks may already be gone; recording on would capture nothing. The finish is what is
    // left to do.
    return Exit::make(exit_code::kError, "Session " + record.session +
                                             " is being submitted; run `vantorque submit` to "
                                             "finish it.");
  }

  // A backend's manifest meets the validator's time-limit rule too, before anything is
  // consented to or made.
  if (record.phase == SessionPhase::Claimed) {
    if (auto secs = record.manifest.time_limit_secs(); !secs.ok()) {
      return Exit::make(exit_code::kError, "time_limit: " + secs.error().to_string());
    }
  }
  const std::vector<arm::PlannedObserver> plan = arm::observer_plan(record.manifest);

  // A session kept after a claim this program was too old for stays refused until updated.
  if (auto refusal = session::resolve::newer_program_needed(record.manifest.min_cli)) {
    return Exit::make(exit_code::kError, *refusal);
  }

  StartRun run{home, args, ui, record, workspace, plan, agreed, resumed};
  bool call_link_checked = false;
  for (const StartStep& step : steps) {
    if (!step.holds_workspace) claim.reset();
    if (step.leads_to != SessionPhase::Consented && !call_link_checked) {
      // Once consented, a live session not recording yet shows its call link.
      call_link_checked = true;
      if (!record.offline && record.live && record.phase != SessionPhase::Recording) {
        open_call_link(args.json, record, ui);
        VQ_TRY(save(home, record));
      }
    }
    VQ_TRY(step.run(run));
  }
  return report_started(args.json, record, ui);
}

}  // namespace vq::cli::start
