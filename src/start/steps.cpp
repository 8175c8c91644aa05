#include "start/steps.hpp"

#include <atomic>
#include <memory>
#include <span>

#include "base/exit.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "browser/config.hpp"
#include "git/credentials.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"
#include "session/config.hpp"
#include "session/disclosure.hpp"
#include "session/lib.hpp"
#include "session/resolve.hpp"
#include "start/arm.hpp"
#include "start/failure.hpp"
#include "start/invite.hpp"
#include "start/launch.hpp"
#include "start/provision.hpp"
#include "start/self_test.hpp"
#include "start/workspace_claim.hpp"

namespace vq::start {
namespace {

namespace fs = std::filesystem;
using session::SessionPhase;
using session::SessionRecord;

bool dir_has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

// The consent of a session that has not consented yet: what was agreed before the claim
// counts while the session records no more than that; otherwise accepted with --yes, else
// asked. The record keeps the text that was shown.
Result<void> settle_consent(const session::DataHome& home, SessionRecord& record, Screen& screen,
                            const StartArgs& args, const std::vector<arm::PlannedObserver>& plan,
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
      screen.bullet(
          "What is recorded changed since the invite was opened; here is the current "
          "list.");
    } else {
      text = agreed->text;
    }
  }
  if (ask) {
    if (!screen.agree(text, record.manifest.brief, arm::probe_agent_tools(home.user_home, ids))) {
      VQ_TRY(save_state(home, record));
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
  return save_state(home, record);
}

// A manifest from a backend names a task folder, never one of the candidate's own; the
// candidate's own manifest file, and a session VM (the organisation's machine), any folder.
provision::FolderRule folder_rule(const StartArgs& args, const SessionRecord& record) {
  return !record.offline && !args.vm ? provision::FolderRule::kTaskFolder
                                     : provision::FolderRule::kAnyFolder;
}

// What a failed provisioning made it removes itself, and only that: a folder that stands at the
// workspace's name otherwise (another one moved there) is never removed here.
Result<void> provision_workspace(const session::DataHome& home, SessionRecord& record,
                                 Screen& screen, const fs::path& target, const fs::path& base,
                                 provision::FolderRule rule, const git::TransferBounds& bounds) {
  // Named before anything is made or recorded in it: the consent at an invite could only say
  // "<task folder>".
  screen.bullet("The task folder is " +
                utf8::replace_controls_one_line(path_lossy(session::paths::absolute_dir(target))) +
                "; every change under it is recorded.");
  // A folder an earlier start made and could not take back (it was killed, or the removal
  // failed) goes first, so the workspace can be made again.
  const fs::path note =
      session::paths::session_dir(home, record.session) / provision::kWorkspaceMadeNote;
  const provision::LeftFolder left = provision::take_back_left_folder(note);
  if (left.problem) {
    return fail_start(
        home, record,
        "the folder an earlier start made for the workspace could not be removed: " + *left.problem,
        exit_code::kError);
  }
  const std::unique_ptr<Progress> progress = screen.begin("Preparing the workspace");
  // Ctrl-C, a closed terminal or a stop ends the transfer, and the failed provisioning then
  // takes back the folder it made, so the same start can run again.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<platform::StopSignals> stop_watch;
  if (auto watched = platform::StopSignals::watch([stop] { *stop = true; }); watched.ok())
    stop_watch.emplace(std::move(watched).value());
  git::TransferControl transfer;
  transfer.bounds = bounds;
  transfer.stopped = [stop] { return stop->load(); };
  transfer.on_bytes = [p = progress.get()](std::uint64_t received) { p->bytes(received); };
  auto prepare = [&] {
    return provision::prepare_workspace(record, target, record.workspace_access, base, {}, rule,
                                        transfer, note);
  };
  auto made = prepare();
  if (!made.ok() && !*stop && git::is_token_refused(made.error()) && !record.offline &&
      record.api && record.credential) {
    // The session token may have been rotated: one more try with a fresh credential.
    auto fresh =
        session::resolve::fetch_workspace_access(*record.api, record.session, *record.credential);
    if (fresh.ok()) {
      record.workspace_access = std::move(*fresh);
      VQ_TRY(save_state(home, record));
      made = prepare();
    }
  }
  if (!made.ok()) {
    progress->fail(path_lossy(target));
    return fail_start(home, record,
                      "the workspace could not be prepared: " + made.error().to_string(),
                      exit_code::kError);
  }
  progress->ok(path_lossy(made->dir));
  if (made->judged.repositories.count > 0)
    screen.warning(provision::left_out_text(made->judged.repositories));
  if (made->judged.links.count > 0)
    screen.warning(provision::dropped_links_text(made->judged.links));
  record.workspace = made->dir;
  record.base_commit = made->base_commit;
  VQ_TRY(record.set_phase(SessionPhase::Provisioned));
  return save_state(home, record);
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

// Installs the session's observers behind a step showing `text` and saves their states; the
// step is handed back for the caller to end. A failure ends the start.
Result<std::unique_ptr<Progress>> install_observers(const session::DataHome& home,
                                                    SessionRecord& record, Screen& screen,
                                                    std::string text) {
  std::unique_ptr<Progress> progress = screen.begin(std::move(text));
  auto states = arm::arm_observers(arm_context(home, record));
  if (!states.ok()) {
    progress->fail();
    return fail_start(home, record,
                      "the observers could not be installed: " + states.error().to_string(),
                      exit_code::kChecksFailed);
  }
  record.observers = std::move(*states);
  VQ_TRY(save_state(home, record));
  return progress;
}

std::string observer_ids(const SessionRecord& record) {
  std::vector<std::string> ids;
  for (const auto& state : record.observers) ids.push_back(state.id);
  return joined(ids, ", ");
}

Result<void> arm_session(const session::DataHome& home, SessionRecord& record, Screen& screen) {
  VQ_ASSIGN(const std::unique_ptr<Progress> progress,
            install_observers(home, record, screen, "Installing the observers"));
  const std::vector<std::string> problems = arm::evaluate_self_tests(record.observers, false);
  if (!problems.empty()) {
    progress->fail(observer_ids(record));
    screen.observers(record);
    return fail_start(home, record, joined(problems, "\n"), exit_code::kChecksFailed);
  }
  progress->ok(observer_ids(record));
  VQ_TRY(record.set_phase(SessionPhase::Armed));
  return save_state(home, record);
}

// A session armed before whose steps a clean-up took back (its recorder had died): the same
// observers are installed again, so what its tools do from now on is recorded. The phase stays;
// the self-test that follows judges the observers.
Result<void> rearm_session(const session::DataHome& home, SessionRecord& record, Screen& screen) {
  VQ_ASSIGN(const std::unique_ptr<Progress> progress,
            install_observers(home, record, screen, "Installing the observers again"));
  progress->ok(observer_ids(record));
  return ok();
}

// The folder a new workspace is made in or under: --dir, else the home for a session VM, else
// the current directory.
Result<fs::path> workspace_base(const session::DataHome& home, const StartArgs& args,
                                const SessionRecord& record) {
  if (args.dir) return session::paths::absolute_dir(*args.dir);
  if (args.vm || record.manifest.profile == schema::Profile::Vm) return home.user_home;
  std::error_code ec;
  fs::path base = fs::current_path(ec);
  if (ec) return platform::io_error(ec.value()).context("read the current directory");
  return base;
}

// The folder the session records: the one its record names, else where it is to be made.
Result<fs::path> workspace_for(const session::DataHome& home, const StartArgs& args,
                               const SessionRecord& record) {
  if (record.workspace) return *record.workspace;
  VQ_ASSIGN(const fs::path base, workspace_base(home, args, record));
  return provision::workspace_target(
      record, base, session::paths::session_dir(home, record.session),
      record.workspace_access.has_value(), folder_rule(args, record));
}

// What the steps of one start share.
struct StartRun {
  const session::DataHome& home;
  const StartArgs& args;
  const fs::path& exe;
  Screen& screen;
  SessionRecord& record;
  const fs::path& workspace;
  const std::vector<arm::PlannedObserver>& plan;
  const std::optional<AgreedConsent>& agreed;
  bool resumed = false;    // the session had begun recording before this start
  bool armed_now = false;  // this start installed the observers
};

// A session from an invite: resumed when this computer has it, else (after the consent, unless
// --yes or the invite names no session) claimed.
Result<SessionRecord> from_invite(const session::DataHome& home, const StartArgs& args,
                                  const fs::path& exe, Screen& screen,
                                  const session::resolve::SessionRef::Invite& invite,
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
      screen.line("Resuming session " + record.session + " (" +
                  std::string(session::name(record.phase)) + ")");
      return record;
    }
    if (!args.yes) {
      VQ_ASSIGN(agreed, consent(home, args, screen, api, *invite.session, invite.token));
    }
  }
  return claim_invite(home, exe, screen, api, invite.session, invite.token, args.verbose);
}

// The record the argument names; `fresh` when it is a new local session, not saved yet.
Result<SessionRecord> resolve_record(const session::DataHome& home, const StartArgs& args,
                                     const fs::path& exe, Screen& screen,
                                     std::optional<AgreedConsent>& agreed, bool& fresh) {
  if (args.resume_id) return load_state(home, *args.resume_id);
  const std::string_view trimmed = utf8::trim(args.session);
  const auto resuming = [&](SessionRecord record) {
    screen.line("Resuming session " + record.session + " (" +
                std::string(session::name(record.phase)) + ")");
    return record;
  };
  if (trimmed.empty()) {
    auto current = session::paths::current_session(home);
    if (!current) {
      if (std::optional<Error> unreadable = session::paths::current_unreadable(home))
        return std::move(*unreadable);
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
    return from_invite(home, args, exe, screen,
                       std::get<session::resolve::SessionRef::Invite>(ref->value), agreed);
  }
  VQ_ASSIGN(schema::Manifest manifest, session::resolve::load_manifest_file(
                                           file->path, &browser::observer::manifest_entry_problem));
  const std::string id = "ses_local_" + session::lib::random_hex(6);
  manifest.session = id;
  SessionRecord record = SessionRecord::create(id, std::move(manifest), exe);
  fresh = true;
  screen.offline_session(id, file->path);
  return record;
}

Result<void> consent_step(StartRun& run) {
  return settle_consent(run.home, run.record, run.screen, run.args, run.plan, run.workspace,
                        run.agreed);
}

Result<void> provision_step(StartRun& run) {
  SessionRecord& record = run.record;
  if (record.restart && dir_has_entries(run.workspace)) {
    run.screen.line("Using the restored workspace in " + path_lossy(run.workspace));
    record.workspace = session::paths::absolute_dir(run.workspace);
    VQ_TRY(record.set_phase(SessionPhase::Provisioned));
    return save_state(run.home, record);
  }
  VQ_ASSIGN(const fs::path base, workspace_base(run.home, run.args, record));
  return provision_workspace(run.home, record, run.screen, run.workspace, base,
                             folder_rule(run.args, record), run.args.transfer);
}

Result<void> arm_step(StartRun& run) {
  SessionRecord& record = run.record;
  if (!record.workspace) return Error("workspace missing from state");
  if (record.live && !record.offline && wait_for_interviewer(record, run.screen, *run.args.clock)) {
    return abort_start(
        run.home, record,
        "This interview has ended. Reply to your invite email if you have questions.",
        exit_code::kError);
  }
  VQ_TRY(arm_session(run.home, record, run.screen));
  run.armed_now = true;
  return ok();
}

Result<void> record_step(StartRun& run) {
  SessionRecord& record = run.record;
  if (!record.workspace) return Error("workspace missing from state");
  if (!run.armed_now && arm::steps_undone(session::paths::session_dir(run.home, record.session))) {
    VQ_TRY(rearm_session(run.home, record, run.screen));
  }
  platform::Process launched;
  VQ_ASSIGN(std::optional<std::uint32_t> recorder_pid,
            ensure_recorder(run.home, record, run.exe, run.screen, *run.args.clock, &launched));
  Result<void> checked = self_test::check_observers(run.home, record, run.screen, recorder_pid,
                                                    run.resumed, *run.args.clock);
  if (!checked) stop_launched_recorder(run.home, record.session, launched, *run.args.clock);
  return checked;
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

}  // namespace

void pin_data_home(const session::DataHome& home) {
  const std::optional<std::string> set = platform::process_env()("VANTORQUE_HOME");
  const bool overridden =
      (set && !set->empty()) || home.root != session::paths::user_home() / ".vantorque";
  if (overridden) (void)platform::set_env("VANTORQUE_HOME", path_bytes(home.root));
}

namespace {

// Every step of a start from a record in hand to one that records (or to the answer that it
// already does).
Result<Started> take_steps(const session::DataHome& home, const StartArgs& args,
                           const fs::path& exe, Screen& screen, SessionRecord record,
                           std::optional<AgreedConsent>& agreed, bool fresh) {
  const bool resumed = record.recording_started_at.has_value();
  VQ_ASSIGN(const fs::path workspace, workspace_for(home, args, record));
  const std::span<const StartStep> steps = steps_from(record.phase);
  // Held until the session is armed, so two starts never arm one folder.
  std::optional<WorkspaceClaim> claim;
  if (!steps.empty() && steps.front().holds_workspace) {
    VQ_ASSIGN(claim, claim_workspace(home, record.session, workspace, *args.clock));
  }
  if (fresh) VQ_TRY(save_state(home, record));
  VQ_ASSIGN(const bool already_recording, answered_as_recording(home, record, screen, *args.clock));
  if (already_recording) return Started{std::move(record), true};
  if (record.phase == SessionPhase::Finishing) {
    // Its hooks may already be gone; recording on would capture nothing. The finish is what is
    // left to do, by the `submit` this names: so it is the current session for that submit.
    VQ_TRY(session::paths::set_current(home, record.session));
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

  StartRun run{home, args, exe, screen, record, workspace, plan, agreed, resumed};
  bool call_link_checked = false;
  for (const StartStep& step : steps) {
    if (!step.holds_workspace) claim.reset();
    if (step.leads_to != SessionPhase::Consented && !call_link_checked) {
      // Once consented, a live session not recording yet shows its call link.
      call_link_checked = true;
      if (!record.offline && record.live && record.phase != SessionPhase::Recording) {
        open_call_link(record, screen);
        VQ_TRY(save_state(home, record));
      }
    }
    VQ_TRY(step.run(run));
  }
  return Started{std::move(record), false};
}

// A start that stopped short leaves its session to be resumed by `start` alone when no other
// session is current; one that was current stays so.
void keep_resumable(const session::DataHome& home, const std::string& id) {
  if (session::paths::current_session(home)) return;
  if (!load_state(home, id)) return;  // gone, unreadable or ended
  (void)session::paths::set_current(home, id);
}

}  // namespace

Result<Started> run_steps(const session::DataHome& home, const StartArgs& args, const fs::path& exe,
                          Screen& screen) {
  std::optional<AgreedConsent> agreed;
  bool fresh = false;
  VQ_ASSIGN(SessionRecord record, resolve_record(home, args, exe, screen, agreed, fresh));
  const std::string id = record.session;
  // `current` names the session a command without --session acts on. It moves to this one only
  // once it records: until then a submit or abort typed in another terminal is meant for the
  // session that was current, and must never end one whose start is still under way.
  Result<Started> started = take_steps(home, args, exe, screen, std::move(record), agreed, fresh);
  if (!started) {
    keep_resumable(home, id);
    return started;
  }
  VQ_TRY(session::paths::set_current(home, id));
  return started;
}

}  // namespace vq::start
