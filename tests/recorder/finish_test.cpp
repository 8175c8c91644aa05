#include "recorder/finish/finish.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "base/crypto.hpp"
#include "fixture.hpp"
#include "ipc/transport.hpp"
#include "observers/workspace/index_file.hpp"
#include "observers/workspace/watcher.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/observers/observers.hpp"
#include "recorder/status/status.hpp"

namespace vq::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;
using session::SessionPhase;

class Finish : public testing::SessionFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(session::paths::set_current(home, id).ok()); }

  ControlResult run(std::string_view reason, bool upload) {
    RecorderState state = open();
    ::testing::internal::CaptureStderr();
    ControlResult r = finish(state, reason, upload);
    log += ::testing::internal::GetCapturedStderr();
    return r;
  }

  int count_kind(std::string_view kind) const {
    auto k = kinds();
    return static_cast<int>(std::count(k.begin(), k.end(), std::string(kind)));
  }

  std::string log;
};

TEST_F(Finish, AnOfflineSubmitDeliversTheLocalReceiptAndCleansUp) {
  save(make_record());
  {
    RecorderState state = open();
    ingest(state, hook(1));
  }
  ControlResult r = run("submitted", true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Session ses_test1 submitted.");
  const fs::path bundle = session_dir() / "bundle.tar.gz";
  const std::string sha = crypto::sha256_hex(testing::read_file(bundle));
  EXPECT_EQ(r.receipt, "local:" + sha);
  EXPECT_EQ(r.data["bundle"], bundle.string());
  EXPECT_EQ(r.data["bundle_sha256"], sha);
  EXPECT_TRUE(r.data["record_link"].is_null());
  EXPECT_TRUE(r.data["summary"].is_object());
  EXPECT_EQ(uploads, 0);

  session::SessionRecord rec = load();
  EXPECT_EQ(rec.phase, SessionPhase::Cleaned);
  EXPECT_EQ(rec.end_reason, "submitted");
  EXPECT_EQ(rec.receipt, r.receipt);
  ASSERT_TRUE(rec.bundle);
  EXPECT_EQ(rec.bundle->sha256, sha);
  std::vector<SessionPhase> phases;
  for (const auto& h : rec.history) phases.push_back(h.phase);
  EXPECT_EQ(std::vector<SessionPhase>(phases.end() - 4, phases.end()),
            (std::vector<SessionPhase>{SessionPhase::Recording, SessionPhase::Finishing,
                                       SessionPhase::Uploaded, SessionPhase::Cleaned}));
  EXPECT_EQ(kinds().back(), "session.end");
  EXPECT_EQ(journal().back().payload["data"], (Value{{"reason", "submitted"}}));
  EXPECT_EQ(uninstalled.size(), 1u);
  EXPECT_FALSE(session::paths::current_session(home));
  auto status = DaemonStatus::parse(testing::read_file(session_dir() / "status.json"));
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->stopping);
}

TEST_F(Finish, AnAbortWithoutUploadDiscardsTheRecording) {
  save(make_record());
  {
    RecorderState state = open();
    ingest(state, hook(1));
  }
  fs::create_directories(session_dir() / "shadow.git" / "objects");
  testing::write_file(session_dir() / "snapshot.bundle", "x");
  ControlResult r = run("aborted", false);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Session ses_test1 aborted; the local record was discarded.");
  EXPECT_FALSE(r.receipt);
  EXPECT_TRUE(r.data.is_null());
  for (const char* gone : {"journal.ndjson", "bundle.tar.gz", "snapshot.bundle", "shadow.git"}) {
    EXPECT_FALSE(fs::exists(session_dir() / gone)) << gone;
  }
  session::SessionRecord rec = load();
  EXPECT_EQ(rec.phase, SessionPhase::Cleaned);
  EXPECT_EQ(rec.end_reason, "aborted");
  for (const auto& h : rec.history) EXPECT_NE(h.phase, SessionPhase::Finishing);
}

TEST_F(Finish, ADiscardWhoseHooksDoNotAllComeOffStaysAborted) {
  save(make_record());
  uninstall_problems = {"restore .claude/settings.local.json: permission denied"};
  ControlResult r = run("aborted", false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "Session ses_test1 aborted; the local record was discarded.\nCleanup problems: restore "
            ".claude/settings.local.json: permission denied");
  EXPECT_EQ(load().phase, SessionPhase::Aborted);
}

// A discard or a bundle while a snapshot still writes into shadow.git: git makes it anew after
// its removal, or changes it under the bundle. The finish waits for every snapshot of the
// session, on the recorder's clock, which here moves only when the test says.
class FinishBesideSnapshots : public Finish {
 protected:
  RecorderState open_stepped() {
    Services s = services();
    s.steady = &steady;
    auto state = open_state(home, id, std::move(s));
    EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().to_string());
    return std::move(state).value();
  }

  // The record a workspace snapshot sends once it has ended.
  static schema::Envelope snapshot_record(const std::string& reason) {
    schema::Envelope e;
    e.session = "ses_test1";
    e.source = "workspace";
    e.surface = schema::Surface::Watcher;
    e.received_at = time::now_utc();
    e.payload = Value{{"type", "snapshot"}, {"reason", reason}};
    return e;
  }

  // What a snapshot's git does once it is let go: writes into the shadow repository.
  static void late_git(const fs::path& session_dir) {
    testing::write_file(session_dir / "shadow.git" / "objects" / "late", "x");
  }

  std::future<ControlResult> finish_beside(RecorderState& state, bool upload) {
    return std::async(std::launch::async, [&state, upload] {
      return finish(state, upload ? "submitted" : "aborted", upload);
    });
  }

  // The finish run beside work held at the gate, which opens once the finish waits: whether it
  // waited, and its answer.
  std::pair<bool, ControlResult> finish_once_released(RecorderState& state, bool upload) {
    ::testing::internal::CaptureStderr();
    std::future<ControlResult> outcome = finish_beside(state, upload);
    const bool waited = steady.next_wait().has_value();
    release.set_value();
    ControlResult r = outcome.get();
    log += ::testing::internal::GetCapturedStderr();
    return {waited, std::move(r)};
  }

  wait::ManualClock steady;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// The first snapshot of an early finish runs on the blocking pool: the discard removes the
// shadow repository only after it, and the full road takes its record in.
TEST_F(FinishBesideSnapshots, TheSnapshotOnThePoolEndsFirst) {
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "submit" : "discard");
    testkit::remove_tree(session_dir());
    save(make_record());
    release = std::promise<void>();
    released = release.get_future().share();
    RecorderState state = open_stepped();
    (void)state.blocking->submit([dir = session_dir(), gate = released, tx = state.envelope_tx] {
      gate.wait();
      late_git(dir);
      (void)tx.send(snapshot_record("start"));
    });
    auto [waited, r] = finish_once_released(state, upload);
    EXPECT_TRUE(waited) << "the finish went on beside the snapshot";
    EXPECT_TRUE(r.ok) << r.message;
    if (upload) {
      auto j = journal();
      ASSERT_EQ(j.size(), 2u);
      EXPECT_EQ(j[0].payload["reason"], "start");
      EXPECT_EQ(j[1].payload["kind"], "session.end");
    } else {
      EXPECT_EQ(r.message, "Session ses_test1 aborted; the local record was discarded.");
      EXPECT_FALSE(fs::exists(session_dir() / "shadow.git"));
      EXPECT_EQ(load().phase, SessionPhase::Cleaned);
    }
  }
}

// The workspace task may be in the middle of a snapshot when its channel closes: it ends after
// it, however long that takes, and only then does the discard remove what it writes.
TEST_F(FinishBesideSnapshots, ADiscardWaitsForATaskStillTakingASnapshot) {
  save(make_record());
  RecorderState state = open_stepped();
  spawn_observer(state, "workspace", [dir = session_dir(), gate = released]() -> Result<void> {
    gate.wait();
    late_git(dir);
    testing::write_file(dir / std::string(observers::workspace::kIndexFileName), "{}\n");
    return {};
  });
  ::testing::internal::CaptureStderr();
  std::future<ControlResult> outcome = finish_beside(state, false);
  bool waited = steady.next_wait().has_value();
  steady.advance(30s);  // a snapshot of half a minute
  waited = waited && steady.next_wait().has_value();
  release.set_value();
  ControlResult r = outcome.get();
  log += ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(waited) << "the discard went on beside a task at work";
  EXPECT_EQ(r.message, "Session ses_test1 aborted; the local record was discarded.");
  EXPECT_FALSE(fs::exists(session_dir() / "shadow.git"));
  EXPECT_FALSE(fs::exists(session_dir() / std::string(observers::workspace::kIndexFileName)));
  EXPECT_TRUE(state.retired_tasks.empty());  // joined
}

// A snapshot the workspace task finished after the finish closed its channel is committed all
// the same: its record, kept aside, is journalled with the rest, before the session's end.
TEST_F(FinishBesideSnapshots, ASnapshotEndedAfterTheChannelClosedIsJournalled) {
  save(make_record());
  RecorderState state = open_stepped();
  spawn_observer(state, "workspace", [gate = released, tx = state.envelope_tx]() -> Result<void> {
    gate.wait();
    schema::Envelope e = snapshot_record("baseline");
    if (!tx.send(e)) observers::keep_unsent(std::move(e));
    return {};
  });
  auto [waited, r] = finish_once_released(state, true);
  EXPECT_TRUE(waited) << "the finish went on beside a task at work";
  EXPECT_TRUE(r.ok) << r.message;
  auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].payload["reason"], "baseline");
  EXPECT_EQ(j[1].payload["kind"], "session.end");
}

// Nothing bounds a snapshot's git, so the wait has a bound: past it, what the snapshot may still
// write is neither removed nor bundled, and the answer says so.
TEST_F(FinishBesideSnapshots, ASnapshotStillRunningAfterThePatienceKeepsTheShadowRepository) {
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "submit" : "discard");
    testkit::remove_tree(session_dir());
    session::SessionRecord rec = make_record();
    rec.observers.push_back(observer("workspace", session::ObserverStatus::Armed));
    save(rec);
    testing::write_file(workspace / "notes.txt", "draft\n");
    const fs::path index = session_dir() / std::string(observers::workspace::kIndexFileName);
    testing::write_file(index, "{}\n");
    fs::create_directories(session_dir() / "shadow.git" / "objects");
    release = std::promise<void>();
    released = release.get_future().share();
    ControlResult r;
    {
      // Gone before the files are looked at: the system may keep a removed file that is still
      // open (the journal) until its last handle closes.
      RecorderState state = open_stepped();
      (void)state.blocking->submit([gate = released] { gate.wait(); });
      ::testing::internal::CaptureStderr();
      std::future<ControlResult> outcome = finish_beside(state, upload);
      EXPECT_EQ(steady.next_wait(), std::optional<wait::Duration>(kSnapshotPatience));
      steady.advance(kSnapshotPatience);
      r = outcome.get();
      release.set_value();
      log += ::testing::internal::GetCapturedStderr();
    }
    EXPECT_TRUE(fs::exists(session_dir() / "shadow.git" / "objects"));
    EXPECT_FALSE(fs::exists(session_dir() / "snapshot.bundle"));
    if (upload) {
      ASSERT_TRUE(r.ok) << r.message;
      EXPECT_EQ(r.message,
                "Session ses_test1 submitted.\nWarnings: a workspace snapshot was still running "
                "after 5 min: no final snapshot was taken; the bundle holds no workspace "
                "snapshots");
      EXPECT_EQ(kinds(), std::vector<std::string>{"session.end"});
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message,
                "Session ses_test1 aborted; the local record was discarded but for its "
                "workspace snapshots: a snapshot was still running after 5 min, so "
                "shadow.git and workspace-index.ndjson stay in " +
                    session_dir().string() + "; remove them once it has ended.");
      EXPECT_TRUE(fs::exists(index));
      EXPECT_FALSE(fs::exists(session_dir() / "journal.ndjson"));
      EXPECT_EQ(load().phase, SessionPhase::Aborted);
    }
  }
}

TEST_F(Finish, MessagesByReasonProfileAndLink) {
  struct Case {
    const char* reason;
    bool upload;
    schema::Profile profile;
    std::optional<std::string> call_url;
    std::string message;
    Value link;
  };
  const std::string hint =
      "\nRun `vantorque record` later for a link to your record and scorecard.";
  const Case cases[] = {
      {"aborted", true, schema::Profile::Local, std::nullopt,
       "Session ses_test1 stopped and uploaded.", nullptr},
      {"time_limit", true, schema::Profile::Local, std::nullopt,
       "Session ses_test1 submitted." + hint, nullptr},
      {"submitted", true, schema::Profile::Vm, std::nullopt, "Session ses_test1 submitted.",
       nullptr},
      {"submitted", true, schema::Profile::Local, "https://app.test/session#t0k",
       "Session ses_test1 submitted.\nYour record and scorecard: https://app.test/record#t0k",
       "https://app.test/record#t0k"},
      {"server_closed", true, schema::Profile::Local, "https://app.test/s/1",
       "Session ses_test1 submitted.\nYour record and scorecard: https://app.test/s/1",
       "https://app.test/s/1"},
  };
  for (const Case& c : cases) {
    fs::remove_all(session_dir());
    session::SessionRecord rec = make_record();
    rec.offline = false;
    rec.api = "https://api.test";
    rec.credential = "tok";
    rec.call_url = c.call_url;
    rec.manifest.profile = c.profile;
    save(rec);
    ControlResult r = run(c.reason, c.upload);
    EXPECT_TRUE(r.ok) << c.reason;
    EXPECT_EQ(r.message, c.message) << c.reason;
    EXPECT_EQ(r.receipt, "rcpt_1") << c.reason;
    EXPECT_EQ(r.data["record_link"], c.link) << c.reason;
    EXPECT_EQ(load().end_reason, c.reason);
    EXPECT_EQ(journal().back().payload["data"]["reason"], c.reason);
  }
  // Without a call link the link is asked of the backend; its failure is logged.
  EXPECT_NE(log.find("record link: "), std::string::npos) << log;
}

TEST_F(Finish, CleanupProblemsOfADeliveredSessionAreWarnings) {
  save(make_record());
  uninstall_problems = {"p1", "p2"};
  ControlResult r = run("submitted", true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Session ses_test1 submitted.\nWarnings: p1; p2");
  EXPECT_EQ(load().phase, SessionPhase::Uploaded);
}

TEST_F(Finish, AFailedDeliveryKeepsEverythingForTheNextSubmit) {
  session::SessionRecord rec = make_record();
  rec.offline = false;
  rec.api = "https://api.test";
  rec.credential = "tok";
  save(rec);
  upload_failure = "the backend did not answer";
  ControlResult r = run("submitted", true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "The session ended but the upload did not complete: the backend did not answer\n"
            "Everything is kept in " +
                session_dir().string() + ". Run `vantorque submit` again to retry the upload.");
  session::SessionRecord after = load();
  EXPECT_EQ(after.phase, SessionPhase::Finishing);
  EXPECT_EQ(after.error, "the backend did not answer");
  ASSERT_TRUE(after.bundle);
  EXPECT_EQ(uninstalled.size(), 1u);
  // `submit` finds the session again through `current`.
  EXPECT_EQ(session::paths::current_session(home), id);

  upload_failure.reset();
  ControlResult again = run("submitted", true);
  EXPECT_TRUE(again.ok) << again.message;
  EXPECT_EQ(uploads, 2);
  EXPECT_EQ(count_kind("session.end"), 1);
  EXPECT_EQ(again.data["bundle_sha256"], after.bundle->sha256);
  EXPECT_EQ(load().phase, SessionPhase::Cleaned);
  EXPECT_FALSE(load().error);
}

// What the delivery says beyond its receipt reaches the candidate, and a failure that no later
// upload can mend is told without advice to retry, everything kept.
TEST_F(Finish, TheDeliverysOwnWordsReachTheAnswer) {
  session::SessionRecord rec = make_record();
  rec.offline = false;
  rec.api = "https://api.test";
  rec.credential = "tok";
  rec.manifest.profile = schema::Profile::Vm;  // no record link to fetch
  save(rec);
  upload_failure = "the backend refuses its own head";
  upload_beyond_retry = true;
  ControlResult refused = run("submitted", true);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message,
            "The session ended but the upload did not complete: the backend refuses its own head\n"
            "Everything is kept in " +
                session_dir().string() + "; running `vantorque submit` again cannot change this.");
  EXPECT_EQ(load().phase, SessionPhase::Finishing);
  EXPECT_TRUE(fs::exists(session_dir() / "journal.ndjson"));
  EXPECT_TRUE(fs::exists(session_dir() / "bundle.tar.gz"));

  upload_failure.reset();
  upload_warnings = {"the backend holds the journal up to record 3"};
  ControlResult done = run("submitted", true);
  EXPECT_TRUE(done.ok) << done.message;
  EXPECT_EQ(done.message,
            "Session ses_test1 submitted.\nWarnings: the backend holds the journal up to record 3");
}

TEST_F(Finish, ABundleThatCannotBeWrittenIsWrittenAfreshNextTime) {
  save(make_record());
  fs::create_directories(session_dir() / "bundle.tar.gz" / "in-the-way");
  uninstall_problems = {"a", "b"};
  ControlResult r = run("submitted", true);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.starts_with("writing the bundle failed: ")) << r.message;
  EXPECT_NE(r.message.find("Run `vantorque submit` again to retry."), std::string::npos)
      << r.message;
  EXPECT_TRUE(r.message.ends_with("\nCleanup problems: a; b")) << r.message;
  session::SessionRecord after = load();
  EXPECT_EQ(after.phase, SessionPhase::Finishing);
  EXPECT_FALSE(after.bundle);
  EXPECT_EQ(after.error, r.message.substr(0, r.message.find('\n')));
  // Not the candidate's failure: `submit` still finds the session.
  EXPECT_EQ(session::paths::current_session(home), id);

  fs::remove_all(session_dir() / "bundle.tar.gz");
  uninstall_problems.clear();
  ControlResult again = run("submitted", true);
  EXPECT_TRUE(again.ok) << again.message;
  // The recording ended with the first finish: it keeps that one end.
  EXPECT_EQ(count_kind("session.end"), 1);
}

// A full disk at the finish: what the journal could not take is spooled, not dropped, and the
// next finish journals it.
TEST_F(Finish, EnvelopesAFailingJournalHeldAtAFailedFinishAreJournalledByTheNext) {
  save(make_record());
  pipeline::testing::FaultyFiles files;
  {
    RecorderState state = open(files);
    ::testing::internal::CaptureStderr();
    files.fail(pipeline::testing::Op::Write, ENOSPC, 1'000'000);
    for (int n = 0; n < 5; ++n) (void)ingest(state, hook(n));
    ControlResult r = finish(state, "submitted", true);
    log += ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("writing the bundle failed: ")) << r.message;
  }
  EXPECT_NE(log.find("kept 5 envelope(s) the journal could not take in the spool file"),
            std::string::npos)
      << log;
  EXPECT_EQ(session::paths::current_session(home), id);
  files.heal(pipeline::testing::Op::Write);
  ControlResult again = run("submitted", true);
  EXPECT_TRUE(again.ok) << again.message;
  int hooks = 0;
  for (const auto& e : journal()) hooks += e.source == "shell";
  EXPECT_EQ(hooks, 5);
  EXPECT_EQ(count_kind("session.end"), 1);
}

// Unreadable intake lines that could not be set aside when the recorder found them are tried
// again at the finish: set aside then, the journal says so and the intake file goes; still
// refused, they stay in the intake file, and the finish goes on.
TEST_F(Finish, UnreadableIntakeLinesKeptBackAreSetAsideAtTheFinish) {
  const std::string bad = "{\"v\":1,\"source\":\"shell\",\"payl\n";
  for (const bool still_full : {false, true}) {
    SCOPED_TRACE(still_full ? "still full" : "room again");
    id = still_full ? "ses_full" : "ses_room";
    ASSERT_TRUE(session::paths::set_current(home, id).ok());
    save(make_record());
    const fs::path intake = session_dir() / "intake.ndjson";
    const fs::path damaged = session_dir() / "intake.damaged";
    { std::ofstream(intake, std::ios::binary) << bad; }
    testing::IntakeDamagedFull files;
    {
      RecorderState state = open(files);
      ::testing::internal::CaptureStderr();
      take_in_intake_file(state);
      files.full = still_full;
      ControlResult r = finish(state, "submitted", true);
      log += ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(r.ok) << r.message;
    }
    const std::vector<std::string> details = losses("intake");
    ASSERT_FALSE(details.empty());
    EXPECT_TRUE(details[0].starts_with("could not set aside ")) << details[0];
    EXPECT_EQ(kinds().back(), "session.end");
    if (still_full) {
      EXPECT_EQ(details.size(), 1u);
      EXPECT_EQ(testing::read_file(intake), bad);
      EXPECT_FALSE(fs::exists(damaged));
    } else {
      EXPECT_EQ(details, (std::vector<std::string>{
                             details[0], "set aside 1 unreadable line(s) of intake.ndjson (" +
                                             std::to_string(bad.size()) +
                                             " bytes) in intake.damaged, which could not be "
                                             "written when they were found"}));
      EXPECT_EQ(testing::read_file(damaged), bad);
      EXPECT_FALSE(fs::exists(intake));
    }
  }
}

TEST_F(Finish, AFinishingRecordWhoseBundleIsGoneTakesTheFullRoad) {
  session::SessionRecord rec = make_record();
  ASSERT_TRUE(rec.set_phase(SessionPhase::Finishing, clock).ok());
  rec.bundle = session::BundleRef{session_dir() / "bundle.tar.gz", 10, std::string(64, 'a')};
  save(rec);
  ControlResult r = run("submitted", true);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(count_kind("session.end"), 1);
  EXPECT_NE(r.data["bundle_sha256"], std::string(64, 'a'));
}

TEST_F(Finish, LinesTheRecorderHadTakenAreJournalledBeforeTheEnd) {
  save(make_record());
  RecorderState state = open();
  const ipc::Endpoint endpoint{session::paths::control_endpoint(home, id)};
  auto server = ipc::serve(endpoint);
  ASSERT_TRUE(server.ok());
  state.pipe = std::move(*server);
  for (int n : {1, 2}) ASSERT_TRUE(ipc::send_line(endpoint, hook(n).to_json(), 2s).ok());
  (void)state.envelope_tx.send(hook(3));
  ControlResult r = finish(state, "submitted", true);
  ASSERT_TRUE(r.ok) << r.message;
  std::vector<schema::Envelope> j = journal();
  ASSERT_EQ(j.size(), 4u);
  // Two connections of one sender: in the order it sent them.
  EXPECT_EQ(j[0].payload["n"], 1);
  EXPECT_EQ(j[1].payload["n"], 2);
  EXPECT_EQ(j[2].payload["n"], 3);
  EXPECT_EQ(j[3].payload["kind"], "session.end");
}

TEST_F(Finish, TheForegroundFinishCannotRunBesideARecorder) {
  save(make_record());
  RecorderState recording = open();  // holds the journal's writer lock
  // The finish waits out the lock's patience on the clock it is handed, stepped here.
  wait::ManualClock steady;
  Services s = services();
  s.steady = &steady;
  std::future<Result<ControlResult>> finishing = std::async(std::launch::async, [&] {
    return finish_foreground(home, id, "submitted", true, std::move(s));
  });
  while (finishing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (auto wait = steady.next_wait(std::chrono::milliseconds(10))) steady.advance(*wait);
  }
  auto r = finishing.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open journal");
  EXPECT_EQ(load().phase, SessionPhase::Recording);
}

// A phase the finish cannot leave for "finishing" ends it before anything changes, with the
// refusal as its answer.
TEST_F(Finish, APhaseMoveTheTableRefusesEndsTheFinishUnchanged) {
  session::SessionRecord r = make_record();
  r.phase = SessionPhase::Provisioned;
  save(r);
  ControlResult answer = run("submitted", true);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.message, "session ses_test1 cannot go from provisioned to finishing");
  EXPECT_EQ(load().phase, SessionPhase::Provisioned);
  EXPECT_FALSE(load().end_reason);
  EXPECT_FALSE(fs::exists(session_dir() / "bundle.tar.gz"));
}

// A finish that comes after another one delivered the session answers with that receipt,
// without opening the recording again; after a discard it says the session ended.
TEST_F(Finish, AFinishAfterAnotherReportsItsOutcome) {
  save(make_record());
  const ControlResult first = run("submitted", true);
  ASSERT_TRUE(first.ok);
  auto again = finish_foreground(home, id, "submitted", true, services());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->ok);
  EXPECT_EQ(again->message, "Session ses_test1 was already submitted.");
  EXPECT_EQ(again->receipt, first.receipt);
  EXPECT_EQ(late_answer(id, first, load()).receipt, first.receipt);
  EXPECT_EQ(count_kind("session.end"), 1);

  session::SessionRecord discarded = load();
  discarded.phase = SessionPhase::Aborted;
  discarded.receipt.reset();
  save(discarded);
  again = finish_foreground(home, id, "submitted", true, services());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->ok);
  EXPECT_EQ(again->message, "session ses_test1 has already ended (aborted)");
}

// A recorder that died after the session was marked uploaded left its hooks on: the submit
// that finds the session so (its request unanswered) takes them off and says it is done.
TEST_F(Finish, AFinishThatFindsTheSessionUploadedTakesTheHooksOff) {
  session::SessionRecord rec = make_record();
  rec.phase = SessionPhase::Uploaded;
  rec.receipt = "rcpt_1";
  save(rec);
  auto r = finish_foreground(home, id, "submitted", true, services());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "Session ses_test1 was already submitted.");
  EXPECT_EQ(r->receipt, "rcpt_1");
  EXPECT_EQ(uninstalled.size(), 1u);
  EXPECT_EQ(load().phase, SessionPhase::Cleaned);
  EXPECT_FALSE(session::paths::current_session(home));

  // Hooks that still do not come off are said, and the next submit tries again.
  rec.phase = SessionPhase::Uploaded;
  save(rec);
  uninstall_problems = {"restore .claude/settings.local.json: permission denied"};
  r = finish_foreground(home, id, "submitted", true, services());
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->message.find("`vantorque submit` removes them"), std::string::npos);
  EXPECT_EQ(uninstalled.size(), 2u);
  EXPECT_EQ(load().phase, SessionPhase::Uploaded);
}

TEST_F(Finish, AnUnreadableRecordDoesNotStopTheFinish) {
  save(make_record());
  RecorderState state = open();
  testing::write_file(session::paths::state_file(home, id), "{torn");
  ::testing::internal::CaptureStderr();
  ControlResult r = finish(state, "submitted", true);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(load().phase, SessionPhase::Cleaned);
}

TEST_F(Finish, TheFullRoadSnapshotsTheWorkspaceUnlessItsObserverFailed) {
  for (auto status : {session::ObserverStatus::Armed, session::ObserverStatus::Failed}) {
    SCOPED_TRACE(session::name(status));
    testkit::remove_tree(session_dir());
    session::SessionRecord rec = make_record();
    rec.observers.push_back(observer("workspace", status));
    save(rec);
    testing::write_file(workspace / "notes.txt", "draft\n");
    ControlResult r = run("submitted", true);
    ASSERT_TRUE(r.ok) << r.message;
    const bool snapshots = status != session::ObserverStatus::Failed;
    auto j = journal();
    ASSERT_EQ(j.size(), snapshots ? 2u : 1u);
    EXPECT_EQ(j.back().payload["kind"], "session.end");
    if (snapshots) {
      EXPECT_EQ(j[0].source, "workspace");
      EXPECT_EQ(j[0].payload["type"], "snapshot");
      EXPECT_EQ(j[0].payload["reason"], "final");
    }
    EXPECT_EQ(fs::exists(session_dir() / "shadow.git"), snapshots);
    EXPECT_EQ(fs::exists(session_dir() / "snapshot.bundle"), snapshots);
  }
}

// Every file below `dir` with its content, in path order: what a finish must leave as it was.
std::string tree_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      files[e.path().lexically_relative(dir).string()] = testing::read_file(e.path());
  }
  std::string out;
  for (const auto& [name, content] : files) out += name + "\n" + content + "\n";
  return out;
}

// Neither the finish nor the git it runs writes through a link in the session directory: a
// link at snapshot.bundle is replaced by the bundle, and a shadow repository that is a link (or
// holds one) is left alone and named, the submit still delivering.
TEST_F(Finish, TheSnapshotBundleAndTheShadowRepositoryAreNeverWrittenThroughALink) {
  struct Case {
    std::string name;
    std::string link;   // the link's place, in the session directory
    bool repository;    // the link leads to a bare repository (else to a file)
    std::string leads;  // below the target repository, when the link leads into one
    bool bundled;       // a snapshot bundle is still packed
  };
  const std::vector<Case> cases = {
      {"a link at snapshot.bundle", "snapshot.bundle", false, "", true},
      {"shadow.git a link to another repository", "shadow.git", true, "", false},
      {"a link at shadow.git/objects", "shadow.git/objects", true, "objects", false},
  };
  std::error_code no_links;
  fs::create_symlink(tmp.path() / "nothing", tmp.path() / "probe-link", no_links);
  if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::remove_tree(session_dir());
    session::SessionRecord rec = make_record();
    rec.observers.push_back(observer("workspace", session::ObserverStatus::Armed));
    save(rec);
    testing::write_file(workspace / "notes.txt", "draft\n");
    const fs::path outside = tmp.path() / ("outside-" + std::to_string(&c - cases.data()));
    testkit::remove_tree(outside);
    const fs::path at = session_dir() / c.link;
    if (c.repository) {
      ASSERT_EQ(std::system(("git init --quiet --bare '" + outside.string() + "'").c_str()), 0);
      if (!c.leads.empty()) {
        ASSERT_EQ(std::system(
                      ("git init --quiet --bare '" + (session_dir() / "shadow.git").string() + "'")
                          .c_str()),
                  0);
        testkit::remove_tree(at);
      }
    } else {
      fs::create_directories(outside);
      testing::write_file(outside / "file", "outside\n");
    }
    fs::create_symlink(c.repository ? outside / c.leads : outside / "file", at);
    const std::string before = tree_of(outside);

    ControlResult r = run("submitted", true);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(tree_of(outside) == before) << "the files the link leads to changed";
    if (c.bundled) {
      EXPECT_EQ(platform::kind_at(at), platform::FileKind::kRegular);
      EXPECT_TRUE(testing::read_file(at).starts_with("# v2 git bundle"));
    } else {
      EXPECT_NE(r.message.find("the shadow repository"), std::string::npos) << r.message;
      EXPECT_NE(r.message.find("move it aside"), std::string::npos) << r.message;
      EXPECT_FALSE(fs::exists(session_dir() / "snapshot.bundle"));
    }
  }
}

TEST(StripNulls, NullsGoAtEveryDepth) {
  Value v = Value::parse(R"({"a":null,"b":[1,null,{"c":null}],"d":{"e":[null]}})");
  strip_nulls(v);
  EXPECT_EQ(v, Value::parse(R"({"b":[1,{}],"d":{"e":[]}})"));
  Value scalar = 3;
  strip_nulls(scalar);
  EXPECT_EQ(scalar, 3);
}

TEST(BundleShadow, NoneWithoutAShadowRepository) {
  testkit::TempDir dir;
  auto missing = bundle_shadow(dir.path());
  ASSERT_TRUE(missing.ok()) << missing.error().to_string();
  EXPECT_FALSE(*missing);
  fs::create_directories(dir.path() / "shadow.git");  // not a repository: git fails
  auto failed = bundle_shadow(dir.path());
  ASSERT_TRUE(failed.ok()) << failed.error().to_string();
  EXPECT_FALSE(*failed);
  EXPECT_FALSE(fs::exists(dir.path() / "snapshot.bundle"));
}

// A spool file that another process holds locked while the finish runs, on a stepped clock.
class FinishLockedSpool : public Finish {
 protected:
  fs::path spool() const { return session::paths::spool_file(home, id); }

  // Five hooks spooled, then a writer that locks the file and appends one long line a piece at
  // each of the finish's waits until `grows_for` has passed (for ever with none), letting go
  // once it is written.
  ControlResult finish_with_writer(std::optional<wait::Duration> grows_for) {
    save(make_record());
    std::string lines;
    for (int n = 1; n <= 5; ++n) lines += hook(n).to_json() + "\n";
    testing::write_file(spool(), lines);
    schema::Envelope big = hook(6);
    big.payload["text"] = std::string(200'000, 'x');
    const std::string long_line = big.to_json() + "\n";
    auto opened = platform::real_file_ops().open(spool(), platform::OpenMode::kAppendCreate);
    EXPECT_TRUE(opened);
    platform::File writer = std::move(*opened);
    auto taken = platform::try_lock(writer);
    EXPECT_TRUE(taken && *taken);

    RecorderState state = open();
    wait::ManualClock steady;
    state.services.steady = &steady;
    const wait::TimePoint start = steady.now();
    std::atomic<bool> done = false;
    ControlResult r;
    std::thread finishing([&] {
      ::testing::internal::CaptureStderr();
      r = finish(state, "submitted", true);
      log += ::testing::internal::GetCapturedStderr();
      done = true;
    });
    std::size_t written = 0;
    while (!done) {
      const std::optional<wait::Duration> pause = steady.next_wait(5ms);
      if (!pause) continue;
      if (grows_for && writer.is_open()) {
        const bool last = steady.now() - start >= *grows_for;
        const std::size_t piece = last ? long_line.size() - written : 100;
        EXPECT_TRUE(platform::real_file_ops().write(writer, long_line.substr(written, piece)));
        written += piece;
        if (last) writer = platform::File();
      }
      steady.advance(*pause);
    }
    finishing.join();
    held = std::move(writer);
    return r;
  }

  std::vector<int> journalled_numbers() const {
    std::vector<int> out;
    for (const auto& e : journal()) {
      if (e.source == "shell") out.push_back(e.payload["n"].get<int>());
    }
    return out;
  }

  platform::File held;
};

TEST_F(FinishLockedSpool, AFileThatGrowsUnderItsLockIsWaitedForAndTakenInWhole) {
  ControlResult r = finish_with_writer(8s);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message.find("could not be taken in"), std::string::npos) << r.message;
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(losses("spool").empty());
}

TEST_F(FinishLockedSpool, AFileLockedForEverIsARecordedLossAndStays) {
  ControlResult r = finish_with_writer(std::nullopt);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_NE(r.message.find("5 spooled line(s) could not be taken in"), std::string::npos)
      << r.message;
  EXPECT_TRUE(journalled_numbers().empty());
  const std::vector<std::string> lost = losses("spool");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_TRUE(lost[0].starts_with("5 spooled line(s) in " +
                                  (spool().parent_path() / (id + ".draining")).string()))
      << lost[0];
  EXPECT_NE(lost[0].find("the file stayed locked by another process"), std::string::npos);
  // Before the end: the record is part of the recording.
  EXPECT_EQ(kinds().back(), "session.end");
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(spool().parent_path())) {
    kept += entry.path().filename().string().find(".draining") != std::string::npos;
  }
  EXPECT_EQ(kept, 1u);
}

// Lines spooled once the finish had taken the spool in for the last time are in no bundle: those
// stamped before the session's end arrived after the bundle was written and are kept aside, apart
// from the spool file, with those that came after the end.
TEST_F(Finish, LinesSpooledAfterTheLastDrainAreToldApartByTheirStampAndKept) {
  save(make_record());
  ControlResult r = run("submitted", true);
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(kinds().back(), "session.end");
  const fs::path spool = session::paths::spool_file(home, id);
  // Stamped before the end (hook(n) is received n seconds after the fixture's start), after it,
  // one without a stamp that reads, and a blank line.
  const std::string lines =
      hook(-2).to_json() + "\n" + hook(-1).to_json() + "\n" + hook(90).to_json() + "\n{\"torn\n\n";
  testing::write_file(spool, lines);
  const LateLines late = take_late_lines(home, id);
  EXPECT_EQ(late.after_bundle, 3u);
  EXPECT_EQ(late.after_end, 1u);
  ASSERT_TRUE(late.kept);
  EXPECT_EQ(*late.kept, fs::path(spool.string() + ".aside-1"));
  EXPECT_EQ(testing::read_file(*late.kept), lines);
  EXPECT_FALSE(fs::exists(spool));

  // Only lines after the end (one far longer than the head its stamp is read from): counted, and
  // the file is left to `cleanup`.
  schema::Envelope padded = hook(91);
  padded.payload["pad"] = std::string(100'000, 'p');
  testing::write_file(spool, hook(90).to_json() + "\n" + padded.to_json() + "\n");
  const LateLines after = take_late_lines(home, id);
  EXPECT_EQ(after.after_bundle, 0u);
  EXPECT_EQ(after.after_end, 2u);
  EXPECT_FALSE(after.kept);
  EXPECT_TRUE(fs::exists(spool));
}

// A session's end is its first "session.end" or its deadline, whichever came first: what is
// stamped after it is set aside and counted, not journalled as its work, and the first end's
// reason stays.
struct EndCase {
  const char* name;
  bool ended_in_journal;  // a time-limit finish stopped before its bundle was in place
};

class FinishAfterTheEnd : public Finish, public ::testing::WithParamInterface<EndCase> {};

TEST_P(FinishAfterTheEnd, WhatCameAfterItIsSetAsideAndTheFirstReasonStays) {
  const time::Instant t0 = clock.now();
  session::SessionRecord r = make_record();
  r.manifest.time_limit = "1m";
  r.recording_started_at = time::add(t0, -100s);  // the deadline was 40 s ago
  if (GetParam().ended_in_journal) r.recording_started_at = time::add(t0, -59s);
  save(r);
  {
    RecorderState state = open();
    ingest(state, hook(-70));
    if (GetParam().ended_in_journal) {
      clock.advance(1s);  // the deadline: the time limit's finish got as far as the end
      ingest(state, system_envelope("session.end", Value{{"reason", "time_limit"}}, clock.now()));
      ASSERT_TRUE(state.pipeline.sync());
      session::SessionRecord rec = load();
      ASSERT_TRUE(rec.set_phase(SessionPhase::Finishing, clock));
      rec.end_reason = "time_limit";
      save(rec);
    }
  }
  // Hooks the recorder took in later (spooled while it was down), stamped after the end.
  std::string lines;
  const int first = GetParam().ended_in_journal ? 10 : -20;
  for (int n = first; n < first + 20; ++n) lines += hook(n).to_json() + "\n";
  testing::write_file(session::paths::spool_file(home, id), lines);
  clock.advance(30s);

  ControlResult result = run("submitted", true);
  EXPECT_TRUE(result.ok) << result.message;
  std::vector<int> work;
  for (const auto& e : journal()) {
    if (e.source == "shell") work.push_back(e.payload["n"].get<int>());
  }
  EXPECT_EQ(work, (std::vector<int>{-70}));
  EXPECT_EQ(count_kind("session.end"), 1);
  const time::Instant deadline = *load().deadline();
  for (const auto& e : journal()) {
    if (e.payload.value("kind", "") == "session.end") {
      EXPECT_EQ(e.payload["data"], (Value{{"reason", "time_limit"}}));
      // Stamped at the deadline, not when the finish ran.
      EXPECT_EQ(e.received_at, deadline);
    }
  }
  EXPECT_EQ(load().end_reason, "time_limit");
  const std::vector<std::string> set_aside = losses("end");
  ASSERT_EQ(set_aside.size(), 1u);
  EXPECT_TRUE(set_aside[0].starts_with("set aside 20 record(s) stamped after the session's end"))
      << set_aside[0];
  EXPECT_TRUE(set_aside[0].ends_with(": 20 from shell")) << set_aside[0];
}

INSTANTIATE_TEST_SUITE_P(Ends, FinishAfterTheEnd,
                         ::testing::Values(EndCase{"TheDeadlinePassedWhileTheRecorderWasDown",
                                                   false},
                                           EndCase{"AFinishStoppedAfterItsEnd", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vq::recorder
