// The built `vantorque start` against the fake backend: an invite link through the consent
// screen on a pseudo-terminal to "Recording.", the claim and invite refusals, a live interview's
// call link and waiting room, --yes and bare tokens, and `agent --bootstrap` in a session VM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binary.hpp"
#include "platform/process.hpp"
#include "recorder/status/status.hpp"
#include "recorders.hpp"
#include "session/api.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/backend_double.hpp"
#include "support/git_server.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_backend.hpp"

namespace vq {
namespace invite_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testkit::Answer;
using testkit::BackendDouble;

// No observer of its own: the session gets the implicit ones (shell and mcp) and records
// whatever this build has of them.
json manifest_json(std::optional<std::string> min_cli = std::nullopt) {
  json m = {{"schema", 1},        {"session", "x"},      {"vertical", "coding"},
            {"profile", "local"}, {"time_limit", "45m"}, {"brief", "Fix the bug."}};
  if (min_cli) m["min_cli"] = *min_cli;
  return m;
}

struct Ran {
  int code = -1;
  std::string out, err;
};

class InviteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user_home_);
    fs::create_directories(work_);
    env_ = {{"HOME", user_home_.string()},
            {"PATH", "/usr/bin:/bin"},
            {"VANTORQUE_HOME", data_.string()},
            {"VANTORQUE_NO_BROWSER", "1"},
            {"NO_COLOR", "1"},
            {"TZ", "UTC"}};
  }
  void TearDown() override { e2e::kill_recorders(home()); }

  session::DataHome home() const { return session::DataHome::with_root(data_); }

  Ran run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    platform::RunCommand cmd;
    cmd.program = fs::absolute(e2e::vantorque_binary()).string();
    cmd.args = args;
    if (!runner_.empty()) {
      cmd.args.insert(cmd.args.begin(), cmd.program);
      cmd.args.insert(cmd.args.begin(), runner_.begin() + 1, runner_.end());
      cmd.program = runner_.front();
    }
    cmd.cwd = work_;
    cmd.unset_env = {"VANTORQUE_API", "VANTORQUE_SESSION", "VANTORQUE_REATTACH_URL",
                     "VANTORQUE_BOOT_TOKEN", "XDG_CONFIG_HOME"};
    std::map<std::string, std::string> env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    for (const auto& [k, v] : env) cmd.set_env.emplace_back(k, v);
    cmd.timeout = 180s;
    auto r = platform::run(cmd);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    return Ran{r->exit_code, r->out, r->err};
  }

  session::SessionRecord record(const std::string& id) {
    auto r = session::SessionRecord::load(session::paths::state_file(home(), id));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r : session::SessionRecord{};
  }

  testkit::Invite invite(testkit::InviteOptions options) {
    if (options.manifest.is_null()) options.manifest = manifest_json();
    return backend_.create_invite(std::move(options));
  }

  // The invite's session started with `start --yes`, its uploads going to `upload`, which must
  // outlive the recorder.
  void start_online(const testkit::Invite& inv, testkit::UploadBackend& upload) {
    upload.install(backend_);
    Ran started = run({"start", inv.link, "--yes", "--dir", (work_ / "task").string()}, kFast);
    ASSERT_EQ(started.code, 0) << started.out << started.err;
  }
  // Heartbeats every second, so that the uploader's work is seen soon.
  inline static const std::map<std::string, std::string> kFast = {
      {"VANTORQUE_HEARTBEAT_SECS", "1"}};

  testkit::TempDir dir_;
  fs::path user_home_ = dir_.path() / "user";
  fs::path data_ = dir_.path() / "data";
  fs::path work_ = dir_.path() / "work";
  std::map<std::string, std::string> env_;
  BackendDouble backend_;
  std::vector<std::string> runner_;  // a program that runs vantorque (with its arguments)
};

TEST_F(InviteE2E, ConsentClaimProvisionFromTheForkAndRecord) {
  // The session's fork, behind the backend, with one commit.
  testkit::GitServer git(dir_.path() / "git");
  git.create_repo("fork");
  const fs::path seed = dir_.path() / "seed";
  testkit::git(dir_.path(), {"clone", "--quiet", git.url("fork"), seed.string()});
  std::ofstream(seed / "README.md") << "task\n";
  testkit::git(seed, {"add", "README.md"});
  testkit::git(seed, {"commit", "--quiet", "-m", "task"});
  testkit::git(seed, {"push", "--quiet", "origin", "HEAD:main"});
  std::string commit = testkit::git(seed, {"rev-parse", "HEAD"});
  commit.pop_back();
  git.require_token("tok_workspace");
  backend_.front_git(git);
  testkit::InviteOptions options;
  options.workspace = BackendDouble::workspace_credential(backend_.git_url("fork"), commit, "main",
                                                          "tok_workspace");
  options.consent_text =
      "Acme asks you to fix one bug.\n\nWhile this session runs, Vantorque records everything.";
  const auto inv = invite(options);

  std::map<std::string, std::string> env = env_;
  env["TERM"] = "xterm";
  testkit::PtyProcess pty({e2e::vantorque_binary().string(), "start", inv.link},
                          testkit::env_entries(env), {}, {100, 40});
  ASSERT_TRUE(pty.wait_for("Start recording?", 60s)) << pty.output();
  // The screen comes before the claim, from the invite that was only opened.
  EXPECT_EQ(backend_.requests(BackendDouble::kOpenInvite).size(), 1u);
  EXPECT_TRUE(backend_.requests(BackendDouble::kClaim).empty());
  EXPECT_NE(pty.output().find("Acme asks you to fix one bug."), std::string::npos);
  pty.type("y\r");
  ASSERT_EQ(pty.wait_exit(180s), 0) << pty.output();
  EXPECT_NE(pty.output().find("Recording."), std::string::npos) << pty.output();

  const session::SessionRecord r = record(inv.session);
  EXPECT_EQ(r.phase, session::SessionPhase::Recording);
  EXPECT_FALSE(r.offline);
  EXPECT_EQ(r.api, backend_.url());
  EXPECT_EQ(r.credential, backend_.session(inv.session)->credential);
  ASSERT_TRUE(r.consent);
  // The record holds the text the candidate saw before the claim.
  EXPECT_NE(r.consent->text.find("Acme asks you to fix one bug."), std::string::npos);
  ASSERT_TRUE(r.workspace);
  EXPECT_EQ(e2e::slurp(*r.workspace / "README.md"), "task\n");
  EXPECT_EQ(r.base_commit, commit);
  EXPECT_EQ(session::paths::current_session(home()), inv.session);

  // The same link again resumes: no second open, no second claim.
  Ran again = run({"start", inv.link});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("Resuming session " + inv.session + " (recording)"), std::string::npos);
  EXPECT_EQ(backend_.requests(BackendDouble::kOpenInvite).size(), 1u);
  EXPECT_EQ(backend_.requests(BackendDouble::kClaim).size(), 1u);
}

// The whole online road through the built program: an invite claimed by `start`, hook traffic
// uploaded while recording, and `submit` leaving the backend with exactly the local chain, the
// bundle's bytes and verified checkpoints, and the record link shown.
// Files the candidate cannot read beside their answer (what a container run as root leaves in
// the workspace): the submit pushes every other file to the fork, and the submit screen and the
// journal name the files left out. The program runs as root without the rights that let root
// read anyone's file, as a candidate's own user would.
TEST_F(InviteE2E, FilesTheCandidateCannotReadAreLeftOutOfTheForkAndNamed) {
  runner_ = {"/usr/bin/setpriv", "--inh-caps", "-all", "--bounding-set",
             "-dac_override,-dac_read_search"};
  {
    platform::RunCommand probe;
    probe.program = runner_.front();
    probe.args = {runner_.begin() + 1, runner_.end()};
    probe.args.push_back("/bin/true");
    auto ran = platform::run(probe);
    if (!ran.ok() || ran->exit_code != 0) GTEST_SKIP() << "setpriv cannot drop the rights here";
  }
  testkit::GitServer git(dir_.path() / "git");
  git.create_repo("fork");
  const fs::path seed = dir_.path() / "seed";
  testkit::git(dir_.path(), {"clone", "--quiet", git.url("fork"), seed.string()});
  std::ofstream(seed / "README.md") << "task\n";
  std::ofstream(seed / "notes.txt") << "aaaa\n";
  testkit::git(seed, {"add", "README.md", "notes.txt"});
  testkit::git(seed, {"commit", "--quiet", "-m", "task"});
  testkit::git(seed, {"push", "--quiet", "origin", "HEAD:main"});
  std::string commit = testkit::git(seed, {"rev-parse", "HEAD"});
  commit.pop_back();
  backend_.front_git(git);
  testkit::InviteOptions options;
  options.workspace =
      BackendDouble::workspace_credential(backend_.git_url("fork"), commit, "main", "tok_ws");
  const auto inv = invite(options);
  testkit::UploadBackend upload(inv.session, "", {});
  ASSERT_NO_FATAL_FAILURE(start_online(inv, upload));
  const std::optional<fs::path> workspace = record(inv.session).workspace;
  ASSERT_TRUE(workspace);

  std::ofstream(*workspace / "answer.txt") << "42\n";
  // A new file, and a tracked one changed in place (same size), both out of the user's reach.
  std::ofstream(*workspace / "root-owned.db") << "rows";
  std::ofstream(*workspace / "notes.txt") << "bbbb\n";
  for (const char* name : {"root-owned.db", "notes.txt"})
    fs::permissions(*workspace / name, fs::perms::none);

  Ran submitted = run({"submit"}, kFast);
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  const std::string said = e2e::unwrapped(submitted.out + submitted.err);
  EXPECT_EQ(said.find("pushing the final workspace failed"), std::string::npos) << said;
  const std::string named = "left out of the submitted workspace (could not be read): notes.txt (";
  EXPECT_NE(said.find(named), std::string::npos) << said;
  EXPECT_NE(said.find("root-owned.db ("), std::string::npos) << said;

  const fs::path fork = git.repo_path("fork");
  const std::string files = testkit::git(
      dir_.path(), {"--git-dir", fork.string(), "ls-tree", "-r", "--name-only", "main"});
  EXPECT_EQ(files, "README.md\nanswer.txt\n");
  const std::string body =
      testkit::git(dir_.path(), {"--git-dir", fork.string(), "log", "-1", "--format=%B", "main"});
  EXPECT_NE(body.find("- root-owned.db ("), std::string::npos) << body;
  const std::string journal =
      e2e::slurp(session::paths::session_dir(home(), inv.session) / "journal.ndjson");
  EXPECT_NE(journal.find(named), std::string::npos);
  EXPECT_EQ(record(inv.session).phase, session::SessionPhase::Cleaned);
}

TEST_F(InviteE2E, AnOnlineSessionFromAnInviteUploadsAndSubmitsAnExactCopy) {
  const auto inv = invite({});
  testkit::UploadBackend upload(inv.session, "", {});
  ASSERT_NO_FATAL_FAILURE(start_online(inv, upload));
  const std::map<std::string, std::string>& fast = kFast;
  for (int n = 0; n < 3; ++n) {
    Ran hooked = run(
        {"hook", "shell", json{{"type", "command"}, {"nonce", n}}.dump(), "--session", inv.session},
        fast);
    EXPECT_EQ(hooked.code, 0) << hooked.err;
  }
  Ran submitted = run({"submit"}, fast);
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  const std::string said = submitted.out + submitted.err;
  EXPECT_NE(said.find("Your record and scorecard: " + backend_.url("/record/" + inv.session)),
            std::string::npos)
      << said;

  const fs::path dir = session::paths::session_dir(home(), inv.session);
  std::vector<std::string> local;
  std::istringstream in(e2e::slurp(dir / "journal.ndjson"));
  for (std::string line; std::getline(in, line);) local.push_back(line);
  EXPECT_EQ(upload.lines(), local);
  for (int n = 0; n < 3; ++n) {
    const std::string nonce = "\"nonce\":" + std::to_string(n);
    std::size_t seen = 0;
    for (const auto& line : local) {
      seen += line.find(nonce + ",") != std::string::npos ||
              line.find(nonce + "}") != std::string::npos;
    }
    EXPECT_EQ(seen, 1u) << nonce;
  }
  const auto checkpoints = upload.checkpoints();
  ASSERT_FALSE(checkpoints.empty());
  for (const auto& cp : checkpoints) EXPECT_TRUE(cp.verified) << cp.last_seq;
  EXPECT_TRUE(checkpoints.back().finish);
  EXPECT_EQ(checkpoints.back().last_seq, local.size());
  EXPECT_EQ(upload.bundle(), e2e::slurp(dir / "bundle.tar.gz"));
  EXPECT_TRUE(upload.finished());
  const session::SessionRecord r = record(inv.session);
  EXPECT_EQ(r.phase, session::SessionPhase::Cleaned);
  EXPECT_TRUE(r.receipt);
}

// A byte flips in the last record the backend holds: the repair sets it aside and numbers its
// record of the damage past it, so nothing under a seq the backend holds is sent again. `submit`
// finishes at the backend's head as the set-aside line claims it, the bundle carrying the rest,
// and the backend's copy is left as it was.
TEST_F(InviteE2E, ALastRecordDamagedAfterTheBackendHadItIsSetAsideAndTheSessionFinishes) {
  const auto inv = invite({});
  testkit::UploadBackend upload(inv.session, "", {});
  ASSERT_NO_FATAL_FAILURE(start_online(inv, upload));
  const fs::path dir = session::paths::session_dir(home(), inv.session);
  auto local_lines = [&] { return e2e::lines_of(e2e::slurp(dir / "journal.ndjson")); };
  for (int n = 0; n < 3; ++n) {
    Ran hooked = run(
        {"hook", "shell", json{{"type", "command"}, {"nonce", "in-" + std::to_string(n)}}.dump(),
         "--session", inv.session},
        kFast);
    EXPECT_EQ(hooked.code, 0) << hooked.err;
  }
  ASSERT_TRUE(e2e::wait_for(
      [&] {
        const auto lines = local_lines();
        return lines.back().find("in-2") != std::string::npos &&
               upload.stored_through() == lines.size();
      },
      60s));
  const std::vector<std::string> held = upload.lines();
  auto status = recorder::read_daemon_status(dir);
  ASSERT_TRUE(status);
  ASSERT_EQ(::kill(static_cast<pid_t>(status->pid), SIGKILL), 0);
  ASSERT_TRUE(e2e::wait_for([&] { return ::kill(static_cast<pid_t>(status->pid), 0) != 0; }, 60s));
  std::string text = e2e::slurp(dir / "journal.ndjson");
  const std::size_t at = text.find("\"in-2\"");
  ASSERT_NE(at, std::string::npos);
  text[at + 2] = 'N';
  std::ofstream(dir / "journal.ndjson", std::ios::binary | std::ios::trunc) << text;

  Ran again = run({"start", inv.session}, kFast);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  Ran submitted = run({"submit"}, kFast);
  const std::string said = submitted.out + submitted.err;
  EXPECT_EQ(submitted.code, 0) << said;
  EXPECT_NE(said.find("up to record " + std::to_string(held.size()) + ", which was set aside"),
            std::string::npos)
      << said;
  EXPECT_TRUE(upload.finished());
  EXPECT_TRUE(upload.bundle());
  EXPECT_EQ(upload.lines(), held);
}

// The backend stops taking batches for a while, the recorder is killed, and a byte flips in a
// record the backend never got: `start` sets it aside, so the journal can no longer go on from
// what the backend holds. `submit` still ends the session: the backend keeps its copy as it
// was (no record under a seq it holds is ever sent again), gets the bundle with the whole
// journal and what was set aside, and a finish signed at its own last record; the candidate is
// told which records reached it in the bundle only.
TEST_F(InviteE2E, AnOnlineJournalDamagedPastWhatTheBackendHoldsStillFinishes) {
  const auto inv = invite({});
  testkit::UploadBackend upload(inv.session, "", {});
  ASSERT_NO_FATAL_FAILURE(start_online(inv, upload));
  const std::map<std::string, std::string>& fast = kFast;
  const fs::path dir = session::paths::session_dir(home(), inv.session);
  auto local_lines = [&] { return e2e::lines_of(e2e::slurp(dir / "journal.ndjson")); };
  auto hook = [&](int n) {
    Ran hooked = run(
        {"hook", "shell", json{{"type", "command"}, {"nonce", "hs-" + std::to_string(n)}}.dump(),
         "--session", inv.session},
        fast);
    EXPECT_EQ(hooked.code, 0) << hooked.err;
  };
  auto eventually = [](const std::function<bool()>& done) { return e2e::wait_for(done, 60s); };
  for (int n = 0; n < 3; ++n) hook(n);
  ASSERT_TRUE(eventually([&] {
    const auto lines = local_lines();
    return lines.back().find("hs-2") != std::string::npos &&
           upload.stored_through() == lines.size();
  }));
  const std::uint64_t held = upload.stored_through();

  upload.fail(testkit::UploadBackend::Route::Envelopes,
              std::vector<testkit::Fault>(100000, testkit::Fault::status_only(503)));
  for (int n = 3; n < 9; ++n) hook(n);
  ASSERT_TRUE(eventually([&] { return local_lines().back().find("hs-8") != std::string::npos; }));
  auto status = recorder::read_daemon_status(dir);
  ASSERT_TRUE(status);
  ASSERT_EQ(::kill(static_cast<pid_t>(status->pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(status->pid), 0) != 0; }));
  EXPECT_EQ(upload.stored_through(), held);

  // One byte of a record the backend does not hold, with records after it.
  std::string text = e2e::slurp(dir / "journal.ndjson");
  const std::size_t at = text.find("\"hs-5\"");
  ASSERT_NE(at, std::string::npos);
  text[at + 2] = 'H';
  std::ofstream(dir / "journal.ndjson", std::ios::binary | std::ios::trunc) << text;
  upload.heal(testkit::UploadBackend::Route::Envelopes);

  Ran again = run({"start", inv.session}, fast);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  Ran submitted = run({"submit"}, fast);
  const std::string said = e2e::unwrapped(submitted.out + submitted.err);
  ASSERT_EQ(submitted.code, 0) << said;
  EXPECT_NE(said.find("submitted."), std::string::npos) << said;
  EXPECT_EQ(said.find("again to retry"), std::string::npos) << said;

  // The backend's copy is a prefix of the local journal, ending right before the set-aside
  // record, and the finish names that record as the head.
  const std::vector<std::string> local = local_lines();
  const std::vector<std::string> stored = upload.lines();
  ASSERT_GT(stored.size(), held);
  ASSERT_LT(stored.size(), local.size());
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), local.begin()));
  EXPECT_EQ(local[stored.size()].find("\"seq\":" + std::to_string(stored.size() + 1) + ","),
            std::string::npos);
  EXPECT_NE(
      said.find("the backend holds the journal up to record " + std::to_string(stored.size()) +
                ": record " + std::to_string(stored.size() + 1) +
                " was set aside as damaged (kept in journal.damaged), so records " +
                std::to_string(stored.size() + 2) + " to " +
                std::to_string(json::parse(local.back()).at("seq").get<std::uint64_t>()) +
                " reached it in the bundle only"),
      std::string::npos)
      << said;
  const auto checkpoints = upload.checkpoints();
  ASSERT_FALSE(checkpoints.empty());
  for (const auto& cp : checkpoints) EXPECT_TRUE(cp.verified) << cp.last_seq;
  EXPECT_TRUE(checkpoints.back().finish);
  EXPECT_EQ(checkpoints.back().last_seq, stored.size());
  EXPECT_TRUE(upload.finished());
  EXPECT_EQ(upload.bundle(), e2e::slurp(dir / "bundle.tar.gz"));
  // The bundle carries the records after the hole and what was set aside.
  const std::string bundle_damaged =
      e2e::run_program({"/bin/tar", "-xzOf", (dir / "bundle.tar.gz").string(), "journal.damaged"},
                       {{"PATH", "/usr/bin:/bin"}})
          .out;
  EXPECT_NE(bundle_damaged.find("\"hH-5\""), std::string::npos) << bundle_damaged;
  const session::SessionRecord r = record(inv.session);
  EXPECT_EQ(r.phase, session::SessionPhase::Cleaned);
  EXPECT_TRUE(r.receipt);
}

// Any user of the machine can read a process's command line, and the invite's token is all a
// claim needs: while the consent screen waits, the command line shows the invite without it.
TEST_F(InviteE2E, TheTokenLeavesTheCommandLineOnceRead) {
  const auto inv = invite({});
  std::map<std::string, std::string> env = env_;
  env["TERM"] = "xterm";
  for (const std::string& given : {inv.link, "  " + inv.session + "#" + inv.token + " "}) {
    SCOPED_TRACE(given);
    testkit::PtyProcess pty({e2e::vantorque_binary().string(), "start", given, "--api",
                             backend_.url(), "--dir", work_.string()},
                            testkit::env_entries(env), {}, {100, 40});
    ASSERT_TRUE(pty.wait_for("Start recording?", 60s)) << pty.output();
    const std::string cmdline =
        platform::read_file("/proc/" + std::to_string(pty.pid()) + "/cmdline").value_or("");
    EXPECT_EQ(cmdline.find(inv.token), std::string::npos) << cmdline;
    const std::string kept = given.substr(0, given.find('#') + 1);
    EXPECT_NE(cmdline.find(std::string(1, '\0') + kept), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find(std::string(1, '\0') + "--dir"), std::string::npos) << cmdline;
    pty.type("n\r");
    EXPECT_NE(pty.wait_exit(60s), -1) << pty.output();
  }
}

TEST_F(InviteE2E, ConsentIsAskedAgainWhenTheClaimedSessionRecordsMore) {
  testkit::InviteOptions options;
  options.consent_observers = std::vector<std::string>{};
  options.manifest = manifest_json();
  options.manifest["observer"] = json::array({{{"id", "workspace"}}});
  const auto inv = invite(options);
  std::map<std::string, std::string> env = env_;
  env["TERM"] = "xterm";
  testkit::PtyProcess pty(
      {e2e::vantorque_binary().string(), "start", inv.link, "--dir", work_.string()},
      testkit::env_entries(env), {}, {100, 40});
  ASSERT_TRUE(pty.wait_for("Start recording?", 60s)) << pty.output();
  pty.type("y\r");
  ASSERT_TRUE(
      pty.wait_for("What is recorded changed since the invite was opened; here is the "
                   "current list.",
                   60s))
      << pty.output();
  // The question a second time (read_until looks at all output so far).
  const auto asked_twice = [&] {
    const std::string& out = pty.output();
    const std::size_t first = out.find("Start recording?");
    return first != std::string::npos &&
           out.find("Start recording?", first + 1) != std::string::npos;
  };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!asked_twice() && std::chrono::steady_clock::now() < give_up) {
    pty.wait_for("\x01never\x01", 200ms);
  }
  ASSERT_TRUE(asked_twice()) << pty.output();
  pty.type("n\r");
  EXPECT_EQ(pty.wait_exit(60s), 7) << pty.output();
  EXPECT_NE(pty.output().find("Not started. Nothing was recorded, and your clock hasn't started."),
            std::string::npos);
  EXPECT_EQ(record(inv.session).phase, session::SessionPhase::Claimed);
  EXPECT_FALSE(record(inv.session).consent);
}

TEST_F(InviteE2E, RefusalsOfTheOpenAndTheClaim) {
  const std::string used =
      "This invite has already been used to start a session. If that was you on another "
      "computer, continue there; otherwise ask the company that invited you for a new link.";
  const std::string expired =
      "This invite link has expired or was withdrawn. Ask the company that invited you for a new "
      "one.";
  const std::string not_found =
      "This invite wasn't found. Check that you copied the whole command from your invite (it "
      "ends with the part after `#`), or ask the company that invited you for a new link.";
  struct Case {
    std::string_view route;
    Answer answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {BackendDouble::kOpenInvite, Answer::error(409, "invite_used", "used"), used},
      {BackendDouble::kOpenInvite, Answer::error(409, "conflict", "opens in the browser"),
       "This session starts in the browser: open the invite link from your email."},
      {BackendDouble::kOpenInvite, Answer::error(410, "gone", "x"), expired},
      {BackendDouble::kOpenInvite, Answer::error(425, "too_early", "opens at 2030-05-07T09:30:00Z"),
       "Your interview isn't open yet. You can start from Tue 7 May at 09:30 (10 minutes before "
       "it begins); run the same command then."},
      {BackendDouble::kOpenInvite, Answer::error(425, "too_early", "soon"),
       "Your interview isn't open yet. Run the same command again closer to its start time."},
      {BackendDouble::kOpenInvite, Answer::raw(404, "nope"), not_found},
      {BackendDouble::kOpenInvite, Answer::raw(429, ""),
       "Too many attempts. Wait a minute, then run the same command again."},
      {BackendDouble::kOpenInvite, Answer::raw(503, "busy"),
       "Vantorque couldn't answer just now. Wait a minute, then run the same command again; your "
       "invite still works."},
      {BackendDouble::kOpenInvite, Answer::raw(401, "who?"),
       "Couldn't open your invite: who? (HTTP 401)"},
      {BackendDouble::kClaim, Answer::error(409, "invite_used_cli", "used"), used},
      {BackendDouble::kClaim, Answer::error(400, "not_found", "x"), not_found},
      {BackendDouble::kClaim, Answer::raw(200, "{}"),
       "Couldn't open your invite: bad claim response: missing field `session` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    backend_.clear_scripts();
    backend_.script(c.route, c.answer);
    const auto inv = invite({});
    // A claim refusal is reached with --yes, an open refusal without it.
    std::vector<std::string> args = {"start", inv.session + "#" + inv.token, "--api",
                                     backend_.url()};
    if (c.route == BackendDouble::kClaim) args.push_back("--yes");
    Ran r = run(args);
    EXPECT_EQ(r.code, 1) << c.text;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    // Nothing of the session stays but the key of a known id.
    EXPECT_FALSE(fs::exists(session::paths::state_file(home(), inv.session)));
  }

  // --verbose adds the error; a session VM's invite is refused before anything is shown.
  backend_.clear_scripts();
  backend_.script(BackendDouble::kOpenInvite, Answer::error(409, "invite_used", "used"));
  auto inv = invite({});
  Ran verbose = run({"start", inv.link, "--verbose"});
  EXPECT_NE(verbose.err.find(used), std::string::npos);
  EXPECT_NE(verbose.err.find("(used (invite_used, HTTP 409))"), std::string::npos) << verbose.err;
  testkit::InviteOptions vm;
  vm.profile = "vm";
  inv = invite(vm);
  Ran refused = run({"start", inv.link});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("This session starts in the browser"), std::string::npos);

  // An id that is not a session id never reaches a path or URL.
  backend_.clear_requests();
  Ran odd = run({"start", backend_.url("/start/ses_a/../b") + "#tok"});
  EXPECT_EQ(odd.code, 2);
  EXPECT_NE(odd.err.find("The invite names no valid session id: invalid session id"),
            std::string::npos)
      << odd.err;
  EXPECT_TRUE(backend_.requests().empty());

  // A bare token whose claim fails leaves no staging folder.
  backend_.script(BackendDouble::kClaim, Answer::raw(503, ""));
  Ran bare = run({"start", "tok_bare", "--api", backend_.url()});
  EXPECT_EQ(bare.code, 1);
  for (const auto& entry : fs::directory_iterator(session::paths::sessions_dir(home()))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".claim-")) << entry.path();
  }
}

TEST_F(InviteE2E, ANewerProgramNeededKeepsTheClaimedRecord) {
  testkit::InviteOptions options;
  options.manifest = manifest_json("9.1");
  const auto inv = invite(options);
  const std::string text =
      "This assessment needs vantorque 9.1 or newer (this is 0.22.0). Run `vantorque update`.";
  Ran r = run({"start", inv.link, "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  // The invite is spent; its credential is kept for the updated program.
  const session::SessionRecord kept = record(inv.session);
  EXPECT_EQ(kept.error, text);
  EXPECT_EQ(kept.credential, backend_.session(inv.session)->credential);
  Ran again = run({"start", inv.link, "--yes"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find(text), std::string::npos);
  EXPECT_EQ(backend_.requests(BackendDouble::kClaim).size(), 1u);
}

// A backend's manifest meets the rules a local one does: start refuses it before any consent,
// folder or hook.
TEST_F(InviteE2E, AClaimedManifestTheValidatorWouldRefuseIsRefusedAtStart) {
  const struct {
    const char* name;
    json manifest;
    const char* text;
  } cases[] = {
      {"device dir",
       [] {
         json m = manifest_json();
         m["workspace"] = {{"source", {{"none", json::object()}}}, {"dir", "con"}};
         return m;
       }(),
       "workspace.dir \"con\" must be a plain relative directory name"},
      {"NUL in dir",
       [] {
         json m = manifest_json();
         m["workspace"] = {{"source", {{"none", json::object()}}}, {"dir", std::string("x\0y", 3)}};
         return m;
       }(),
       " must be a plain relative directory name"},
      {"hidden dir",
       [] {
         json m = manifest_json();
         m["workspace"] = {{"source", {{"none", json::object()}}}, {"dir", ".ssh"}};
         return m;
       }(),
       "workspace.dir \".ssh\" names a hidden folder; a task folder is never one"},
      {"huge time limit",
       [] {
         json m = manifest_json();
         m["time_limit"] = "18446744073709551615s";
         return m;
       }(),
       "time_limit: time limit 18446744073709551615s is longer than 30 days"},
  };
  for (const auto& c : cases) {
    testkit::InviteOptions options;
    options.manifest = c.manifest;
    const auto inv = invite(options);
    Ran r = run({"start", inv.link, "--yes"});
    EXPECT_EQ(r.code, 1) << c.name << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(record(inv.session).phase, session::SessionPhase::Claimed) << c.name;
    EXPECT_FALSE(fs::exists(work_ / "x")) << c.name;
  }
}

// A backend's task folder is never one of the candidate's own: one that holds entries is
// refused before anything in it is recorded, even with no source to fill it from; a new one is
// named on the screen, as an absolute path, before it is made. A session VM, the organisation's
// machine, takes its folder whatever it holds.
TEST_F(InviteE2E, ABackendsTaskFolderHoldsNothingOfTheCandidates) {
  const auto with_dir = [](const std::string& dir) {
    json m = manifest_json();
    m["workspace"] = {{"source", {{"none", json::object()}}}, {"dir", dir}};
    return m;
  };
  fs::create_directories(work_ / "notes");
  std::ofstream(work_ / "notes" / "thesis.tex") << "mine";
  testkit::InviteOptions options;
  options.manifest = with_dir("notes");
  const auto theirs = invite(options);
  Ran refused = run({"start", theirs.link, "--yes"});
  EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find((work_ / "notes").string() +
                             " already exists and is not empty; move it away or start from "
                             "another directory"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out.find("Recording."), std::string::npos) << refused.out;
  EXPECT_EQ(e2e::slurp(work_ / "notes" / "thesis.tex"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "notes"), fs::directory_iterator()), 1);

  options.manifest = with_dir("task");
  const auto fresh = invite(options);
  Ran started = run({"start", fresh.link, "--yes"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  const std::size_t named = started.out.find("The task folder is " + (work_ / "task").string() +
                                             "; every change under it is recorded.");
  ASSERT_NE(named, std::string::npos) << started.out;
  EXPECT_LT(named, started.out.find("Preparing the workspace")) << started.out;
  e2e::kill_recorders(home());

  fs::create_directories(user_home_ / "notes");
  std::ofstream(user_home_ / "notes" / "draft.md") << "kept";
  options.manifest = with_dir("notes");
  options.boot_token = "boot_vm";
  const auto vm = invite(options);
  Ran booted = run({"agent", "--bootstrap", "--api", backend_.url()},
                   {{"VANTORQUE_REATTACH_URL", backend_.reattach_url(vm.session)},
                    {"VANTORQUE_BOOT_TOKEN", "boot_vm"}});
  ASSERT_EQ(booted.code, 0) << booted.out << booted.err;
  EXPECT_EQ(record(vm.session).workspace, fs::canonical(user_home_ / "notes"));
  EXPECT_EQ(e2e::slurp(user_home_ / "notes" / "draft.md"), "kept");
}

TEST_F(InviteE2E, YesAndBareTokensClaimFirst) {
  const auto inv = invite({});
  Ran yes = run({"start", inv.link, "--yes", "--json"});
  ASSERT_EQ(yes.code, 0) << yes.err;
  EXPECT_EQ(json::parse(yes.out)["session"], inv.session);
  EXPECT_TRUE(backend_.requests(BackendDouble::kOpenInvite).empty());
  EXPECT_EQ(yes.err.find("Start recording?"), std::string::npos);
  const session::SessionRecord r = record(inv.session);
  ASSERT_TRUE(r.consent);
  EXPECT_TRUE(r.consent->accepted);

  // A bare token: claimed without the invite being opened, then asked (and, with no terminal
  // to answer on, declined).
  const auto second = invite({});
  Ran bare = run({"start", second.token, "--api", backend_.url()});
  EXPECT_EQ(bare.code, 7) << bare.err;
  EXPECT_NE(bare.err.find("Not started. Nothing was recorded, and your clock hasn't started."),
            std::string::npos)
      << bare.err;
  EXPECT_TRUE(backend_.requests(BackendDouble::kOpenInvite).empty());
  EXPECT_EQ(record(second.session).phase, session::SessionPhase::Claimed);
}

TEST_F(InviteE2E, LiveInterviewCallLinkAndWaitingRoom) {
  // An opener that writes down what it was asked to open.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = dir_.path() / "opened";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << opened.string()
                                  << "\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  testkit::InviteOptions options;
  options.live = true;
  const auto inv = invite(options);
  env_.erase("VANTORQUE_NO_BROWSER");
  env_["PATH"] = bin.string() + ":/usr/bin:/bin";

  Ran r;
  std::thread started([&] { r = run({"start", inv.link, "--yes"}); });
  // The interviewer starts once the candidate waits in the room.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (backend_.requests(BackendDouble::kWait).empty() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  backend_.start_interview(inv.session);
  started.join();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string call = backend_.url("/call/" + inv.session);
  EXPECT_NE(
      r.out.find("Your interviewer joins you in the browser for the call and chat:\n    " + call),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Waiting for your interviewer to start the interview (closes at "),
            std::string::npos);
  EXPECT_GE(backend_.requests(BackendDouble::kWait).size(), 2u);
  const session::SessionRecord rec = record(inv.session);
  EXPECT_EQ(rec.call_url, call);
  ASSERT_TRUE(rec.consent);
  // The backend got the consent that was recorded, with its digest.
  EXPECT_EQ(backend_.session(inv.session)->accepted_consent_text, rec.consent->text);
  EXPECT_EQ(e2e::slurp(opened), call + "\n");

  // An interview that ended while waiting gives the session up; a call link that cannot be had
  // is only a warning.
  const auto ended = invite(options);
  backend_.script(BackendDouble::kCallLink, Answer::raw(500, "down"));
  backend_.script(BackendDouble::kWait, Answer::json(200, {{"state", "expired"}}));
  Ran gone = run({"start", ended.link, "--yes"});
  EXPECT_NE(gone.out.find("The call's browser link isn't available (down (HTTP 500)); ask the "
                          "company for the call."),
            std::string::npos)
      << gone.out;
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.err.find("This interview has ended. Reply to your invite email if you have "
                          "questions."),
            std::string::npos)
      << gone.err;
  EXPECT_EQ(record(ended.session).phase, session::SessionPhase::Cleaned);
}

TEST_F(InviteE2E, BootstrapReattachesAfterTemporaryFailures) {
  const auto inv = invite({});
  auto claimed = session::resolve::claim(backend_.url(), inv.token, std::string(64, 'a'));
  ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
  backend_.update_session(inv.session, [](testkit::BackendSession& s) {
    s.stored_through = 41;
    s.chain_head = std::string(64, 'b');
  });
  backend_.script(BackendDouble::kReattach,
                  {Answer::error(503, "busy", "later"), Answer::raw(503, "")});
  Ran r = run({"agent", "--bootstrap", "--api", backend_.url()},
              {{"VANTORQUE_REATTACH_URL", backend_.reattach_url(inv.session) + "?sig=SECRET"},
               {"VANTORQUE_SESSION", inv.session}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
  std::size_t retries = 0;
  for (std::size_t at = r.err.find("Re-attach not possible yet ("); at != std::string::npos;
       at = r.err.find("Re-attach not possible yet (", at + 1)) {
    ++retries;
  }
  EXPECT_EQ(retries, 2u) << r.err;
  EXPECT_NE(r.err.find("Re-attached to session " + inv.session +
                       " after a restart (continuing after seq 41)."),
            std::string::npos)
      << r.err;
  const session::SessionRecord rec = record(inv.session);
  EXPECT_EQ(rec.phase, session::SessionPhase::Recording);
  ASSERT_TRUE(rec.restart);
  EXPECT_EQ(rec.restart->continued_from_seq, 41u);
  EXPECT_EQ(rec.api, backend_.url());
  // The workspace of a session VM goes under the user's home.
  ASSERT_TRUE(rec.workspace);
  const std::string journal =
      e2e::slurp(session::paths::session_dir(home(), inv.session) / "journal.ndjson");
  EXPECT_NE(journal.find("\"seq\":42"), std::string::npos) << journal.substr(0, 400);
  EXPECT_NE(journal.find("the session VM restarted"), std::string::npos);
}

TEST_F(InviteE2E, BootstrapClaimsWithTheBootTokenOrStops) {
  testkit::InviteOptions options;
  options.boot_token = "boot_123";
  const auto fresh = invite(options);
  Ran r = run({"agent", "--bootstrap", "--api", backend_.url()},
              {{"VANTORQUE_REATTACH_URL", backend_.reattach_url(fresh.session)},
               {"VANTORQUE_BOOT_TOKEN", "boot_123"}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Session not claimed yet; claiming it with the boot token."),
            std::string::npos);
  const auto claims = backend_.requests(BackendDouble::kClaim);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(json::parse(claims[0].body)["token"], "boot_123");
  EXPECT_EQ(record(fresh.session).phase, session::SessionPhase::Recording);
  for (const auto& entry : fs::directory_iterator(session::paths::sessions_dir(home()))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".reattach-")) << entry.path();
  }
  // The boot token claims the session and the re-attach URL is signed: the recorder, and all
  // it starts, inherit neither.
  const auto daemon =
      recorder::read_daemon_status(session::paths::session_dir(home(), fresh.session));
  ASSERT_TRUE(daemon);
  const std::string environ =
      platform::read_file("/proc/" + std::to_string(daemon->pid) + "/environ").value_or("");
  EXPECT_NE(environ.find("VANTORQUE_HOME="), std::string::npos);
  for (const char* secret : {"boot_123", "VANTORQUE_BOOT_TOKEN", "VANTORQUE_REATTACH_URL"})
    EXPECT_EQ(environ.find(secret), std::string::npos) << secret;
  e2e::kill_recorders(home());

  // The VM also names its session: the re-attach that found it unclaimed leaves its folder free
  // for the claim.
  options.boot_token = "boot_456";
  const auto named = invite(options);
  Ran with_id = run({"agent", "--bootstrap", "--api", backend_.url()},
                    {{"VANTORQUE_REATTACH_URL", backend_.reattach_url(named.session)},
                     {"VANTORQUE_SESSION", named.session},
                     {"VANTORQUE_BOOT_TOKEN", "boot_456"}});
  ASSERT_EQ(with_id.code, 0) << with_id.out << with_id.err;
  EXPECT_EQ(record(named.session).phase, session::SessionPhase::Recording);

  const auto closed = invite({});
  backend_.update_session(closed.session, [](testkit::BackendSession& s) { s.state = "finished"; });
  Ran stopped = run({"agent", "--bootstrap"},
                    {{"VANTORQUE_REATTACH_URL", backend_.reattach_url(closed.session)}});
  EXPECT_EQ(stopped.code, 1);
  EXPECT_NE(stopped.err.find("this session has ended; nothing to record: this session has ended "
                             "(session_closed, HTTP 410)"),
            std::string::npos)
      << stopped.err;
}

}  // namespace
}  // namespace invite_e2e_test
}  // namespace vq
