#include "recorder/finish/finish.hpp"

#include <deque>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text/lines.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "git/shadow.hpp"
#include "observers/workspace/index_file.hpp"
#include "pipeline/bundle.hpp"
#include "pipeline/journal.hpp"
#include "pipeline/journal_tail.hpp"
#include "pipeline/set_aside.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "recorder/finish/workspace_submit.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/intake/spool.hpp"
#include "recorder/log.hpp"
#include "recorder/observers/observers.hpp"
#include "recorder/status/status_refresh.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;
using session::SessionPhase;

// How long the finish waits for a spool file that another process keeps locked and adds nothing
// to, and for one that it goes on appending to.
constexpr std::chrono::seconds kLockedSpoolPatience{5};
constexpr std::chrono::seconds kGrowingSpoolPatience{120};
// How long a finish waits for another finish of the session to end (as long as a command waits
// for the recorder's answer).
constexpr std::chrono::seconds kFinishLockPatience{600};
constexpr auto kFinishLockPoll = std::chrono::milliseconds(100);
constexpr std::string_view kFinishLockName = "finish.lock";

bool has_ended(SessionPhase phase) {
  return phase == SessionPhase::Uploaded || phase == SessionPhase::Cleaned ||
         phase == SessionPhase::Aborted;
}

// When something other than a regular file stands at `path` in the session folder (a folder, a
// FIFO, a device, a link), where the finish keeps a file it can go on without (its lock, the
// set-aside lines), it is moved aside: what was done, for the recording, or none. A failure to
// move it is left to the step that then opens it, which names it.
std::optional<std::string> move_aside_unreadable(const fs::path& path) {
  auto aside = pipeline::set_aside_special(path, platform::real_file_ops());
  if (!aside || !*aside) return std::nullopt;
  return **aside + " and the finish went on without it";
}

// finish.lock held, and what was moved out of its way, if anything.
struct FinishLock {
  platform::FileLock lock;
  std::optional<std::string> moved_aside;
};

// One finish of a session at a time, whichever process runs it: the lock of the session's
// finish.lock, waited for while another finish holds it.
Result<FinishLock> take_finish_lock(const wait::SteadyClock& clock, const fs::path& session_dir,
                                    std::string_view session_id) {
  const fs::path path = session_dir / kFinishLockName;
  // A lock file is only ever a regular file: anything else there would stop every finish.
  std::optional<std::string> moved = move_aside_unreadable(path);
  std::optional<Result<platform::FileLock>> taken;
  wait::poll_until(clock, clock.after(kFinishLockPatience), wait::Backoff::fixed(kFinishLockPoll),
                   [&] {
                     auto lock = platform::FileLock::try_acquire(path);
                     if (!lock) {
                       taken.emplace(std::move(lock).error());
                     } else if (*lock) {
                       taken.emplace(std::move(**lock));
                     }
                     return taken.has_value();
                   });
  if (taken) {
    if (!*taken) return std::move(*taken).error();
    return FinishLock{std::move(**taken), std::move(moved)};
  }
  return Error("another finish of session " + std::string(session_id) + " still runs after " +
               std::to_string(kFinishLockPatience.count()) + "s");
}

std::string cleanup_line(const std::vector<std::string>& problems) {
  return problems.empty() ? std::string() : "\nCleanup problems: " + join(problems, "; ");
}

ControlResult answer(bool ok, std::string message) {
  return ControlResult{std::string(), ok, std::move(message), std::nullopt, nullptr};
}

// A move the phase table refuses is logged: the finish goes on with what it was doing, and
// the phase says where the session stands.
void set_phase(SessionPart& state, SessionPhase phase) {
  if (auto moved = state.record.set_phase(phase, *state.services.clock); !moved) {
    log_line(with_causes(moved.error()));
  }
}

// The record as another process may have left it; the in-memory one stays when it cannot be
// read, and a reloaded one keeps the recording start this process knows.
void reload_record(SessionPart& state) {
  auto loaded = session::SessionRecord::load(session::paths::state_file(state.home, state.session));
  if (!loaded) return;
  std::optional<time::Instant> started = state.record.recording_started_at;
  state.record = std::move(*loaded);
  if (!state.record.recording_started_at) state.record.recording_started_at = started;
}

bool bundle_on_disk(const session::SessionRecord& record) {
  if (!record.bundle) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(record.bundle->path, ec);
  return !ec && fs::exists(st);
}

// How the finish began: the answer when it ends right there, and whether the recording ended
// earlier with its bundle written.
struct Begun {
  std::optional<ControlResult> answer;
  bool resumable = false;
};

// The finish's first phase: the record as another finish may have left it, then, for an upload,
// the move to finishing, and the end reason saved.
Begun begin_finish(SessionPart& state, std::string_view reason, bool upload) {
  reload_record(state);
  // A finish that waited for another one finds the session ended: it reports that outcome,
  // once it has taken off the hooks that one left on.
  if (has_ended(state.record.phase)) {
    if (state.record.phase == SessionPhase::Uploaded) {
      if (remove_hooks(state).empty()) set_phase(state, SessionPhase::Cleaned);
      save_record(state);
    }
    return {already_finished(state.session, state.record)};
  }
  const bool resumable =
      state.record.phase == SessionPhase::Finishing && bundle_on_disk(state.record);
  if (upload) {
    // From armed too: a start stopped before its self-test ended leaves a session that records.
    if (auto moved = state.record.set_phase(SessionPhase::Finishing, *state.services.clock);
        !moved) {
      return {answer(false, with_causes(moved.error()))};
    }
  }
  state.record.end_reason = std::string(reason);
  save_record(state);
  return {std::nullopt, resumable};
}

// The discard; `settled` says whether every snapshot and observer task of the session has
// ended. When one has not, what it may still write (the shadow repository and the workspace
// index) stays: removed under a git at work, it would be made anew, and the answer would claim
// a discard that did not happen.
ControlResult discard(StatusPart& state, bool settled) {
  // Nothing may reach the backend once the recording is being thrown away.
  if (state.uploader) {
    (void)state.uploader->stop_and_take();
    state.uploader.reset();
  }
  (void)state.pipeline.sync();
  set_phase(state, SessionPhase::Aborted);
  save_record(state);
  // What could not be removed stays named: the answer never claims a discard that did not
  // happen.
  std::vector<std::string> left;
  const auto remove_file = [&](std::string_view name) {
    std::error_code ec;
    const fs::path path = state.session_dir / path_from_text(name);
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      left.push_back(std::string(name) + " (" + ec.message() + ")");
    }
  };
  for (std::string_view name :
       {std::string_view("journal.ndjson"), std::string_view("bundle.tar.gz"),
        std::string_view("snapshot.bundle"), std::string_view(kIntakeFileName),
        std::string_view(pipeline::Journal::kDamagedFileName),
        std::string_view(pipeline::bundle::kIntakeDamagedFileName)}) {
    remove_file(name);
  }
  if (settled) {
    remove_file(observers::workspace::kIndexFileName);
    if (auto gone = platform::remove_tree(state.session_dir / "shadow.git"); !gone) {
      left.push_back("shadow.git (" + with_causes(gone.error()) + ")");
    }
  }
  std::vector<std::string> problems = remove_hooks(state);
  // Something left behind keeps the session aborted, as hooks that did not come off do.
  if (problems.empty() && settled && left.empty()) set_phase(state, SessionPhase::Cleaned);
  save_record(state);
  refresh_status(state);
  std::string kept;
  if (!settled) {
    kept = "a snapshot was still running after " + snapshot_patience_text() +
           ", so shadow.git and " + std::string(observers::workspace::kIndexFileName) +
           " stay in " + path_lossy(state.session_dir) + "; remove them once it has ended";
    log_line("discard: " + kept);
  }
  if (!left.empty()) {
    log_line("discard: could not remove " + join(left, ", "));
    return answer(false, "Session " + state.session +
                             " aborted, but the local record was not discarded: could not "
                             "remove " +
                             join(left, ", ") + " in " + path_lossy(state.session_dir) +
                             "; remove them by hand" + (kept.empty() ? "" : "; " + kept) + "." +
                             cleanup_line(problems));
  }
  if (!settled) {
    return answer(false, "Session " + state.session +
                             " aborted; the local record was discarded but for its workspace "
                             "snapshots: " +
                             kept + "." + cleanup_line(problems));
  }
  return answer(problems.empty(), "Session " + state.session +
                                      " aborted; the local record was discarded." +
                                      cleanup_line(problems));
}

// The manifest as the bundle carries it: no null anywhere in an observer's configuration.
schema::Manifest bundle_manifest(const schema::Manifest& manifest) {
  schema::Manifest copy = manifest;
  for (schema::ObserverSpec& spec : copy.observer) {
    if (spec.config.is_null()) spec.config = json::Value::object();
    strip_nulls(spec.config);
  }
  return copy;
}

// The record of the held records the finish drops, by source, with their delivery ids; none when
// nothing is held.
std::optional<std::pair<std::string, std::vector<std::string>>> held_drop_detail(
    const std::deque<pipeline::PendingEnvelope>& held) {
  if (held.empty()) return std::nullopt;
  std::map<std::string, std::uint64_t> by_source;
  std::vector<std::string> ids;
  for (const pipeline::PendingEnvelope& p : held) {
    ++by_source[p.envelope.source];
    if (const auto id = p.envelope.delivery_id()) ids.emplace_back(*id);
  }
  return std::pair{"dropped " + std::to_string(held.size()) +
                       " held record(s) at the finish, whose conversation no record decided to "
                       "belong to the session: " +
                       counts_by_source(by_source),
                   std::move(ids)};
}

// Closes the journal and writes the bundle: the held records dropped (how many, and whose, is
// journalled before the intake file that kept them goes), "session.end", the status refreshed,
// the shadow repository bundled (only when no snapshot still writes into it) and the session
// bundle written.
Result<session::BundleRef> close_and_write(StatusPart& state, std::string_view reason,
                                           bool snapshots_ended,
                                           std::vector<std::string>& warnings) {
  pipeline::Pipeline& journal = state.pipeline;
  take_in_set_back(state);
  (void)record_scope_overflow(state);
  // The files of set-aside lines go into the bundle: something in their place that cannot be
  // read would stop it, and the kept-back lines below are added to one.
  for (const char* name :
       {pipeline::Journal::kDamagedFileName, pipeline::bundle::kIntakeDamagedFileName}) {
    if (auto moved = move_aside_unreadable(state.session_dir / path_from_text(name))) {
      log_line(*moved);
      record_loss(state, "recorder", *moved);
      warnings.push_back(std::move(*moved));
    }
  }
  // Before the drop's flush, which puts the record on disk before the intake file goes.
  set_aside_kept_back(state);
  if (auto dropped = held_drop_detail(journal.scope().held())) {
    log_line(dropped->first);
    record_loss(state, "scope", std::move(dropped->first), std::move(dropped->second));
  }
  // Flushed with the drop, before the intake file loses the lines it counts.
  (void)record_after_end(state);
  if (auto dropped = journal.drop_pending(); !dropped) {
    warnings.push_back("journal: " + dropped.error().message());
  } else if (journal.has_set_back()) {
    // Still not journalled: the intake file keeps them for a finish that runs again.
    log_line("intake file: kept for the records the journal has not taken yet");
  } else if (auto settled = state.intake.rewrite({}); !settled) {
    log_line("intake file: " + with_causes(settled.error()));
  }
  // A recording that ended already (a finish that stopped before its bundle was in place) keeps
  // its first end.
  if (!journal.ended()) {
    json::Value data = json::Value::object();
    data["reason"] = std::string(reason);
    // A session its time limit ended, ended then, however late the finish runs (a recorder down
    // past it, a suspended machine).
    time::Instant at = state.now();
    if (const auto deadline = state.record.deadline(); reason == "time_limit" && deadline) {
      at = std::min(at, *deadline);
    }
    ingest(state, system_envelope("session.end", std::move(data), at));
  }
  refresh_status(state);
  std::optional<fs::path> snapshot;
  if (snapshots_ended) {
    auto bundled = bundle_shadow(state.session_dir);
    if (bundled) {
      snapshot = std::move(*bundled);
    } else {
      const std::string why = "snapshot bundle: " + with_causes(bundled.error());
      log_line(why);
      warnings.push_back(why);
    }
  }
  const schema::Manifest manifest = bundle_manifest(state.record.manifest);
  VQ_ASSIGN(pipeline::BundleRef written,
            journal.finish(state.session_dir / "bundle.tar.gz", &manifest, snapshot));
  return session::BundleRef{written.path, written.bytes, written.sha256};
}

// The finish's closing phase: the final snapshot and workspace submit, the spool taken in last
// (a line spooled while the workspace was submitted is in the recording too), then the journal
// closed and the bundle written and recorded. A recording that ended earlier with its bundle
// written only submits the workspace again: what was spooled since came after its end, and
// `submit` counts it. Unless `settled` (every earlier snapshot and observer task has ended),
// the shadow repository is neither snapshotted nor bundled, and a warning says so. The bundle,
// or the error of writing it.
Result<session::BundleRef> close_recording(StatusPart& state, std::string_view reason, bool aborted,
                                           bool resumable, bool settled,
                                           std::vector<std::string>& warnings) {
  if (resumable) {
    if (!aborted) finish_workspace(state, warnings, /*record_events=*/false);
    return *state.record.bundle;
  }
  // The journal ended already: its final snapshot and workspace records were made then.
  const bool ended = state.pipeline.ended().has_value();
  bool snapshots_ended = settled;
  if (settled && !ended) {
    snapshots_ended = final_snapshot(state, warnings);
  } else if (!settled) {
    warnings.push_back("a workspace snapshot was still running after " + snapshot_patience_text() +
                       ": no final snapshot was taken");
    log_line(warnings.back());
  }
  if (!snapshots_ended) warnings.push_back("the bundle holds no workspace snapshots");
  if (!aborted) finish_workspace(state, warnings, /*record_events=*/!ended);
  const DrainLeft left = drain_spool(state, kLockedSpoolPatience, kGrowingSpoolPatience);
  if (left.lines > 0) {
    warnings.push_back(std::to_string(left.lines) +
                       " spooled line(s) could not be taken in: their spool file is locked by "
                       "another process");
    log_line(warnings.back());
  }
  // What the recording lacks is said in it; the file stays for whoever looks after it.
  for (const auto& [path, lines] : left.locked) {
    if (lines == 0) continue;
    record_loss(state, "spool",
                std::to_string(lines) + " spooled line(s) in " + path_lossy(path) +
                    " could not be taken in at the finish: the file stayed locked by another "
                    "process; it is kept");
  }
  VQ_ASSIGN(session::BundleRef bundle, close_and_write(state, reason, snapshots_ended, warnings));
  state.record.bundle = bundle;
  save_record(state);
  return bundle;
}

std::string record_link_from_call(const std::string& call_url) {
  const std::string from = "/session#";
  std::string link = call_url;
  if (auto at = link.find(from); at != std::string::npos) link.replace(at, from.size(), "/record#");
  return link;
}

bool shows_record_link(const session::SessionRecord& record, bool aborted) {
  return !aborted && !record.offline && record.api &&
         record.manifest.profile != schema::Profile::Vm;
}

// The link to the record and scorecard of a session that shows one: made from the call's link,
// else asked of the backend (a failure is logged).
std::optional<std::string> record_link(SessionPart& state) {
  const session::SessionRecord& record = state.record;
  if (record.call_url) return record_link_from_call(*record.call_url);
  if (!record.credential) return std::nullopt;
  auto fetched = state.services.fetch_record_link(*record.api, state.session, *record.credential);
  if (fetched) return std::move(*fetched);
  log_line("record link: " + with_causes(fetched.error()));
  return std::nullopt;
}

ControlResult completed(StatusPart& state, bool aborted, const session::BundleRef& bundle,
                        std::string receipt, std::vector<std::string> warnings) {
  state.record.receipt = receipt;
  state.record.error.reset();
  set_phase(state, SessionPhase::Uploaded);
  save_record(state);
  std::vector<std::string> problems = remove_hooks(state);
  warnings.insert(warnings.end(), problems.begin(), problems.end());
  if (problems.empty()) set_phase(state, SessionPhase::Cleaned);
  save_record(state);
  refresh_status(state);
  const derive::SessionSummary summary = *state.pipeline.summary();

  std::string message =
      "Session " + state.session + " " + (aborted ? "stopped and uploaded" : "submitted") + ".";
  if (!warnings.empty()) message += "\nWarnings: " + join(warnings, "; ");

  std::optional<std::string> link;
  if (shows_record_link(state.record, aborted)) {
    link = record_link(state);
    message += link ? "\nYour record and scorecard: " + *link
                    : "\nRun `vantorque record` later for a link to your record and scorecard.";
  }

  json::Value data = json::Value::object();
  data["bundle"] = path_lossy(bundle.path);
  data["bundle_sha256"] = bundle.sha256;
  data["record_link"] = link ? json::Value(*link) : json::Value(nullptr);
  data["summary"] = summary.to_value();
  return ControlResult{std::string(), true, std::move(message), std::move(receipt),
                       std::move(data)};
}

ControlResult failed_delivery(SessionPart& state, std::string failure, bool retry_may_help) {
  state.record.error = failure;
  save_record(state);
  // `current` stays: the answer tells the candidate to run `vantorque submit` again, which
  // finds the session through it.
  std::vector<std::string> problems = remove_hooks(state, /*clear_current=*/false);
  // Advice that cannot succeed is not given: what stays on disk is all there is.
  const std::string advice = retry_may_help
                                 ? ". Run `vantorque submit` again to retry the upload."
                                 : "; running `vantorque submit` again cannot change this.";
  return answer(false, "The session ended but the upload did not complete: " + failure +
                           "\nEverything is kept in " + path_lossy(state.session_dir) + advice +
                           cleanup_line(problems));
}

// The finish's last phase: an offline session's bundle is its own receipt; an online one's goes
// to the backend, whose receipt the answer carries.
ControlResult deliver(StatusPart& state, std::string_view reason, bool aborted,
                      const session::BundleRef& bundle, std::vector<std::string> warnings) {
  if (state.record.offline || !state.record.api) {
    return completed(state, aborted, bundle, "local:" + bundle.sha256, std::move(warnings));
  }
  auto delivered = state.services.final_upload(state, bundle.path, reason);
  if (!delivered) {
    return failed_delivery(state, with_causes(delivered.error()),
                           delivered.error().find<BeyondRetry>() == nullptr);
  }
  warnings.insert(warnings.end(), delivered->warnings.begin(), delivered->warnings.end());
  return completed(state, aborted, bundle, std::move(delivered->receipt), std::move(warnings));
}

}  // namespace

Result<std::optional<fs::path>> bundle_shadow(const fs::path& session_dir) {
  const fs::path shadow = session_dir / "shadow.git";
  const fs::path bundle = session_dir / "snapshot.bundle";
  if (!platform::kind_at(shadow)) return std::optional<fs::path>();
  VQ_TRY(git::check_shadow_repository(session_dir));
  // git's lock file follows a link at the name it is given and is renamed onto the link's
  // target: it writes to a name nothing stands at, which then replaces snapshot.bundle.
  fs::path fresh;
  for (std::uint64_t serial = 0;; ++serial) {
    fresh = platform::atomic_temp_path(bundle, serial);
    if (!platform::kind_at(fresh) &&
        !platform::kind_at(path_from_text(path_bytes(fresh) + ".lock")))
      break;
  }
  platform::RunCommand git;
  git.program = "git";
  git.args = {"--git-dir", git::git_path_text(shadow), "bundle", "create",
              "--quiet",   git::git_path_text(fresh),  "--all"};
  git.unset_env = std::vector<std::string>(git::kRedirectingGitVariables.begin(),
                                           git::kRedirectingGitVariables.end());
  git.max_output = 64 << 10;  // read and dropped: only the exit status counts
  Result<platform::RunResult> ran = platform::run(git);
  platform::FileOps& files = platform::real_file_ops();
  if (!ran || !ran->success()) {
    (void)files.remove(fresh);
    return std::optional<fs::path>();
  }
  if (auto moved = files.rename(fresh, bundle); !moved) {
    (void)files.remove(fresh);
    return std::move(moved).error().context("rename to " + path_lossy(bundle));
  }
  return std::optional<fs::path>(bundle);
}

void strip_nulls(json::Value& value) {
  if (value.is_array()) {
    json::Value kept = json::Value::array();
    for (json::Value& item : value) {
      if (item.is_null()) continue;
      strip_nulls(item);
      kept.push_back(std::move(item));
    }
    value = std::move(kept);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (it->is_null()) {
        it = value.erase(it);
      } else {
        strip_nulls(*it);
        ++it;
      }
    }
  }
}

std::vector<std::string> remove_hooks(const SessionPart& state, bool clear_current) {
  std::vector<std::string> problems;
  auto undone = state.services.uninstall(state.session_dir);
  if (undone) {
    problems = std::move(*undone);
  } else {
    problems.push_back(with_causes(undone.error()));
  }
  if (clear_current) session::paths::clear_current(state.home, state.session);
  return problems;
}

ControlResult fail_finish(IntakePart& state, std::string message) {
  state.record.error = message;
  save_record(state);
  // Not the candidate's failure (a full disk, say): the session stays current and finishing,
  // and whatever the journal could not take yet waits in the spool file, so that `submit`
  // retries the finish once the cause is gone.
  spool_unjournalled(state);
  std::vector<std::string> problems = remove_hooks(state, /*clear_current=*/false);
  return answer(false, std::move(message) + "\nEverything is kept in " +
                           path_lossy(state.session_dir) +
                           ". Run `vantorque submit` again to retry." + cleanup_line(problems));
}

namespace {

// The reason the recording ends with: the first end's. A journal that ended already keeps its
// reason, and a session past its deadline ended there, by its time limit (an abort stays one).
std::string first_end_reason(const IntakePart& state, std::string_view reason, bool upload) {
  if (!upload) return std::string(reason);
  if (const auto& ended = state.pipeline.ended()) return ended->reason;
  if (const auto deadline = state.record.deadline();
      reason != "aborted" && deadline && *deadline < state.now()) {
    return "time_limit";
  }
  return std::string(reason);
}

// The finish runs in phases, each given the part of the state it needs: the start, the take-in
// of what is still on its way, then the discard, or the closing and the delivery.
ControlResult finish_held(FinishPart& state, std::string_view asked_reason, bool upload,
                          const std::optional<std::string>& moved_lock) {
  const std::string reason = first_end_reason(state, asked_reason, upload);
  state.stopping = true;
  Begun begun = begin_finish(state, reason, upload);
  if (begun.answer) return std::move(*begun.answer);
  if (moved_lock) {
    log_line(*moved_lock);
    record_loss(state, "recorder", *moved_lock);
  }

  // What is still on its way in belongs to the recording: what an earlier recorder held, lines
  // the pipe had taken, what the observers sent before they were stopped. The pipe takes no
  // more from here on: later senders spool, and the spool is taken in last, right before the
  // end, so a line spooled while the workspace is submitted is in the recording too.
  take_in_intake_file(state);
  // Every snapshot of the session ends before its shadow repository is snapshotted again,
  // bundled or removed: first those on the pool (the first snapshot of an early finish), so that
  // their records are taken in with the rest, then the observer tasks, stopped, whose snapshots
  // that ended after their channel closed leave their records behind. Nothing bounds a
  // snapshot's git, so neither wait goes past the patience.
  const wait::TimePoint deadline = state.steady().after(kSnapshotPatience);
  (void)await_blocking_work(state, deadline);
  take_in_flight(state);
  // What the pipe took after the session's end is counted on disk before the finish waits on
  // anything.
  (void)record_after_end(state);
  bool settled = stop_observers(state, deadline);
  settled = await_blocking_work(state, deadline) && settled;
  take_in_unsent_snapshots(state);

  if (!upload) {
    (void)drain_spool(state);
    return discard(state, settled);
  }
  const bool aborted = reason == "aborted";
  std::vector<std::string> warnings;
  if (moved_lock) warnings.push_back(*moved_lock);
  auto bundle = close_recording(state, reason, aborted, begun.resumable, settled, warnings);
  if (!bundle) {
    std::string failure = "writing the bundle failed: " + with_causes(bundle.error());
    // Said in the answer itself: the log that would tell it cannot be written either.
    if (platform::is_no_space(bundle.error())) {
      failure +=
          "\nThe disk holding " + path_lossy(state.session_dir) + " is full; free some space";
    }
    return fail_finish(state, std::move(failure));
  }
  return deliver(state, reason, aborted, *bundle, std::move(warnings));
}

}  // namespace

ControlResult finish(FinishPart& state, std::string_view reason, bool upload) {
  auto lock = take_finish_lock(state.steady(), state.session_dir, state.session);
  if (!lock) return answer(false, with_causes(lock.error()));
  return finish_held(state, reason, upload, lock->moved_aside);
}

ControlResult already_finished(std::string_view session_id, const session::SessionRecord& record) {
  if (record.receipt &&
      (record.phase == SessionPhase::Uploaded || record.phase == SessionPhase::Cleaned)) {
    std::string message = "Session " + std::string(session_id) + " was already submitted.";
    if (record.phase == SessionPhase::Uploaded) {
      message +=
          "\nWarnings: some installed changes are still in place; `vantorque submit` "
          "removes them";
    }
    return ControlResult{std::string(), true, std::move(message), record.receipt, nullptr};
  }
  return answer(false, "session " + std::string(session_id) + " has already ended (" +
                           std::string(session::name(record.phase)) + ")");
}

ControlResult late_answer(std::string_view session_id, const ControlResult& outcome,
                          const session::SessionRecord& record) {
  if (!outcome.ok || !outcome.receipt) return outcome;
  return already_finished(session_id, record);
}

namespace finish_cpp {
namespace {

// How much of a spooled line is read for its stamp: an envelope's time comes before its meta
// and payload.
constexpr std::size_t kStampHead = 4 << 10;

}  // namespace
}  // namespace finish_cpp

LateLines take_late_lines(const session::DataHome& home, std::string_view session_id) {
  LateLines out;
  const fs::path spool = session::paths::spool_file(home, session_id);
  std::optional<time::Instant> end;
  if (auto last = pipeline::read_last_record(session::paths::session_dir(home, session_id) /
                                             pipeline::Journal::kFileName);
      last && last->kind == "session.end") {
    end = last->received_at;
  }
  {
    auto opened = platform::open_regular(spool);
    if (!opened || !*opened) return out;
    platform::File file = std::move(**opened);
    platform::FileOps& ops = platform::real_file_ops();
    // A line is read for its stamp alone: of a longer one, its first bytes are kept as they go by.
    lines::LineReader reader(finish_cpp::kStampHead);
    std::string head;
    reader.spill_to([&](std::string_view bytes) {
      if (head.size() < finish_cpp::kStampHead)
        head.append(bytes.substr(0, finish_cpp::kStampHead - head.size()));
    });
    const lines::Read read = [&](char* buf, std::size_t size) { return ops.read(file, buf, size); };
    for (;;) {
      auto line = reader.next(read);
      if (!line || !*line) break;
      const std::string_view text = (*line)->too_long ? std::string_view(head) : (*line)->text;
      // Blank lines are none, as the drain skips them.
      if (!utf8::trim(text).empty()) {
        const std::optional<pipeline::LastRecord> stamped = pipeline::read_envelope_head(text);
        ++(end && stamped && *end < stamped->received_at ? out.after_end : out.after_bundle);
      }
      head.clear();
    }
  }
  if (out.after_bundle > 0) {
    if (auto kept = platform::move_aside(spool)) {
      out.kept = std::move(*kept);
    } else {
      log_line("spool: cannot move " + path_lossy(spool) + " aside: " + kept.error().message());
    }
  }
  return out;
}

void note_late_lines(const session::DataHome& home, std::string_view session_id,
                     ControlResult& outcome) {
  if (!outcome.ok || !outcome.receipt) return;
  const LateLines late = take_late_lines(home, session_id);
  std::string said;
  if (late.after_bundle > 0) {
    said = std::to_string(late.after_bundle) +
           " observed line(s) arrived after the bundle was written and are not in it";
    if (late.kept) said += "; they are kept in " + path_lossy(*late.kept);
  }
  if (late.after_end > 0) {
    said += std::string(said.empty() ? "" : "; ") + std::to_string(late.after_end) +
            " observed line(s) came after the session ended and are not in the bundle";
  }
  if (!said.empty()) outcome.message += "\nWarnings: " + said;
}

void drop_socket_folder(const SessionPart& state) {
  if (!has_ended(state.record.phase)) return;
  if (auto removed = session::paths::remove_socket_folder(state.home, state.session); !removed) {
    log_line("socket folder: " + with_causes(removed.error()));
  }
}

Result<ControlResult> finish_foreground(const session::DataHome& home, std::string_view session_id,
                                        std::string_view reason, bool upload, Services services) {
  VQ_TRY(session::paths::check_session_id(session_id));
  // Taken before the state is opened: a recorder that is finishing holds the journal until it
  // ends, and its outcome is this finish's.
  const fs::path dir = session::paths::session_dir(home, session_id);
  const LogToFile logged(dir / "daemon.log");
  VQ_ASSIGN(FinishLock lock, take_finish_lock(*services.steady, dir, session_id));
  VQ_ASSIGN(session::SessionRecord stored,
            session::SessionRecord::load(session::paths::state_file(home, session_id)));
  if (stored.phase == SessionPhase::Uploaded) {
    // Delivered by a finish that stopped before every hook came off: they come off now.
    auto problems = services.uninstall(dir);
    if (problems && problems->empty()) {
      if (auto moved = stored.set_phase(SessionPhase::Cleaned, *services.clock); moved) {
        VQ_TRY(stored.save(session::paths::state_file(home, session_id)));
        session::paths::clear_current(home, session_id);
      }
    }
  }
  if (has_ended(stored.phase)) return already_finished(session_id, stored);
  const time::FloorClock clock(
      *services.clock, clock_floor(stored, dir, services.clock->now(), services.steady->now()));
  services.clock = &clock;
  VQ_ASSIGN(RecorderState state, open_state(home, session_id, std::move(services)));
  record_lost_records(state);
  ControlResult outcome = finish_held(state, reason, upload, lock.moved_aside);
  drop_socket_folder(state);
  return outcome;
}

Result<ControlResult> run_finish(const session::DataHome& home, std::string_view session_id,
                                 std::string_view reason, bool upload) {
  return finish_foreground(home, session_id, reason, upload);
}

}  // namespace vq::recorder
