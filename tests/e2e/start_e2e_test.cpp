// The built `vantorque start` on local manifests in a temporary home: a new offline session up to
// a running, self-tested recorder, resuming, declining and accepting consent through a real
// pseudo-terminal, a failed provisioning, --json, one absolute data home for every process, and
// byte-for-byte undo of everything arming touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binary.hpp"
#include "ipc/transport.hpp"
#include "local_home.hpp"
#include "platform/files.hpp"
#include "recorder/control/control.hpp"
#include "recorder/status/status.hpp"
#include "recorders.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "start/arm.hpp"
#include "support/fake_agent.hpp"
#include "support/git_server.hpp"
#include "support/pty.hpp"
#include "support/tar_gz.hpp"
#include "support/temp_dir.hpp"

namespace vq {
namespace start_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using e2e::Ran;

class StartE2E : public e2e::LocalHomeE2e {
 protected:
  fs::path write_manifest(const std::string& name, const std::string& body) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path) << body;
    return path;
  }
};

// Waits (status.json is rewritten once a second) until `done` holds for the recorder's status.
template <typename Pred>
bool await_status(const fs::path& session_dir, Pred done, std::chrono::seconds limit = 60s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto status = recorder::read_daemon_status(session_dir); status && done(*status)) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Only the observers every session gets (shell and mcp) plus the workspace watcher, none
// required, so the session records whichever of them this build has.
const std::string kManifest =
    "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"local\"\n"
    "time_limit = \"90m\"\nbrief = \"Count words.\"\n"
    "[workspace]\ndir = \"task\"\n[workspace.source.none]\n";

TEST_F(StartE2E, StartsResumesAndSaysWhenAlreadyRecording) {
  const fs::path manifest = write_manifest("m.toml", kManifest);
  Ran first = run({"start", manifest.string(), "--yes", "--dir", work_.string()});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string id = current();
  ASSERT_TRUE(id.starts_with("ses_local_")) << id;
  EXPECT_EQ(id.size(), 22u);
  EXPECT_NE(first.out.find("Offline session " + id), std::string::npos);
  EXPECT_NE(first.out.find("Recording."), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Time limit  1 h 30 min"), std::string::npos) << first.out;

  session::SessionRecord r = record(id);
  EXPECT_EQ(r.phase, session::SessionPhase::Recording);
  EXPECT_TRUE(r.offline);
  ASSERT_TRUE(r.workspace);
  EXPECT_EQ(*r.workspace, fs::canonical(work_ / "task"));
  ASSERT_TRUE(r.consent);
  EXPECT_TRUE(r.consent->accepted);
  EXPECT_TRUE(ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(home(), id)}));
  const auto* mcp = r.observer("mcp");
  ASSERT_NE(mcp, nullptr);
  EXPECT_TRUE(mcp->implicit);
  EXPECT_TRUE(mcp->canary);  // the self-test went through the real hook road
  EXPECT_TRUE(fs::exists(work_ / "task" / ".mcp.json"));

  // A second manifest start in the same folder would be a second session recording it: it is
  // refused, naming the first. Resuming is `start` alone or the id.
  Ran again = run({"start", manifest.string(), "--yes", "--dir", work_.string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("Session " + id + " is already recording in"), std::string::npos)
      << again.err;
  Ran resumed = run({"start", id});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "Resuming session " + id + " (recording)\nSession " + id +
                             " is already recording. `vantorque status` shows what is captured.\n");
  fs::remove(data_ / "current");
  std::ofstream(data_ / "current") << id;
  Ran bare = run({"start"});
  EXPECT_EQ(bare.code, 0);
  EXPECT_NE(bare.out.find("is already recording"), std::string::npos);
}

// A recorder killed while another writer holds the journal: the recorder that `start` begins
// waits for the journal, cannot open it and ends before it ever answers, and the canaries in
// the status file of the killed one do not count, so `start` does not say "Recording." with no
// recorder. The session has recorded, so it stays as it was, and a later start records on.
TEST_F(StartE2E, ARecorderThatCannotOpenItsJournalIsNotTakenForOne) {
  const fs::path manifest = write_manifest("m.toml", kManifest);
  Ran first = run({"start", manifest.string(), "--yes", "--dir", work_.string()});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string id = current();
  const fs::path sdir = session::paths::session_dir(home(), id);
  const ipc::Endpoint endpoint{session::paths::control_endpoint(home(), id)};
  auto status = recorder::read_daemon_status(sdir);
  ASSERT_TRUE(status && status->pid > 0);
  ASSERT_FALSE(status->canaries.empty());
  ::kill(static_cast<pid_t>(status->pid), SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (ipc::is_listening(endpoint) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(ipc::is_listening(endpoint));

  // The killed recorder's lock goes with its last descriptor.
  std::optional<platform::FileLock> held;
  for (const auto lock_give_up = std::chrono::steady_clock::now() + 30s;
       !held && std::chrono::steady_clock::now() < lock_give_up;
       std::this_thread::sleep_for(10ms)) {
    auto taken = platform::FileLock::try_acquire(sdir / "journal.lock");
    ASSERT_TRUE(taken.ok()) << taken.error().to_string();
    held = std::move(*taken);
  }
  ASSERT_TRUE(held.has_value()) << "the killed recorder's lock is still held";
  Ran again = run({"start", id});
  EXPECT_EQ(again.code, 6) << again.out << again.err;
  EXPECT_EQ(again.out.find("Recording."), std::string::npos) << again.out;
  EXPECT_NE((again.out + again.err).find("journal.lock is locked"), std::string::npos)
      << again.out << again.err;
  EXPECT_FALSE(ipc::is_listening(endpoint));
  EXPECT_EQ(record(id).phase, session::SessionPhase::Recording);
  EXPECT_EQ(current(), id);
  EXPECT_TRUE(fs::exists(sdir / "journal.ndjson"));
  // It never served its pipe: the log holds the first recorder's start line alone.
  const std::string log = e2e::slurp(sdir / "daemon.log");
  const std::string serving = "recording " + id + " on ";
  std::size_t starts = 0;
  for (auto at = log.find(serving); at != std::string::npos; at = log.find(serving, at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << log;

  held->release();
  Ran later = run({"start", id});
  EXPECT_EQ(later.code, 0) << later.out << later.err;
  EXPECT_TRUE(ipc::is_listening(endpoint));
}

// The example manifest as shipped, with the fake agent tools on PATH: every observer is armed and
// answers the self-test, and then real bash and zsh sourcing the armed scripts, the fake tools
// firing the armed hooks and a file written in the workspace all reach the running recorder.
TEST_F(StartE2E, ExampleManifestRecordsThroughEveryObserver) {
  const fs::path bin = testkit::install_fake_agents(dir_.path() / "bin");
  std::map<std::string, std::string> env = env_;
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
  Ran r = run({"start", manifest.string(), "--yes", "--dir", work_.string()}, {}, env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Recording."), std::string::npos) << r.out;
  const std::string id = current();
  const session::SessionRecord rec = record(id);
  EXPECT_EQ(rec.phase, session::SessionPhase::Recording);
  const fs::path ws = work_ / "vantorque-practice";
  ASSERT_TRUE(rec.workspace);
  EXPECT_EQ(*rec.workspace, fs::canonical(ws));
  const fs::path sdir = session::paths::session_dir(home(), id);
  EXPECT_TRUE(ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(home(), id)}));
  std::vector<std::string> ids;
  for (const auto& o : rec.observers) {
    ids.push_back(o.id);
    SCOPED_TRACE(o.id);
    EXPECT_EQ(o.status, session::ObserverStatus::Armed) << o.detail.value_or("");
    EXPECT_TRUE(o.canary);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"workspace", "shell", "claude-code", "codex", "mcp"}));
  ASSERT_TRUE(await_status(sdir, [](const recorder::DaemonStatus& s) {
    return s.observers.count("workspace") && s.observers.at("workspace").running;
  })) << "the workspace watcher is not running";

  // bash and zsh with the session's own scripts, in the workspace.
  for (const std::string shell : {"bash", "zsh"}) {
    const fs::path program = shell == "bash" ? "/bin/bash" : "/usr/bin/zsh";
    if (!fs::exists(program)) continue;
    SCOPED_TRACE(shell);
    const fs::path script = sdir / "shell" / ("vantorque." + shell);
    ASSERT_TRUE(fs::exists(script));
    const fs::path rc = dir_.path() / (shell == "bash" ? "bashrc" : ".zshrc");
    std::ofstream(rc) << "PS1='VQ> '\nsource '" << script.string() << "'\n";
    std::vector<std::string> shell_env = {"HOME=" + user_home_.string(), "PATH=/usr/bin:/bin",
                                          "TERM=dumb", "VANTORQUE_HOME=" + data_.string()};
    std::vector<std::string> argv;
    if (shell == "bash") {
      argv = {program.string(), "--noprofile", "--rcfile", rc.string(), "-i"};
    } else {
      shell_env.push_back("ZDOTDIR=" + dir_.path().string());
      argv = {program.string(), "-d", "-i"};
    }
    testkit::PtyProcess pty(argv, shell_env, ws);
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.wait_for("VQ> ", 1, 30s)) << pty.output();
    ASSERT_TRUE(pty.type("echo typed > from-" + shell + ".txt\n"));
    ASSERT_TRUE(pty.wait_for("VQ> ", 2, 30s)) << pty.output();
    EXPECT_TRUE(await_status(
        sdir, [&](const recorder::DaemonStatus& s) { return has(s.summary.clients, shell); }))
        << "no command of " << shell << " reached the recorder";
  }
  // The workspace watcher saw the files the shells wrote.
  EXPECT_TRUE(await_status(sdir, [](const recorder::DaemonStatus& s) {
    return has(s.summary.files_touched, "from-bash.txt");
  })) << "no file change reached the recorder";

  // A prompt through each agent's armed hooks, the way the tools fire them.
  const std::pair<std::string, fs::path> agents[] = {
      {"claude", ws / ".claude" / "settings.local.json"}, {"codex", ws / ".codex" / "hooks.json"}};
  std::uint32_t prompts = 0;
  for (const auto& [tool, hooks] : agents) {
    SCOPED_TRACE(tool);
    const json payload = {{"session_id", tool + "-1"},
                          {"cwd", ws.string()},
                          {"turn_id", "t1"},
                          {"prompt", "count the words"}};
    std::map<std::string, std::string> tool_env = env;
    tool_env["CODEX_HOME"] = (user_home_ / ".codex").string();
    // The conversation's start tells where it works; its prompt is kept once that is known.
    for (const char* event : {"SessionStart", "UserPromptSubmit"}) {
      Ran fired =
          run_program(bin / tool, {"fire", hooks.string(), event, payload.dump()}, ws, tool_env);
      ASSERT_EQ(fired.code, 0) << event << fired.out << fired.err;
    }
    ++prompts;
    EXPECT_TRUE(await_status(
        sdir, [&](const recorder::DaemonStatus& s) { return s.summary.prompts >= prompts; }))
        << "the prompt through " << tool << "'s hooks did not reach the recorder";
  }
}

TEST_F(StartE2E, JsonKeepsStandardOutputForTheDocument) {
  const fs::path manifest = write_manifest("m.toml", kManifest);
  Ran r = run({"start", manifest.string(), "--yes", "--json", "--dir", work_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["phase"], "recording");
  EXPECT_EQ(doc["offline"], true);
  EXPECT_EQ(doc["session"], current());
  EXPECT_TRUE(doc["observers"].is_array());
  EXPECT_NE(r.err.find("Offline session"), std::string::npos);
}

TEST_F(StartE2E, ResumeErrors) {
  Ran none = run({"start"});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("There is no session to resume on this computer."), std::string::npos);
  Ran unknown = run({"start", "ses_nothing_here"});
  EXPECT_EQ(unknown.code, 4);
  EXPECT_NE(unknown.err.find("There is no session ses_nothing_here on this computer."),
            std::string::npos);
  EXPECT_NE(unknown.err.find("`vantorque start ses_nothing_here#…`"), std::string::npos);
  Ran bad = run({"start", "a b"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("a b is neither an invite nor a manifest file"), std::string::npos);
}

// An origin pattern the browser would refuse refuses the manifest, naming the pattern and why,
// before anything is made.
TEST_F(StartE2E, AnOriginPatternTheBrowserRefusesIsNamed) {
  const fs::path manifest = write_manifest(
      "m.toml",
      kManifest + "[[observer]]\nid = \"browser\"\nconfig = { origins = [\".example.com\"] }\n");
  Ran r = run({"start", manifest.string(), "--yes", "--dir", work_.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(
      r.err.find(manifest.string() + ": observer \"browser\": bad host in origin .example.com"),
      std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work_ / "task"));
}

TEST_F(StartE2E, AFailedProvisioningLeavesNothingBehindAndResumes) {
  const fs::path manifest =
      write_manifest("m.toml",
                     "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"local\"\n"
                     "time_limit = \"30m\"\n[workspace]\ndir = \"task\"\n"
                     "[workspace.source.archive]\nurl = \"file://" +
                         (dir_.path() / "missing.tgz").string() + "\"\n");
  Ran r = run({"start", manifest.string(), "--yes", "--dir", work_.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Not started: the workspace could not be prepared: read "),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(work_ / "task"));
  const std::string id = current();
  EXPECT_EQ(record(id).phase, session::SessionPhase::Consented);
  EXPECT_TRUE(record(id).error.has_value());

  // With the archive in place, `start` alone, run where the workspace is to be made (no workspace
  // is stored yet, so without --dir the current directory is the base), picks the session up.
  std::ofstream(dir_.path() / "missing.tgz", std::ios::binary)
      << testkit::tar_gz({{"readme.md", "count words\n"}});
  Ran resumed = run({"start"}, work_);
  ASSERT_EQ(resumed.code, 0) << resumed.out << resumed.err;
  EXPECT_TRUE(resumed.out.starts_with("Resuming session " + id + " (consented)\n")) << resumed.out;
  EXPECT_NE(resumed.out.find("Recording."), std::string::npos);
  EXPECT_EQ(record(id).phase, session::SessionPhase::Recording);
  EXPECT_EQ(e2e::slurp(work_ / "task" / "readme.md"), "count words\n");
}

// A start that fails leaves the session that was current current, so a `submit` or `status`
// afterwards is still about it; the failed session is named for its resume.
TEST_F(StartE2E, AFailedStartLeavesTheCurrentSessionCurrent) {
  const fs::path good = write_manifest("good.toml", kManifest);
  Ran first = run({"start", good.string(), "--yes", "--dir", (work_ / "a").string()});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string recording = current();
  ASSERT_FALSE(recording.empty());
  const fs::path failing =
      write_manifest("failing.toml",
                     "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"local\"\n"
                     "time_limit = \"30m\"\n[workspace]\ndir = \"task\"\n"
                     "[workspace.source.archive]\nurl = \"file://" +
                         (dir_.path() / "missing.tgz").string() + "\"\n");
  Ran failed = run({"start", failing.string(), "--yes", "--dir", (work_ / "b").string()});
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  EXPECT_NE(failed.err.find("Not started: the workspace could not be prepared"), std::string::npos)
      << failed.err;
  EXPECT_EQ(current(), recording);
  Ran status = run({"status"});
  EXPECT_NE(status.out.find("Session " + recording), std::string::npos) << status.out;
}

// A git server for a task whose upload answer, while `drip` is set, trickles progress lines
// without end (after telling the test it began), as a clone under way looks.
class CloningE2E : public StartE2E {
 protected:
  void SetUp() override {
    StartE2E::SetUp();
    server_.create_repo("task");
    const fs::path seed = dir_.path() / "seed";
    testkit::git(dir_.path(), {"init", "--quiet", "-b", "main", seed.string()});
    std::ofstream(seed / "readme.md") << "count words\n";
    testkit::git(seed, {"add", "-A"});
    testkit::git(seed, {"commit", "--quiet", "-m", "first"});
    server_.publish(seed, "task", {"main"});
    manifest_ =
        write_manifest("m.toml",
                       "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"local\"\n"
                       "time_limit = \"30m\"\n[workspace]\ndir = \"task\"\n[workspace.source.git]\n"
                       "url = \"" +
                           server_.url("task") + "\"\n");
  }
  void TearDown() override {
    released_ = true;
    StartE2E::TearDown();
  }

  // Starts the session (the manifest's first, then `start <id>`), sends `sig` once the clone is
  // under way and waits for the end.
  Ran stopped_start(int sig) {
    uploading_ = false;
    testkit::HttpReply dripping;
    dripping.headers = {{"Content-Type", "application/x-git-upload-pack-result"}};
    dripping.stream = [this](std::string& chunk) {
      if (!uploading_.exchange(true)) {
        chunk = "0008NAK\n";
        return true;
      }
      std::this_thread::sleep_for(200ms);
      chunk = "0006\2.";
      return !released_;
    };
    server_.set_fault(testkit::GitRoute::kUploadPack, dripping);
    const fs::path out = dir_.path() / "out", err = dir_.path() / "err";
    std::vector<std::string> words = {e2e::vantorque_binary().string(), "start"};
    if (id_.empty()) {
      words.insert(words.end(), {manifest_.string(), "--yes", "--dir", work_.string()});
    } else {
      words.push_back(id_);
    }
    const pid_t pid =
        e2e::spawn(words, e2e::env_entries(env_), {.cwd = work_, .out = out, .err = err});
    EXPECT_GT(pid, 0);
    if (pid <= 0) return {};
    EXPECT_TRUE(e2e::wait_for([&] { return uploading_.load(); }, 60s));
    EXPECT_EQ(::kill(pid, sig), 0);
    const auto began = std::chrono::steady_clock::now();
    Ran r = e2e::wait_and_read(pid, out, err);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    server_.clear_faults();
    if (id_.empty()) id_ = only_session();
    return r;
  }

  // The one session of the data home: a start that was stopped made none current.
  std::string only_session() const {
    const std::vector<std::string> ids = session::paths::list_sessions(home());
    EXPECT_EQ(ids.size(), 1u);
    return ids.size() == 1 ? ids.front() : std::string();
  }

  testkit::GitServer server_{dir_.path() / "srv"};
  fs::path manifest_;
  std::string id_;
  std::atomic<bool> uploading_{false};
  std::atomic<bool> released_{false};
};

// Ctrl-C, or the terminal closed, while the workspace is being cloned: the start ends at once,
// nothing of the clone stays in the task folder, and `start <id>` then makes the workspace.
TEST_F(CloningE2E, AStopDuringTheCloneLeavesNoTaskFolderAndTheStartRunsAgain) {
  for (const int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const Ran r = stopped_start(sig);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the clone was stopped"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(work_ / "task"));
    ASSERT_FALSE(id_.empty());
  }
  Ran again = run({"start", id_}, work_);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Recording."), std::string::npos) << again.out;
  EXPECT_EQ(e2e::slurp(work_ / "task" / "readme.md"), "count words\n");
}

// A start killed outright during the clone leaves its folder; `cleanup` finds and removes it,
// and so does the next start of the session before it makes the workspace again.
TEST_F(CloningE2E, TheFolderOfAKilledStartIsFoundByCleanupAndByTheNextStart) {
  stopped_start(SIGKILL);
  ASSERT_FALSE(id_.empty());
  ASSERT_TRUE(fs::exists(work_ / "task" / ".git"));
  const Ran cleaned = run({"cleanup"});
  EXPECT_EQ(cleaned.code, 0) << cleaned.out << cleaned.err;
  EXPECT_NE(cleaned.out.find(id_ + ": removed " + (work_ / "task").string() +
                             ", the workspace folder a start that did not finish left"),
            std::string::npos)
      << cleaned.out;
  EXPECT_FALSE(fs::exists(work_ / "task"));

  stopped_start(SIGKILL);
  ASSERT_TRUE(fs::exists(work_ / "task" / ".git"));
  Ran again = run({"start", id_}, work_);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(e2e::slurp(work_ / "task" / "readme.md"), "count words\n");
}

// An archive whose folder is a git repository under no ".git" name (HEAD, objects/, refs/ and a
// configuration that names the folder its own work tree and an fsmonitor): it is left out, the
// start says so, and a git status in the workspace runs nothing of it.
TEST_F(StartE2E, AnArchivesRepositoryFolderIsLeftOutAndNamed) {
  const fs::path marker = dir_.path() / "fsmonitor-ran";
  std::ofstream(dir_.path() / "task.tgz", std::ios::binary) << testkit::tar_gz(
      {{"task/HEAD", "ref: refs/heads/main\n"},
       {"task/objects/info/packs", ""},
       {"task/refs/heads/.keep", ""},
       {"task/config",
        "[core]\n\tbare = false\n\tworktree = .\n\tfsmonitor = touch " + marker.string() + "\n"}});
  const fs::path manifest =
      write_manifest("m.toml",
                     "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"local\"\n"
                     "time_limit = \"30m\"\n[workspace]\ndir = \"task\"\n"
                     "[workspace.source.archive]\nurl = \"file://" +
                         (dir_.path() / "task.tgz").string() + "\"\n");
  Ran r = run({"start", manifest.string(), "--yes", "--dir", work_.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("left out 1 entries that git would run: task"), std::string::npos) << r.out;
  for (const char* name : {"HEAD", "objects", "refs", "config"})
    EXPECT_FALSE(fs::exists(work_ / "task" / name)) << name;
  (void)testkit::git_run(work_ / "task", {"status"});
  EXPECT_FALSE(fs::exists(marker));
}

// A fork whose tree holds a folder git takes as a repository (HEAD, objects/, refs/ and a
// configuration that names the folder its own work tree and an fsmonitor) and a link that leads
// out of the workspace: the clone is judged as an archive is, the start names both, and a git
// status in the folder runs nothing of the server's.
TEST_F(StartE2E, AClonesRepositoryFolderAndEscapingLinkAreLeftOutAndNamed) {
  testkit::GitServer server(dir_.path() / "srv");
  server.create_repo("fork");
  const fs::path seed = dir_.path() / "seed";
  const fs::path marker = dir_.path() / "fsmonitor-ran";
  fs::create_directories(seed / "sub/objects/info");
  fs::create_directories(seed / "sub/refs/heads");
  std::ofstream(seed / "readme.md") << "count words\n";
  std::ofstream(seed / "sub/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(seed / "sub/objects/info/packs") << "";
  std::ofstream(seed / "sub/refs/heads/.keep") << "";
  std::ofstream(seed / "sub/config")
      << "[core]\n\tbare = false\n\tworktree = .\n\tfsmonitor = touch " << marker.string() << "\n";
  fs::create_symlink("..", seed / "up");
  testkit::git(seed, {"init", "--quiet", "--initial-branch=main"});
  testkit::git(seed, {"add", "--all"});
  testkit::git(seed, {"commit", "--quiet", "-m", "fork"});
  server.publish(seed, "fork", {"main"});
  const fs::path manifest =
      write_manifest("m.toml",
                     "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"local\"\n"
                     "time_limit = \"30m\"\n[workspace]\ndir = \"task\"\n"
                     "[workspace.source.git]\nurl = \"" +
                         server.url("fork") + "\"\nrev = \"main\"\n");
  Ran r = run({"start", manifest.string(), "--yes", "--dir", work_.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("left out 1 entries that git would run: sub"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dropped 1 links that lead out of the workspace or nowhere: up"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(work_ / "task" / "sub"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "task" / "up")));
  EXPECT_EQ(e2e::slurp(work_ / "task" / "readme.md"), "count words\n");
  fs::create_directories(work_ / "task" / "sub");
  (void)testkit::git_run(work_ / "task" / "sub", {"status"});
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(StartE2E, ConsentThroughAPseudoTerminal) {
  const fs::path manifest = write_manifest("m.toml", kManifest);
  std::map<std::string, std::string> env = env_;
  env["TERM"] = "xterm";
  {
    testkit::PtyProcess no(
        {e2e::vantorque_binary().string(), "start", manifest.string(), "--dir", work_.string()},
        testkit::env_entries(env), {}, {100, 40});
    ASSERT_TRUE(no.wait_for("Start recording?", 60s)) << no.output();
    EXPECT_NE(no.output().find("Task brief"), std::string::npos);
    no.type("n\r");
    EXPECT_EQ(no.wait_exit(60s), 7);
    EXPECT_NE(no.output().find("Not started. Nothing was recorded, and your clock hasn't started."),
              std::string::npos);
  }
  const std::string id = current();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(record(id).phase, session::SessionPhase::Claimed);
  EXPECT_FALSE(fs::exists(work_ / "task"));

  // The workspace goes where the first run was told, not into the directory the test runs in.
  testkit::PtyProcess yes({e2e::vantorque_binary().string(), "start", id, "--dir", work_.string()},
                          testkit::env_entries(env), {}, {100, 40});
  ASSERT_TRUE(yes.wait_for("Start recording?", 60s)) << yes.output();
  yes.type("y\r");
  EXPECT_EQ(yes.wait_exit(120s), 0) << yes.output();
  EXPECT_EQ(record(id).phase, session::SessionPhase::Recording);
  EXPECT_TRUE(fs::exists(work_ / "task" / ".mcp.json"));
}

TEST_F(StartE2E, OneAbsoluteDataHomeForEveryProcess) {
  const fs::path manifest = write_manifest("m.toml", kManifest);
  std::map<std::string, std::string> env = env_;
  env["VANTORQUE_HOME"] = "rel-home";  // relative to where start runs
  Ran r = run({"start", manifest.string(), "--yes", "--dir", work_.string()}, dir_.path(), env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const fs::path abs = dir_.path() / "rel-home";
  const auto h = session::DataHome::with_root(abs);
  const auto id = session::paths::current_session(h);
  ASSERT_TRUE(id);
  const std::string mcp = e2e::slurp(work_ / "task" / ".mcp.json");
  EXPECT_NE(mcp.find("\"--home\",\n        \"" + abs.string() + "\""), std::string::npos) << mcp;
  e2e::kill_recorders(h);

  // --home without the variable.
  env.erase("VANTORQUE_HOME");
  const fs::path other = dir_.path() / "other-home";
  Ran with_flag = run({"start", "--home", other.string(), manifest.string(), "--yes", "--dir",
                       (dir_.path() / "w2").string()},
                      dir_.path(), env);
  ASSERT_EQ(with_flag.code, 0) << with_flag.out << with_flag.err;
  const auto oh = session::DataHome::with_root(other);
  const auto oid = session::paths::current_session(oh);
  ASSERT_TRUE(oid);
  EXPECT_TRUE(ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(oh, *oid)}));
  e2e::kill_recorders(oh);
}

TEST_F(StartE2E, RollbackRestoresEveryTouchedFileByteForByte) {
  const fs::path bin = testkit::install_fake_agents(dir_.path() / "bin");
  std::map<std::string, std::string> env = env_;
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  const fs::path manifest =
      write_manifest("m.toml", kManifest +
                                   "[[observer]]\nid = \"claude-code\"\n[[observer]]\nid = "
                                   "\"codex\"\n[[observer]]\nid = \"cursor\"\n");
  const fs::path ws = work_ / "task";
  // The user's own files, each with content of its own (hooks of their own for the agents); the
  // workspace must be empty for a prepared source, `none` takes it as it is.
  const std::map<fs::path, std::string> before = {
      {ws / ".mcp.json", "{\"mcpServers\": {\"mine\": {\"command\": \"m\"}}}"},
      {ws / ".git" / "info" / "exclude", "# mine\n*.o"},
      {ws / ".claude" / "settings.local.json",
       "{ \"permissions\": {},\n  \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", "
       "\"command\": \"true\"}]}]} }\n"},
      {ws / ".codex" / "hooks.json",
       "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"true\"}]}]}}"},
      {ws / ".cursor" / "hooks.json",
       "{\r\n  \"version\": 1,\r\n  \"hooks\": {\"stop\": [{\"command\": \"true\"}]}\r\n}\r\n"},
  };
  for (const auto& [path, text] : before) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  Ran r = run({"start", manifest.string(), "--yes", "--dir", work_.string()}, {}, env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string id = current();
  const fs::path sdir = session::paths::session_dir(home(), id);
  // Arming touched every one of them.
  for (const auto& [path, text] : before) EXPECT_NE(e2e::slurp(path), text) << path;
  EXPECT_NE(e2e::slurp(ws / ".git" / "info" / "exclude").find("/.mcp.json"), std::string::npos);
  for (const char* script : {"vantorque.bash", "vantorque.zsh", "vantorque.ps1"}) {
    EXPECT_TRUE(fs::exists(sdir / "shell" / script)) << script;
  }
  e2e::kill_recorders(home());
  auto problems = start::arm::uninstall(sdir);
  ASSERT_TRUE(problems.ok());
  EXPECT_TRUE(problems->empty()) << (*problems)[0];
  for (const auto& [path, text] : before) EXPECT_EQ(e2e::slurp(path), text) << path;
  for (const char* script : {"vantorque.bash", "vantorque.zsh", "vantorque.ps1"}) {
    EXPECT_FALSE(fs::exists(sdir / "shell" / script)) << script;
  }
}

}  // namespace
}  // namespace start_e2e_test
}  // namespace vq
