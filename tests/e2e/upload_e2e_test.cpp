// The built recorder on an online session: its state written by hand as a claim leaves it (the
// key, the API base of a backend double, the session token), hooks fired through the real
// `vantorque hook`, the uploader's work watched in status.json and the double, and the finish
// asked for over the control channel. The double checks every batch's chain and every
// checkpoint's signature, so "holds exactly the local chain" is checked on both ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "binary.hpp"
#include "ipc/transport.hpp"
#include "pipeline/session_key.hpp"
#include "recorder/control/control.hpp"
#include "recorder/finish/finish.hpp"
#include "recorder/status/status.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/backend_double.hpp"
#include "support/daemon.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_backend.hpp"

namespace vq {
namespace upload_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::slurp;
using e2e::vantorque_binary;
using Route = testkit::UploadBackend::Route;
using nlohmann::json;
using testkit::Fault;

constexpr const char* kToken = "tok_e2e_upload";

class UploadE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(vantorque_binary())) << vantorque_binary() << " is not built";
    fs::create_directories(workspace);
    // What a claim leaves: the session key, the session known to the backend with its token.
    auto key = pipeline::SessionKey::load_or_create(session_dir());
    ASSERT_TRUE(key.ok());
    backend.create_invite({.manifest = json::object(), .session_id = id});
    backend.update_session(id, [](testkit::BackendSession& s) {
      s.credential = kToken;
      s.state = "active";
    });
    upload = std::make_unique<testkit::UploadBackend>(id, kToken, key->public_key());
    upload->install(backend);

    schema::Manifest m;
    m.schema = 1;
    m.session = id;
    session::SessionRecord r = session::SessionRecord::create(id, m, vantorque_binary());
    ASSERT_TRUE(testkit::walk_phases(r, session::SessionPhase::Recording));
    r.offline = false;
    r.api = backend.base_url();
    r.credential = kToken;
    r.workspace = workspace;
    session::ObserverState shell;
    shell.id = "shell";
    r.observers.push_back(shell);
    ASSERT_TRUE(r.save(session::paths::state_file(home, id)).ok());
  }

  void TearDown() override {
    if (daemon > 0) {
      ::kill(daemon, SIGKILL);
      (void)e2e::wait_exit(daemon, 10s);
    }
  }

  std::vector<std::string> env() const {
    return {"HOME=" + (tmp.path() / "user").string(), "PATH=/usr/bin:/bin",
            "VANTORQUE_HEARTBEAT_SECS=1"};
  }
  fs::path session_dir() const { return session::paths::session_dir(home, id); }
  fs::path log_path() const { return tmp.path() / "daemon.log"; }

  testkit::DaemonRun daemon_run() const {
    return {vantorque_binary(), home, id, env(), log_path()};
  }
  void spawn_daemon() {
    daemon = testkit::spawn_daemon(daemon_run());
    ASSERT_GT(daemon, 0);
  }
  void start_daemon() { testkit::start_daemon(daemon_run(), daemon); }

  void hook(int n) {
    pid_t pid = e2e::spawn({vantorque_binary().string(), "hook", "shell",
                            json{{"type", "command"}, {"nonce", n}}.dump(), "--session", id,
                            "--home", home.root.string()},
                           env());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(e2e::wait_exit(pid, 20s), 0);
  }

  std::optional<recorder::DaemonStatus> status() const {
    auto parsed = recorder::DaemonStatus::parse(slurp(session_dir() / "status.json"));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  std::vector<std::string> local_lines() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(session_dir() / "journal.ndjson"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Waits until the double holds `records` records and status.json says so too.
  void await_uploaded(std::uint64_t records, Clock::duration limit = 60s) {
    const auto give_up = Clock::now() + limit;
    for (;;) {
      auto s = status();
      if (upload->stored_through() >= records && s && s->upload.stored_through >= records) return;
      ASSERT_LT(Clock::now(), give_up)
          << "the double holds " << upload->stored_through() << " of " << records << "\n"
          << slurp(log_path());
      std::this_thread::sleep_for(50ms);
    }
  }

  recorder::ControlResult submit() {
    auto answer = recorder::control::request(home, id, recorder::ControlOp::submit(), 600s);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().to_string()) << "\n"
                             << slurp(log_path());
    if (!answer.ok()) return {};
    EXPECT_EQ(e2e::wait_exit(daemon, 30s), 0) << slurp(log_path());
    daemon = -1;
    return *answer;
  }

  void expect_exact_copy() {
    EXPECT_EQ(upload->lines(), local_lines());
    for (const auto& cp : upload->checkpoints()) EXPECT_TRUE(cp.verified) << cp.last_seq;
    EXPECT_EQ(upload->bundle(), slurp(session_dir() / "bundle.tar.gz"));
    EXPECT_TRUE(upload->finished());
  }

  testkit::TempDir tmp{"vq-e2e-upload"};
  session::DataHome home{tmp.path() / "user", tmp.path() / "home"};
  std::string id = "ses_e2eup1";
  fs::path workspace = tmp.path() / "ws";
  // Outlives the double, whose server threads may still be answering through it.
  std::unique_ptr<testkit::UploadBackend> upload;
  testkit::BackendDouble backend;
  pid_t daemon = -1;
};

TEST_F(UploadE2e, RecordsUploadsAndSubmitsAnExactCopy) {
  start_daemon();
  for (int n = 0; n < 3; ++n) hook(n);
  await_uploaded(4);  // session.start and three hooks
  auto s = status();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->upload.online);
  EXPECT_EQ(s->upload.api, backend.base_url());
  EXPECT_TRUE(s->upload.last_heartbeat);
  EXPECT_FALSE(s->upload.fatal);

  const recorder::ControlResult done = submit();
  EXPECT_TRUE(done.ok) << done.message;
  EXPECT_EQ(done.receipt, "rcpt_test_1");
  EXPECT_EQ(done.message, "Session " + id + " submitted.\nYour record and scorecard: " +
                              backend.url("/record/" + id));
  expect_exact_copy();
  // The finish's checkpoint names the whole journal, session.end included.
  const auto cps = upload->checkpoints();
  ASSERT_FALSE(cps.empty());
  EXPECT_TRUE(cps.back().finish);
  EXPECT_EQ(cps.back().last_seq, local_lines().size());
  const auto after = session::SessionRecord::load(session::paths::state_file(home, id));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->phase, session::SessionPhase::Cleaned);
  EXPECT_EQ(after->receipt, "rcpt_test_1");
}

// The backend down for a while, then every failure that may pass, one batch each: each is
// retried, and the double ends up with exactly the local chain.
TEST_F(UploadE2e, TransientFailuresAreRetried) {
  upload->fail(Route::Heartbeat, {Fault::status_only(503), Fault::status_only(503)});
  start_daemon();
  await_uploaded(1);
  std::uint64_t records = 1;
  for (Fault f :
       {Fault::status_only(503), Fault::status_only(425), Fault::status_only(429),
        Fault::status_only(408), Fault::drop_after_store(), Fault::status_only(413, "too large")}) {
    SCOPED_TRACE(f.store_then_drop ? "stored, then the connection cut" : std::to_string(f.status));
    upload->fail(Route::Envelopes, f);  // the retry gets through
    const std::size_t before = upload->count(Route::Envelopes);
    const std::size_t beats_before = upload->count(Route::Heartbeat);
    hook(static_cast<int>(records));
    await_uploaded(++records);
    const std::size_t sent = upload->count(Route::Envelopes) - before;
    if (f.store_then_drop) {
      // The backend kept the batch it never answered: a heartbeat in the retry's pause may
      // teach the position first, and then there is nothing left to send again.
      EXPECT_TRUE(sent == 2 || (sent == 1 && upload->count(Route::Heartbeat) > beats_before))
          << sent;
    } else {
      EXPECT_EQ(sent, 2u);
    }
  }
  EXPECT_EQ(upload->lines(), local_lines());

  // A backend that lost records answers seq_gap; the recorder learns its position again.
  upload->forget_after(3);
  hook(100);
  await_uploaded(records + 1);
  EXPECT_EQ(upload->lines(), local_lines());

  const recorder::ControlResult done = submit();
  EXPECT_TRUE(done.ok) << done.message;
  expect_exact_copy();
}

TEST_F(UploadE2e, ARevokedTokenStopsTheUploaderAndTheFinishStillTries) {
  upload->fail(Route::Heartbeat,
               Fault::status_only(401, R"({"error":"unauthorized","message":"token revoked"})"));
  start_daemon();
  hook(1);
  const std::string text = "token revoked (unauthorized, HTTP 401)";
  const auto give_up = Clock::now() + 30s;
  for (;;) {
    auto s = status();
    if (s && s->upload.fatal) {
      EXPECT_EQ(s->upload.fatal, text);
      EXPECT_EQ(s->upload.last_error, text);
      EXPECT_TRUE(s->upload.online);
      break;
    }
    ASSERT_LT(Clock::now(), give_up) << slurp(log_path());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(slurp(log_path()).find(" upload stopped: " + text + "\n"), std::string::npos);
  EXPECT_EQ(upload->count(Route::Envelopes), 0u);
  const recorder::ControlResult done = submit();
  EXPECT_TRUE(done.ok) << done.message;
  expect_exact_copy();
}

TEST_F(UploadE2e, TheBackendsStopFinishesTheSession) {
  upload->set_stop("expired");
  // The first heartbeat's answer finishes the session, which can be over before its pipe is
  // ever seen listening: only the recorder's exit is waited for.
  spawn_daemon();
  ASSERT_EQ(e2e::wait_exit(daemon, 60s), 0) << slurp(log_path());
  daemon = -1;
  const std::string log = slurp(log_path());
  EXPECT_NE(log.find(" server asked to stop: expired\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Session " + id + " submitted.\n"), std::string::npos) << log;
  expect_exact_copy();
  const auto finishes = backend.requests("POST /v1/sessions/{id}/finish");
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_NE(finishes[0].body.find(R"("reason":"expired")"), std::string::npos);
  const auto after = session::SessionRecord::load(session::paths::state_file(home, id));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->end_reason, "expired");
}

TEST_F(UploadE2e, KilledMidUploadAndStartedAgain) {
  upload->fail(Route::Envelopes, Fault::slow(3s));  // stores, answers late
  start_daemon();
  hook(1);
  const auto give_up = Clock::now() + 30s;
  while (upload->count(Route::Envelopes) == 0) {
    ASSERT_LT(Clock::now(), give_up);
    std::this_thread::sleep_for(10ms);
  }
  ::kill(daemon, SIGKILL);
  ASSERT_EQ(e2e::wait_exit(daemon, 10s), -1);
  daemon = -1;
  start_daemon();
  hook(2);
  await_uploaded(local_lines().size());
  const recorder::ControlResult done = submit();
  EXPECT_TRUE(done.ok) << done.message;
  expect_exact_copy();
}

// The finish refused: the texts by the backend's code, and a later submit (no recorder now, so
// in the foreground) that delivers the same bundle.
TEST_F(UploadE2e, FinishRefusalsKeepTheSessionForAnotherSubmit) {
  upload->fail(Route::Finish, Fault::error(409, "chain_conflict", "seq 3 differs"));
  start_daemon();
  hook(1);
  const recorder::ControlResult refused = submit();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message,
            "The session ended but the upload did not complete: finishing: seq 3 differs "
            "(chain_conflict, HTTP 409) (the server holds a different record for this session)\n"
            "Everything is kept in " +
                session_dir().string() + ". Run `vantorque submit` again to retry the upload.");

  // A bad signature ends at once; upload_incomplete is tried three times.
  const std::vector<std::tuple<Fault, int, std::string>> more = {
      {Fault::error(422, "bad_signature", "bad"), 1,
       "finishing: bad (bad_signature, HTTP 422) (the session key does not match the one "
       "registered at claim)"},
      {Fault::error(409, "upload_incomplete", "missing"), 3,
       "finishing: missing (upload_incomplete, HTTP 409)"},
  };
  for (const auto& [fault, times, text] : more) {
    for (int i = 0; i < times; ++i) upload->fail(Route::Finish, fault);
    auto again = recorder::finish_foreground(home, id, "submitted", true);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->ok);
    EXPECT_NE(again->message.find(text), std::string::npos) << again->message;
  }
  const std::string bundle = slurp(session_dir() / "bundle.tar.gz");
  auto last = recorder::finish_foreground(home, id, "submitted", true);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last->ok) << last->message;
  EXPECT_EQ(slurp(session_dir() / "bundle.tar.gz"), bundle);  // the same bundle, not a new one
  expect_exact_copy();
}

}  // namespace
}  // namespace upload_e2e_test
}  // namespace vq
