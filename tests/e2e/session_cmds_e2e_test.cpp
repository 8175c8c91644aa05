// The session commands through the built executable against real recordings: the practice road
// of scripts/run (start, a command in the recorded shell under real bash, a file written, a
// prompt through the fake AI tool's hook, status, inspect, submit), and the other ways a session
// ends or is taken back: abort with and without upload, submit after the recorder died, cleanup
// after a start that stopped half-way, and uninstall.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binary.hpp"
#include "ipc/transport.hpp"
#include "recorder/status/status.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "start/arm.hpp"
#include "support/fake_agent.hpp"
#include "support/pty.hpp"
#include "support/stopped_lock.hpp"
#include "support/temp_dir.hpp"

namespace vq {
namespace session_cmds_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using session::SessionPhase;

using e2e::Ran;

// Every file below `dir`, relative, with its content; folders alone are left out, and so is the
// history file the user's own shell keeps.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == ".bash_history") continue;
    if (it->is_regular_file() || it->is_symlink())
      out[fs::relative(it->path(), dir).string()] = e2e::slurp(it->path());
  }
  return out;
}

class SessionCmdsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user_);
    fs::create_directories(work_);
    const fs::path bin = testkit::install_fake_agents(dir_.path() / "bin");
    env_ = {{"HOME", user_.string()},
            {"PATH", bin.string() + ":/usr/bin:/bin"},
            {"VANTORQUE_HOME", data_.string()},
            {"NO_COLOR", "1"}};
  }
  void TearDown() override { kill_recorders(); }

  void kill_recorders() {
    for (const auto& id : session::paths::list_sessions(home())) {
      if (auto status = recorder::read_daemon_status(session::paths::session_dir(home(), id));
          status && status->pid > 0 && listening(id)) {
        ::kill(static_cast<pid_t>(status->pid), SIGKILL);
      }
    }
    for (const auto& id : session::paths::list_sessions(home())) {
      wait_for([&] { return !listening(id); }, 20s);
    }
  }

  session::DataHome home() const { return session::DataHome::with_root(data_); }
  fs::path session_dir(const std::string& id) const {
    return session::paths::session_dir(home(), id);
  }
  bool listening(const std::string& id) const {
    return ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(home(), id)});
  }
  std::string current() { return session::paths::current_session(home()).value_or(""); }
  session::SessionRecord record(const std::string& id) {
    auto r = session::SessionRecord::load(session::paths::state_file(home(), id));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r : session::SessionRecord{};
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // Runs the built vantorque (or `program`) in `cwd` with the test's environment and `input` on
  // standard input.
  Ran run(const std::vector<std::string>& args, const fs::path& cwd = {},
          const std::string& input = {}, const std::string& program = {}) {
    std::vector<std::string> words = {
        program.empty() ? fs::absolute(e2e::vantorque_binary()).string() : program};
    words.insert(words.end(), args.begin(), args.end());
    return e2e::run_program(words, env_, cwd, input);
  }

  // Starts the practice session of examples/practice.toml in the work folder.
  std::string start_practice() {
    const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
    Ran r = run({"start", manifest.string(), "--yes", "--dir", work_.string()}, work_);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Recording."), std::string::npos) << r.out;
    return current();
  }

  // The session's events as inspect --json prints them.
  std::vector<json> events() {
    Ran r = run({"inspect", "--json"});
    std::vector<json> out;
    for (const std::string& line : e2e::lines_of(r.out))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  static bool has_event(const std::vector<json>& events, const std::string& kind,
                        const std::string& key, const std::string& value) {
    for (const json& e : events) {
      if (e.value("kind", "") == kind && e["data"].value(key, "") == value) return true;
    }
    return false;
  }

  testkit::TempDir dir_;
  fs::path user_ = dir_.path() / "user";
  fs::path data_ = dir_.path() / "data";
  fs::path work_ = dir_.path() / "work";
  fs::path ws_ = work_ / "vantorque-practice";
  std::map<std::string, std::string> env_;
};

TEST_F(SessionCmdsE2E, PracticeRoadFromStartToSubmit) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is missing";
  const auto home_before = files_below(user_);
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  const fs::path hooks = ws_ / ".claude" / "settings.local.json";
  ASSERT_TRUE(fs::exists(hooks));

  // A command typed into the recorded shell, a file written, a prompt through the tool's hook.
  Ran shell = run({"shell", "--shell", "bash"}, ws_,
                  "echo one two three > notes.txt\nwc -w notes.txt\nexit\n");
  EXPECT_EQ(shell.code, 0) << shell.err;
  EXPECT_NE(shell.out.find("Recorded shell for session " + id), std::string::npos) << shell.out;
  EXPECT_NE(shell.out.find("3 notes.txt"), std::string::npos) << shell.out;
  std::ofstream(ws_ / "count.py") << "print(3)\n";
  // The tool opens its conversation in the workspace, then hands over the prompt.
  const json base = {{"session_id", "practice-1"}, {"cwd", ws_.string()}};
  json prompt = base;
  prompt["prompt"] = "Count the words in notes.txt";
  json opened = base;
  opened["source"] = "startup";
  const std::string claude = (dir_.path() / "bin" / "claude").string();
  for (const auto& [event, payload] :
       {std::pair{"SessionStart", opened}, std::pair{"UserPromptSubmit", prompt}}) {
    Ran fired = run({"fire", hooks.string(), event, payload.dump()}, ws_, "", claude);
    EXPECT_EQ(fired.code, 0) << event << fired.err;
  }

  std::vector<json> seen;
  EXPECT_TRUE(wait_for(
      [&] {
        seen = events();
        return has_event(seen, "shell.command", "command", "wc -w notes.txt") &&
               has_event(seen, "fs.change", "path", "count.py") &&
               has_event(seen, "ai.prompt", "text", "Count the words in notes.txt");
      },
      30s))
      << run({"inspect"}).out;

  // The recorder rewrites its status file every few seconds.
  json doc;
  EXPECT_TRUE(wait_for(
      [&] {
        Ran status = run({"status", "--json"});
        doc = json::parse(status.out);
        return status.code == 0 && doc["summary"].is_object() && doc["summary"]["prompts"] == 1 &&
               doc["events"] >= seen.size();
      },
      30s))
      << doc.dump();
  EXPECT_EQ(doc["phase"], "recording");
  EXPECT_EQ(doc["recorder_running"], true);
  Ran view = run({"status"});
  EXPECT_NE(view.out.find("Session " + id + "  recording  pid "), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("  Upload      offline session, kept on this machine\n"),
            std::string::npos);
  Ran lines = run({"inspect"});
  EXPECT_NE(lines.out.find("shell.command        wc -w notes.txt\n"), std::string::npos)
      << lines.out;

  Ran submitted = run({"submit"});
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  EXPECT_NE(submitted.out.find("Session " + id + " submitted."), std::string::npos)
      << submitted.out;
  const session::SessionRecord r = record(id);
  EXPECT_EQ(r.phase, SessionPhase::Cleaned);
  ASSERT_TRUE(r.bundle);
  EXPECT_TRUE(fs::exists(r.bundle->path));
  EXPECT_FALSE(listening(id));
  // The bundle holds what was observed.
  Ran replayed = run({"replay", "--events", r.bundle->path.string()});
  EXPECT_EQ(replayed.code, 0) << replayed.err;
  EXPECT_NE(replayed.out.find("wc -w notes.txt"), std::string::npos) << replayed.out;
  EXPECT_NE(replayed.out.find("Count the words in notes.txt"), std::string::npos);
  // Every hook is off again: nothing of the program is left in the workspace or the home.
  EXPECT_EQ(vq::start::arm::install_steps(session_dir(id)).value_or(0), 0u);
  EXPECT_FALSE(fs::exists(hooks));
  EXPECT_FALSE(fs::exists(ws_ / ".mcp.json"));
  EXPECT_EQ(files_below(user_), home_before);
}

// What the recorder set aside as unreadable (journal or intake lines) may hold prompt text: a
// discard removes it with the rest of the record, an upload keeps it beside the journal.
TEST_F(SessionCmdsE2E, AbortDiscardsOrUploads) {
  const std::string set_aside = "{\"seq\":7,\"prompt\":\"my secret\"\n";
  const auto plant_set_aside = [&](const std::string& id) {
    for (const char* name : {"journal.damaged", "intake.damaged"})
      std::ofstream(session_dir(id) / name, std::ios::binary) << set_aside;
  };
  const std::string discarded = start_practice();
  ASSERT_FALSE(discarded.empty());
  plant_set_aside(discarded);
  Ran r = run({"abort", "--discard"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("aborted; the local record was discarded."), std::string::npos) << r.out;
  EXPECT_EQ(record(discarded).phase, SessionPhase::Cleaned);
  for (const char* gone :
       {"journal.ndjson", "bundle.tar.gz", "shadow.git", "journal.damaged", "intake.damaged"})
    EXPECT_FALSE(fs::exists(session_dir(discarded) / gone)) << gone;
  EXPECT_FALSE(fs::exists(ws_ / ".claude" / "settings.local.json"));

  fs::remove_all(ws_);
  const std::string kept = start_practice();
  ASSERT_FALSE(kept.empty());
  ASSERT_NE(kept, discarded);
  plant_set_aside(kept);
  Ran uploaded = run({"abort", "--upload", "--json"});
  EXPECT_EQ(uploaded.code, 0) << uploaded.out << uploaded.err;
  const json outcome = json::parse(uploaded.out);
  EXPECT_EQ(outcome["ok"], true);
  const session::SessionRecord rec = record(kept);
  EXPECT_EQ(rec.phase, SessionPhase::Cleaned);
  EXPECT_EQ(rec.end_reason, "aborted");
  ASSERT_TRUE(rec.bundle);
  EXPECT_TRUE(fs::exists(rec.bundle->path));
  for (const char* name : {"journal.damaged", "intake.damaged"})
    EXPECT_EQ(e2e::slurp(session_dir(kept) / name), set_aside) << name;
}

TEST_F(SessionCmdsE2E, SubmitWithoutARecorderFinishesInTheForeground) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  kill_recorders();
  ASSERT_FALSE(listening(id));
  Ran status = run({"status"});
  EXPECT_NE(status.out.find("recorder not running"), std::string::npos) << status.out;
  Ran r = run({"submit"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Session " + id + " submitted."), std::string::npos) << r.out;
  const session::SessionRecord rec = record(id);
  EXPECT_EQ(rec.phase, SessionPhase::Cleaned);
  EXPECT_EQ(rec.end_reason, "submitted");
  ASSERT_TRUE(rec.bundle);
  EXPECT_TRUE(fs::exists(rec.bundle->path));
  EXPECT_FALSE(fs::exists(ws_ / ".claude" / "settings.local.json"));
}

// A submit or abort typed in one terminal while another terminal's start is under way is meant
// for the session that was current: it ends that one, never the session still starting, which
// becomes current once it records. The start is held at its consent question (claimed, nothing
// installed) or, with its journal's lock held, after arming while its recorder waits for the lock.
TEST_F(SessionCmdsE2E, ACommandDuringAnotherStartEndsTheCurrentSessionAlone) {
  const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
  struct Case {
    std::vector<std::string> command;
    bool armed;
  };
  const Case cases[] = {
      {{"submit"}, false},
      {{"abort", "--yes"}, false},
      {{"submit"}, true},
      {{"abort", "--yes"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string label = c.command.front() + (c.armed ? " after arming" : " at the consent");
    SCOPED_TRACE(label);
    const std::string tag = std::to_string(n++);
    Ran first =
        run({"start", manifest.string(), "--yes", "--dir", (work_ / ("a" + tag)).string()}, work_);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const std::string a = current();
    ASSERT_FALSE(a.empty());
    std::vector<std::string> before = session::paths::list_sessions(home());

    std::map<std::string, std::string> env = env_;
    env["TERM"] = "xterm";
    testkit::PtyProcess pty({e2e::vantorque_binary().string(), "start", manifest.string(), "--dir",
                             (work_ / ("b" + tag)).string()},
                            testkit::env_entries(env), work_, {100, 40});
    ASSERT_TRUE(pty.wait_for("Start recording?", 120s)) << pty.output();
    std::string b;
    for (const std::string& id : session::paths::list_sessions(home()))
      if (std::find(before.begin(), before.end(), id) == before.end()) b = id;
    ASSERT_FALSE(b.empty());
    std::optional<testkit::StoppedLockHolder> journal_lock;
    if (c.armed) {
      std::ofstream(session_dir(b) / "journal.lock").flush();
      journal_lock.emplace(session_dir(b) / "journal.lock");
      ASSERT_TRUE(journal_lock->holds());
      pty.type("y\r");
      ASSERT_TRUE(wait_for([&] { return record(b).phase == SessionPhase::Armed; }, 120s))
          << pty.output();
    }
    EXPECT_EQ(current(), a);

    Ran ended = run(c.command);
    EXPECT_EQ(ended.code, 0) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("Session " + a), std::string::npos) << ended.out;
    EXPECT_EQ(ended.out.find(b), std::string::npos) << ended.out;
    EXPECT_EQ(record(a).phase, SessionPhase::Cleaned);
    EXPECT_FALSE(listening(a));
    const session::SessionRecord starting = record(b);
    EXPECT_EQ(starting.phase, c.armed ? SessionPhase::Armed : SessionPhase::Claimed);
    EXPECT_FALSE(starting.end_reason.has_value());

    if (c.armed) {
      journal_lock->release();
    } else {
      pty.type("y\r");
    }
    EXPECT_EQ(pty.wait_exit(180s), 0) << pty.output();
    EXPECT_NE(pty.output().find("Recording."), std::string::npos) << pty.output();
    EXPECT_EQ(record(b).phase, SessionPhase::Recording);
    EXPECT_EQ(current(), b);
    Ran submitted = run({"submit"});
    EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err;
    EXPECT_NE(submitted.out.find("Session " + b + " submitted."), std::string::npos)
        << submitted.out;
  }
}

// A line that starts like the recorder's log: "{time} ", the time in UTC with milliseconds.
bool has_log_line(const std::string& text) {
  for (const std::string& line : e2e::lines_of(text)) {
    if (line.size() > 25 && line[4] == '-' && line[10] == 'T' && line[19] == '.' &&
        line[23] == 'Z' && line[24] == ' ')
      return true;
  }
  return false;
}

// A finish run by the command itself logs where the recorder would, in daemon.log, never among
// the command's own lines; a second submit of the session tells its receipt, though the finish
// cleared the current session.
TEST_F(SessionCmdsE2E, AForegroundFinishLogsToItsLogAndASecondSubmitTellsTheReceipt) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  kill_recorders();
  // Spooled while no recorder listens: the finish drains it, and says so in its log.
  Ran hooked =
      run({"hook", "shell", json{{"type", "command"}, {"nonce", "n1"}}.dump(), "--session", id});
  ASSERT_EQ(hooked.code, 0) << hooked.err;
  const std::string log_before = e2e::slurp(session_dir(id) / "daemon.log");

  Ran r = run({"submit"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(has_log_line(r.out + r.err)) << r.out << r.err;
  const std::string log = e2e::slurp(session_dir(id) / "daemon.log");
  ASSERT_GT(log.size(), log_before.size());
  EXPECT_NE(log.find("drained 1 spooled envelopes", log_before.size()), std::string::npos) << log;

  const session::SessionRecord rec = record(id);
  ASSERT_EQ(rec.phase, SessionPhase::Cleaned);
  ASSERT_TRUE(rec.receipt);
  EXPECT_EQ(current(), "");
  const std::string told =
      "Session " + id + " was already submitted. Receipt: " + *rec.receipt + "\n";
  for (const std::vector<std::string>& again :
       {std::vector<std::string>{"submit"}, std::vector<std::string>{"submit", "--session", id}}) {
    Ran second = run(again);
    EXPECT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_EQ(second.out, told) << second.err;
  }
}

// A discard that could not remove the shadow repository says so, and the session is not marked
// cleaned as if nothing were left.
TEST_F(SessionCmdsE2E, ADiscardThatCouldNotRemoveTheSnapshotsSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file undeletable";
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  const fs::path shadow = session_dir(id) / "shadow.git";
  ASSERT_TRUE(wait_for([&] { return fs::exists(shadow / "HEAD"); }, 60s));
  const std::string stuck = (shadow / "HEAD").string();
  if (std::system(("chattr +i '" + stuck + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system cannot mark a file immutable";
  Ran r = run({"abort", "--discard"});
  (void)std::system(("chattr -i '" + stuck + "'").c_str());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("the local record was discarded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the local record was not discarded: could not remove shadow.git"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(record(id).phase, SessionPhase::Aborted);
  EXPECT_FALSE(fs::exists(session_dir(id) / "journal.ndjson"));
  EXPECT_FALSE(fs::exists(ws_ / ".claude" / "settings.local.json"));
}

TEST_F(SessionCmdsE2E, CleanupAfterAStartThatStoppedHalfWay) {
  // The user's own settings, which arming merges its hooks into.
  fs::create_directories(ws_ / ".claude");
  const std::string mine = "{ \"permissions\": {} }\n";
  std::ofstream(ws_ / ".claude" / "settings.local.json") << mine;
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  const std::size_t steps = vq::start::arm::install_steps(session_dir(id)).value_or(0);
  ASSERT_GT(steps, 0u);
  // What a start killed after arming leaves: hooks in place, no recorder, phase armed.
  kill_recorders();
  session::SessionRecord rec = record(id);
  rec.phase = SessionPhase::Armed;
  ASSERT_TRUE(rec.save(session::paths::state_file(home(), id)).ok());

  Ran r = run({"cleanup"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, id + ": removed " + std::to_string(steps) + " installed changes\n" + id +
                       ": the recorder is not running; `vantorque start " + id +
                       "` installs the hooks again and records on, and `vantorque submit` "
                       "uploads what was captured\n");
  EXPECT_EQ(e2e::slurp(ws_ / ".claude" / "settings.local.json"), mine);
  EXPECT_FALSE(fs::exists(ws_ / ".mcp.json"));
  EXPECT_EQ(vq::start::arm::install_steps(session_dir(id)).value_or(0), 0u);
  EXPECT_EQ(record(id).phase, SessionPhase::Armed);
  EXPECT_EQ(run({"cleanup"}).out, "+ Nothing to clean up.\n");
}

// Without git on PATH the consent and status say once that snapshots are off, and submit says
// nothing about git and keeps its usual lines.
TEST_F(SessionCmdsE2E, WithoutGitSnapshotsAreOffAndSubmitSaysItsUsualLines) {
  const fs::path tools = dir_.path() / "tools";
  fs::create_directories(tools);
  fs::create_symlink("/bin/sh", tools / "sh");
  env_["PATH"] = (dir_.path() / "bin").string() + ":" + tools.string();
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  const session::SessionRecord r = record(id);
  ASSERT_TRUE(r.consent);
  EXPECT_NE(r.consent->text.find("Snapshots of the files are off because git is not installed"),
            std::string::npos)
      << r.consent->text;
  EXPECT_EQ(r.consent->text.find("periodic snapshots"), std::string::npos) << r.consent->text;

  Ran status = run({"status"});
  const std::string note = "snapshots are off: git is not installed";
  const std::size_t at = status.out.find(note);
  EXPECT_NE(at, std::string::npos) << status.out;
  EXPECT_EQ(status.out.find(note, at + 1), std::string::npos) << status.out;

  std::ofstream(ws_ / "count.py") << "print(3)\n";
  Ran submitted = run({"submit"});
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  EXPECT_NE(submitted.out.find("Session " + id + " submitted."), std::string::npos)
      << submitted.out;
  EXPECT_NE(submitted.out.find("Every hook and setting Vantorque added is removed"),
            std::string::npos)
      << submitted.out;
  EXPECT_EQ((submitted.out + submitted.err).find("git"), std::string::npos) << submitted.out;
}

// A recorder killed, its hooks cleaned up, the session started again: the hooks are back, and a
// prompt through the tool's hook reaches the bundle.
TEST_F(SessionCmdsE2E, AStartAfterCleanupInstallsTheHooksAgain) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  const fs::path hooks = ws_ / ".claude" / "settings.local.json";
  kill_recorders();
  Ran cleaned = run({"cleanup"});
  EXPECT_EQ(cleaned.code, 0) << cleaned.out << cleaned.err;
  EXPECT_NE(cleaned.out.find("`vantorque start " + id + "` installs the hooks again"),
            std::string::npos)
      << cleaned.out;
  ASSERT_FALSE(fs::exists(hooks));
  EXPECT_EQ(record(id).phase, SessionPhase::Recording);

  Ran again = run({"start", id}, ws_);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Recording."), std::string::npos) << again.out;
  ASSERT_TRUE(fs::exists(hooks));
  // The tool opens its conversation in the workspace, then hands over the prompt.
  const json base = {{"session_id", "practice-2"}, {"cwd", ws_.string()}};
  json opened = base, prompt = base;
  opened["source"] = "startup";
  prompt["prompt"] = "Words after the restart";
  for (const auto& [event, payload] :
       {std::pair{"SessionStart", opened}, std::pair{"UserPromptSubmit", prompt}}) {
    Ran fired = run({"fire", hooks.string(), event, payload.dump()}, ws_, "",
                    (dir_.path() / "bin" / "claude").string());
    EXPECT_EQ(fired.code, 0) << event << fired.err;
  }
  EXPECT_TRUE(wait_for(
      [&] { return has_event(events(), "ai.prompt", "text", "Words after the restart"); }, 30s))
      << run({"inspect"}).out;

  Ran submitted = run({"submit"});
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  const session::SessionRecord r = record(id);
  ASSERT_TRUE(r.bundle);
  Ran replayed = run({"replay", "--events", r.bundle->path.string()});
  EXPECT_NE(replayed.out.find("Words after the restart"), std::string::npos) << replayed.out;
  EXPECT_FALSE(fs::exists(hooks));
}

// The self-test runs what the tool's hooks file holds: a file that lost the hook fails it for
// that tool, whatever the program could run on its own.
TEST_F(SessionCmdsE2E, TheSelfTestRunsTheHooksFileItself) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  const fs::path hooks = ws_ / ".claude" / "settings.local.json";
  kill_recorders();
  std::ofstream(hooks, std::ios::trunc) << "{}\n";

  Ran again = run({"start", id}, ws_);
  EXPECT_NE(again.out.find("self-test for claude-code could not run"), std::string::npos)
      << again.out << again.err;
  const session::ObserverState* claude = record(id).observer("claude-code");
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->status, session::ObserverStatus::Degraded);
  const session::ObserverState* codex = record(id).observer("codex");
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->status, session::ObserverStatus::Armed);
}

TEST_F(SessionCmdsE2E, UninstallLeavesNothingBehindButAnOfflineBundle) {
  const auto home_before = files_below(user_);
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  Ran refused = run({"uninstall", "--yes"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("sessions still recording: " + id + ". Submit or abort them first."),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::exists(data_));

  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  // An offline session's bundle exists nowhere else: its folder stays, and nothing says that
  // the record is online.
  const fs::path bundle = record(id).bundle.value_or(session::BundleRef{}).path;
  ASSERT_TRUE(fs::exists(bundle));
  const std::string bundle_bytes = e2e::slurp(bundle);
  Ran r = run({"uninstall", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Your record stays online"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("! Session " + id +
                       " recorded offline: the bundle exists nowhere else, "
                       "so its folder stays in " +
                       session::paths::sessions_dir(home()).string() + "."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Kept " + id + ", recorded offline: " + session_dir(id).string()),
            std::string::npos)
      << r.out;
  EXPECT_EQ(e2e::slurp(bundle), bundle_bytes);
  EXPECT_FALSE(fs::exists(data_ / "current"));
  EXPECT_EQ(files_below(user_), home_before);
  EXPECT_FALSE(fs::exists(ws_ / ".claude" / "settings.local.json"));
  EXPECT_FALSE(fs::exists(ws_ / ".mcp.json"));
  for (const auto& [path, text] : files_below(ws_)) {
    EXPECT_EQ(path.find("vantorque"), std::string::npos) << path;
  }
}

// An offline session whose recorder died before it was submitted exists only in its folder:
// uninstall takes its hooks back and removes everything else, but keeps that folder, names it,
// and a later start installs the hooks again.
TEST_F(SessionCmdsE2E, UninstallKeepsASessionNotYetSubmitted) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  kill_recorders();
  const std::string journal = e2e::slurp(session_dir(id) / "journal.ndjson");
  ASSERT_FALSE(journal.empty());

  Ran r = run({"uninstall", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Your record stays online"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Kept " + id + ", not uploaded: " + session_dir(id).string()),
            std::string::npos)
      << r.out;
  EXPECT_EQ(e2e::slurp(session_dir(id) / "journal.ndjson"), journal);
  EXPECT_FALSE(fs::exists(data_ / "config.toml"));
  EXPECT_FALSE(fs::exists(data_ / "current"));
  EXPECT_FALSE(fs::exists(ws_ / ".claude" / "settings.local.json"));
  EXPECT_FALSE(fs::exists(ws_ / ".mcp.json"));

  Ran again = run({"start", id}, ws_);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(fs::exists(ws_ / ".claude" / "settings.local.json"));
}

}  // namespace
}  // namespace session_cmds_e2e_test
}  // namespace vq
