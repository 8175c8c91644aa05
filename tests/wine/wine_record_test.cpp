// A local practice recording by vantorque.exe under Wine: started with a Windows data home, the
// recorder detached on its named pipe, hooks fired through the stand-in AI tool built for
// Windows, then status, inspect and submit; the bundle replays clean under Wine and with the
// Linux executable. And the recorder killed mid-session, started again, nothing acknowledged
// lost; started again after `cleanup`, its hooks back; a session not submitted kept by
// `uninstall`; and a session without git (Wine has none; the test of a path git cannot add
// needs git and runs on Linux only).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "recorder/status/status.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/backend_double.hpp"
#include "support/git_server.hpp"
#include "support/upload_backend.hpp"
#include "wine/wine.hpp"

namespace vq::wine {
namespace {

using e2e::Ran;
using nlohmann::json;
using namespace std::chrono_literals;

using e2e::wait_for;

class WinePractice : public WineE2e {
 protected:
  void SetUp() override {
    WineE2e::SetUp();
    if (IsSkipped()) return;
    fs::copy_file(windows_build_ / "vq-fake-agent.exe", tools_ / "claude.exe");
  }
  // Ends the recorder of a session a test left unfinished, by its Windows process id. A
  // finished session's id is left alone: Wine soon gives it to another process, maybe one of a
  // test running beside this one.
  void TearDown() override {
    if (windows_build_.empty()) return;
    for (const std::string& id : session::paths::list_sessions(home())) {
      auto record = session::SessionRecord::load(session::paths::state_file(home(), id));
      if (record.ok() && record->phase == session::SessionPhase::Cleaned) continue;
      if (auto status = recorder::read_daemon_status(session_dir(id)); status && status->pid > 0) {
        if (running(id)) taskkill(status->pid);
      }
    }
  }

  session::DataHome home() const { return session::DataHome::with_root(data_); }
  fs::path session_dir(const std::string& id) const {
    return session::paths::session_dir(home(), id);
  }
  std::string current() const { return session::paths::current_session(home()).value_or(""); }

  Ran taskkill(std::uint32_t pid) {
    return run_windows("C:\\windows\\system32\\taskkill.exe", {"/F", "/PID", std::to_string(pid)});
  }
  json status_doc() {
    Ran r = run({"status", "--json"});
    return json::accept(r.out) ? json::parse(r.out) : json::object();
  }
  bool running(const std::string& id) {
    json doc = status_doc();
    return doc.value("session", id) == id && doc.value("recorder_running", false);
  }

  // Starts the practice session of examples/practice.toml in the work folder.
  std::string start_practice() {
    const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
    Ran r = run({"start", windows_path(manifest), "--yes", "--dir", windows_path(work_)});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Recording."), std::string::npos) << r.out << r.err;
    return current();
  }

  // Starts the practice session with the data home `data` and its workspace under the folder
  // `name` of the work folder, as a user of that name has them; the session's id, empty when
  // the start failed.
  std::string start_as_user(const fs::path& data, const std::string& name) {
    data_ = data;
    fs::create_directories(data_);
    base_env_["VANTORQUE_HOME"] = windows_path(data_);
    const fs::path parent = work_ / name;
    fs::create_directories(parent);
    ws_ = parent / "vantorque-practice";
    hooks_ = ws_ / ".claude" / "settings.local.json";
    const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
    Ran started = run({"start", windows_path(manifest), "--yes", "--dir", windows_path(parent)});
    EXPECT_EQ(started.code, 0) << started.out << started.err;
    EXPECT_NE(started.out.find("Recording."), std::string::npos) << started.out;
    EXPECT_TRUE(fs::exists(hooks_)) << started.out;
    return started.code == 0 && fs::exists(hooks_) ? current() : "";
  }

  // Fires Claude Code's hook `event` with `payload` through the stand-in tool in the workspace,
  // as the tool does: through cmd, from the hooks file the start wrote.
  Ran fire(const std::string& event, json payload, const std::string& conversation = "practice-1",
           const std::string& cwd = {}) {
    payload["session_id"] = conversation;
    payload["cwd"] = cwd.empty() ? windows_path(ws_) : cwd;
    return run_windows(tools_ / "claude.exe", {"fire", windows_path(hooks_), event, payload.dump()},
                       {}, ws_);
  }
  Ran prompt(const std::string& text) { return fire("UserPromptSubmit", {{"prompt", text}}); }

  // A local session whose browser observer has the extension, and the environment that makes
  // the stand-in browser built for Windows its browser.
  fs::path browser_manifest() {
    const fs::path manifest = tmp_.path() / "browser.toml";
    std::ofstream(manifest) << "schema = 1\nsession = \"wine\"\nvertical = \"coding\"\n"
                               "profile = \"local\"\ntime_limit = \"30m\"\nbrief = \"Browse.\"\n"
                               "[workspace]\ndir = \"task\"\n[workspace.source.none]\n"
                               "[[observer]]\nid = \"browser\"\nrequired = false\n"
                               "config = { headless = true, extension = true, origins = "
                               "[\"http://127.0.0.1:*\"] }\n";
    return manifest;
  }
  std::map<std::string, std::string> browser_env() const {
    return {{"VANTORQUE_CHROME", windows_path(windows_build_ / "vq-stand-in-browser.exe")}};
  }

  // Runs the native host of `host_manifest` as the browser does for the extension, through
  // cmd.exe (with delayed expansion for `delayed`), and asks it for the session's status.
  Ran ask_host_status(const fs::path& host_manifest, const std::map<std::string, std::string>& env,
                      bool delayed = false) {
    const std::string body = R"({"type":"status"})";
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::string> args = {"start-host", windows_path(host_manifest),
                                     "chrome-extension://lbkpgfnmocjdhieapkngcbmlfjdhoiea/"};
    if (delayed) args.push_back("--delayed-expansion");
    return run_windows(tools_ / "claude.exe", args, env, {},
                       std::string(reinterpret_cast<const char*>(&n), 4) + body);
  }
  // The host manifest the browser's registry key names, by its Linux path; empty when none.
  fs::path registered_host_manifest() {
    Ran registered = run_windows("C:\\windows\\system32\\reg.exe",
                                 {"query",
                                  "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\"
                                  "com.vantorque.recorder"});
    const std::size_t at = registered.out.find("REG_SZ");
    if (registered.code != 0 || at == std::string::npos) return {};
    const std::string value = registered.out.substr(at + 6);
    const std::size_t from = value.find_first_not_of(' ');
    return linux_path(value.substr(from, value.find(".json") + 5 - from));
  }

  // Waits until status --json counts `prompts` prompts; gives the last status read.
  json status_with_prompts(int prompts) {
    json doc;
    EXPECT_TRUE(wait_for(
        [&] {
          doc = status_doc();
          return doc["summary"].is_object() && doc["summary"]["prompts"] == prompts;
        },
        60s))
        << doc.dump() << run({"inspect"}).out;
    return doc;
  }

  // The stand-in agent's Write tool: its hooks before and after, and the file written between.
  void agent_writes(const std::string& tool_use_id, const std::string& name,
                    const std::string& content) {
    const json input = {{"file_path", windows_path(ws_ / name)}, {"content", content}};
    ASSERT_EQ(fire("PreToolUse",
                   {{"tool_use_id", tool_use_id}, {"tool_name", "Write"}, {"tool_input", input}})
                  .code,
              0);
    std::ofstream(ws_ / name) << content;
    ASSERT_EQ(fire("PostToolUse", {{"tool_use_id", tool_use_id},
                                   {"tool_name", "Write"},
                                   {"tool_input", input},
                                   {"tool_response", {{"success", true}}}})
                  .code,
              0);
  }

  // The session's events as inspect --json prints them.
  std::vector<json> events() {
    Ran r = run({"inspect", "--json"});
    std::vector<json> out;
    for (const std::string& line : e2e::lines_of(r.out)) {
      if (json::accept(line)) out.push_back(json::parse(line));
    }
    return out;
  }
  static std::size_t count_kind(const std::vector<json>& events, const std::string& kind) {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const json& e) { return e.value("kind", "") == kind; }));
  }
  static std::size_t count_events(const std::vector<json>& events, const std::string& kind,
                                  const std::string& key, const std::string& value) {
    std::size_t n = 0;
    for (const json& e : events) {
      if (e.value("kind", "") == kind && e["data"].is_object() && e["data"].value(key, "") == value)
        ++n;
    }
    return n;
  }

  // What `replay --json` of the session's bundle says, under Wine and on Linux.
  json replay_windows(const fs::path& bundle) {
    Ran r = run({"replay", windows_path(bundle), "--json"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return json::accept(r.out) ? json::parse(r.out) : json::object();
  }
  json replay_linux(const fs::path& bundle) {
    Ran r =
        e2e::run_program({e2e::vantorque_binary().string(), "replay", bundle.string(), "--json"},
                         {{"PATH", "/usr/bin:/bin"},
                          {"HOME", (tmp_.path() / "linux-user").string()},
                          {"VANTORQUE_HOME", (tmp_.path() / "linux-data").string()}});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return json::accept(r.out) ? json::parse(r.out) : json::object();
  }
  std::vector<std::string> replayed_events(const fs::path& bundle) {
    Ran r =
        e2e::run_program({e2e::vantorque_binary().string(), "replay", "--events", bundle.string()},
                         {{"PATH", "/usr/bin:/bin"},
                          {"HOME", (tmp_.path() / "linux-user").string()},
                          {"VANTORQUE_HOME", (tmp_.path() / "linux-data").string()}});
    return e2e::lines_of(r.out);
  }

  using OnlineCheck = std::function<void(const fs::path& fork, const std::string& task_commit,
                                         const fs::path& workspace)>;
  // What a test puts in the workspace (by its Linux path) beside answer.txt before the submit.
  using OnlinePrepare = std::function<void(const fs::path& workspace)>;
  void record_online(const fs::path& dir, const json& observers, const OnlineCheck& check,
                     const OnlinePrepare& prepare = {});
  Ran online_submit_;  // what the submit of record_online said

  fs::path ws_ = work_ / "vantorque-practice";
  fs::path hooks_ = ws_ / ".claude" / "settings.local.json";
};

TEST_F(WinePractice, ARecordingFromStartToSubmitReplaysCleanOnBothSystems) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(fs::exists(hooks_)) << "no Claude Code hooks in the workspace";
  const std::string hooks_text = e2e::slurp(hooks_);
  EXPECT_NE(hooks_text.find("vantorque.exe"), std::string::npos) << hooks_text;

  // The stand-in agent writes a file and its hooks report the prompt and the edit.
  ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}).code, 0);
  Ran asked = prompt("Count the words in notes.txt");
  ASSERT_EQ(asked.code, 0) << asked.out << asked.err;
  ASSERT_NO_FATAL_FAILURE(agent_writes("t1", "count.py", "print(3)\n"));

  std::vector<json> seen;
  EXPECT_TRUE(wait_for(
      [&] {
        seen = events();
        return count_events(seen, "ai.prompt", "text", "Count the words in notes.txt") == 1 &&
               count_events(seen, "fs.change", "path", "count.py") >= 1;
      },
      60s))
      << run({"inspect"}).out;

  const json doc = status_with_prompts(1);
  EXPECT_EQ(doc["phase"], "recording");
  EXPECT_EQ(doc["recorder_running"], true);
  Ran view = run({"status"});
  EXPECT_NE(view.out.find("Session " + id + "  recording  pid "), std::string::npos) << view.out;
  Ran lines = run({"inspect"});
  EXPECT_NE(lines.out.find("Count the words in notes.txt"), std::string::npos) << lines.out;

  // The session's first snapshot runs in the background and, on a slow machine, may only look
  // at the workspace after the agent's edits: the late edit waits for it, so that the first
  // snapshot cannot hold every change and leave the final one nothing to commit.
  EXPECT_TRUE(wait_for([&] { return count_kind(events(), "vcs.snapshot") >= 1; }, 60s))
      << daemon_logs();
  ASSERT_NO_FATAL_FAILURE(agent_writes("t2", "answer.txt", "3\n"));
  Ran submitted = run({"submit"});
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
  EXPECT_NE(submitted.out.find("Session " + id + " submitted."), std::string::npos)
      << submitted.out << submitted.err;
  const fs::path bundle = session_dir(id) / "bundle.tar.gz";
  ASSERT_TRUE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(hooks_)) << "the hooks stayed after submit";

  // One bundle format: the Windows executable and the Linux one both replay it clean.
  for (const json& replayed : {replay_windows(bundle), replay_linux(bundle)}) {
    EXPECT_EQ(replayed["integrity"], json::array()) << replayed.dump();
    EXPECT_EQ(replayed["matches_bundle_summary"], true) << replayed.dump();
  }
  bool prompt_replayed = false;
  std::vector<std::string> recorded_commits;
  for (const std::string& line : replayed_events(bundle)) {
    if (line.find("Count the words in notes.txt") != std::string::npos) prompt_replayed = true;
    const std::string commit_key = "\"commit\":\"";
    if (const auto at = line.find(commit_key);
        line.find(" vcs.snapshot ") != std::string::npos && at != std::string::npos) {
      recorded_commits.push_back(line.substr(at + commit_key.size(), 40));
    }
  }
  EXPECT_TRUE(prompt_replayed);

  // The workspace's snapshots, taken by the Windows git, travel in the bundle and clone with
  // the Linux one: the first of the session and the final one, which has the agent's file.
  if (!has_windows_git()) GTEST_SKIP() << "no git for Windows (VQ_WINDOWS_DEPS) on Wine's PATH";
  const fs::path unpacked = tmp_.path() / "unpacked";
  fs::create_directories(unpacked);
  Ran untar = e2e::run_program(
      {"tar", "-xzf", bundle.string(), "-C", unpacked.string(), "snapshot/snapshot.bundle"},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(untar.code, 0) << untar.out << untar.err;
  const fs::path clone = tmp_.path() / "snapshots";
  testkit::git(tmp_.path(), {"clone", "--quiet", (unpacked / "snapshot/snapshot.bundle").string(),
                             clone.string()});
  EXPECT_EQ(e2e::slurp(clone / "count.py"), "print(3)\n");
  EXPECT_EQ(e2e::slurp(clone / "answer.txt"), "3\n");
  const std::vector<std::string> subjects =
      e2e::lines_of(testkit::git(clone, {"log", "--format=%s"}));
  const std::string history = testkit::git(clone, {"log", "--reverse", "--format=%H"});
  // The journal's snapshot records, in their order, are the bundle's commits, oldest first. The
  // start snapshot and the watcher's baseline run at their own pace, one after the other: when
  // the second of them comes after the late edit it holds that edit, and the final snapshot,
  // finding nothing new, rightly commits nothing.
  ASSERT_GE(subjects.size(), 2u);
  EXPECT_EQ(e2e::lines_of(history), recorded_commits)
      << testkit::git(clone, {"log", "--format=%H %s"}) << daemon_logs();
  EXPECT_TRUE(subjects.front().starts_with("vantorque final ") ||
              subjects.front().starts_with("vantorque baseline "))
      << subjects.front();
  EXPECT_TRUE(subjects.back().starts_with("vantorque start ") ||
              subjects.back().starts_with("vantorque baseline "))
      << subjects.back();
}

// Editors lower-case the drive letter, shells keep what the user typed, and some tools hand on
// the extended-length form: each names the workspace, so no conversation is dropped and an edit
// by any of these names is the one file the watcher saw.
TEST_F(WinePractice, EachWindowsSpellingOfTheWorkspaceIsTheWorkspace) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  std::string lower = windows_path(ws_);
  lower[0] = 'z';
  const std::vector<std::pair<std::string, std::string>> conversations = {
      {"upper", windows_path(ws_)}, {"lower", lower}, {"long", "\\\\?\\" + windows_path(ws_)}};
  for (const auto& [conversation, cwd] : conversations) {
    ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}, conversation, cwd).code, 0);
    ASSERT_EQ(
        fire("UserPromptSubmit", {{"prompt", "prompt " + conversation}}, conversation, cwd).code,
        0);
  }
  std::string lower_file = windows_path(ws_ / "lower_drive.py");
  lower_file[0] = 'z';
  const json write_input = {{"file_path", lower_file}, {"content", "print(1)\n"}};
  ASSERT_EQ(fire("PreToolUse",
                 {{"tool_use_id", "t1"}, {"tool_name", "Write"}, {"tool_input", write_input}},
                 "lower", lower)
                .code,
            0);
  std::ofstream(ws_ / "lower_drive.py") << "print(1)\n";

  json doc;
  EXPECT_TRUE(wait_for(
      [&] {
        doc = status_doc();
        return doc["summary"].is_object() && doc["summary"]["prompts"] == 3 &&
               doc["summary"]["files_touched"].size() >= 1;
      },
      60s))
      << doc.dump() << run({"inspect"}).out;
  auto daemon = recorder::read_daemon_status(session_dir(id));
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->scope_dropped, 0u);
  EXPECT_EQ(doc["summary"]["files_touched"], json::array({"lower_drive.py"})) << doc.dump();

  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
  // The Linux executable judges the recording's paths as Windows did.
  const json replayed = replay_linux(session_dir(id) / "bundle.tar.gz");
  EXPECT_EQ(replayed["matches_bundle_summary"], true) << replayed.dump();
}

// A workspace under "Éval" and a conversation whose folder is written "éval": one folder to
// Windows, so the conversation is recorded, and the Linux executable replays it the same way.
TEST_F(WinePractice, AFolderThatDiffersInTheCaseOfANonAsciiLetterIsTheWorkspace) {
  ws_ = work_ / "\u00c9val" / "vantorque-practice";
  hooks_ = ws_ / ".claude" / "settings.local.json";
  fs::create_directories(ws_.parent_path());
  base_env_["LC_ALL"] = "C.UTF-8";
  const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
  Ran started =
      run({"start", windows_path(manifest), "--yes", "--dir", windows_path(ws_.parent_path())});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  const std::string id = current();
  ASSERT_TRUE(fs::exists(hooks_)) << started.out;
  std::string cwd = windows_path(ws_);
  const std::string upper = "\u00c9val";
  cwd.replace(cwd.find(upper), upper.size(), "\u00e9val");
  for (const std::string event : {"SessionStart", "UserPromptSubmit"}) {
    Ran fired = fire(event, {{"source", "startup"}, {"prompt", "in \u00e9val"}}, "lower", cwd);
    ASSERT_EQ(fired.code, 0) << event << ": " << fired.out << fired.err;
  }

  json doc;
  EXPECT_TRUE(wait_for(
      [&] {
        doc = status_doc();
        return doc["summary"].is_object() && doc["summary"]["prompts"] == 1;
      },
      60s))
      << doc.dump() << run({"inspect"}).out;
  auto daemon = recorder::read_daemon_status(session_dir(id));
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->scope_dropped, 0u);

  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
  const json replayed = replay_linux(session_dir(id) / "bundle.tar.gz");
  EXPECT_EQ(replayed["matches_bundle_summary"], true) << replayed.dump();
}

// A stock Windows has Windows PowerShell and no pwsh: `shell` starts powershell, by default, for
// a shell it has no integration for, and for a SHELL that names no Windows program (a POSIX path
// that a shell ported to Windows sets); a SHELL that names one, with or without ".exe", is
// started. The stand-in tool on PATH plays powershell.exe, and bash.exe by its full path.
TEST_F(WinePractice, ShellTakesPowershellWhenPwshIsNotOnThePath) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  fs::copy_file(windows_build_ / "vq-fake-agent.exe", tools_ / "powershell.exe");
  fs::copy_file(windows_build_ / "vq-fake-agent.exe", tools_ / "bash.exe");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string started;
  };
  const Case cases[] = {
      {{"shell"}, {}, "powershell"},
      {{"shell", "--shell", "cmd"}, {}, "powershell"},
      {{"shell"}, {{"SHELL", "/usr/bin/bash"}}, "powershell"},
      {{"shell"}, {{"SHELL", windows_path(tools_ / "bash.exe")}}, "bash"},
      // Without its extension, as Windows runs it.
      {{"shell"}, {{"SHELL", windows_path(tools_ / "bash")}}, "bash"},
  };
  for (const Case& c : cases) {
    Ran r = run(c.args, c.env);
    EXPECT_EQ(r.err.find("start pwsh"), std::string::npos) << r.out << r.err;
    // The stand-in started, as that shell, with the recorded shell's arguments.
    EXPECT_NE(r.err.find(c.started + " (fake agent): unknown arguments"), std::string::npos)
        << r.out << r.err;
  }
}

// Windows PowerShell reads a script without a byte-order mark in the ANSI code page: the
// recorded shell's script, which names a data home under "données", starts with one, and the
// path in it is UTF-8.
TEST_F(WinePractice, TheRecordedShellsScriptIsUtf8WithAByteOrderMark) {
  data_ = tmp_.path() / "donn\u00e9es";
  fs::create_directories(data_);
  base_env_["VANTORQUE_HOME"] = windows_path(data_);
  base_env_["LC_ALL"] = "C.UTF-8";
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  const std::string script = e2e::slurp(session_dir(id) / "shell" / "vantorque.ps1");
  EXPECT_TRUE(script.starts_with("\xEF\xBB\xBF")) << script.substr(0, 16);
  EXPECT_NE(script.find(windows_path(data_)), std::string::npos) << script;
}

TEST_F(WinePractice, AKilledRecorderStartsAgainAndNothingAcknowledgedIsLost) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(fs::exists(hooks_));
  std::vector<std::string> acknowledged;
  ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}).code, 0);
  for (int i = 0; i < 3; ++i) {
    const std::string text = "before the kill " + std::to_string(i);
    if (prompt(text).code == 0) acknowledged.push_back(text);
  }
  auto status = recorder::read_daemon_status(session_dir(id));
  ASSERT_TRUE(status && status->pid > 0);
  Ran killed = taskkill(status->pid);
  ASSERT_EQ(killed.code, 0) << killed.out << killed.err;
  ASSERT_TRUE(wait_for([&] { return !running(id); }, 60s));

  // With the recorder gone the hooks still answer: what they were given waits in the spool.
  for (int i = 0; i < 2; ++i) {
    const std::string text = "while it was down " + std::to_string(i);
    if (prompt(text).code == 0) acknowledged.push_back(text);
  }
  EXPECT_EQ(acknowledged.size(), 5u);

  Ran again = run({"start", id});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(wait_for([&] { return running(id); }, 60s));
  const std::string after = "after the restart";
  if (prompt(after).code == 0) acknowledged.push_back(after);

  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
  const fs::path bundle = session_dir(id) / "bundle.tar.gz";
  ASSERT_TRUE(fs::exists(bundle));
  const std::vector<std::string> replayed = replayed_events(bundle);
  std::string all;
  for (const std::string& line : replayed) all += line + "\n";
  for (const std::string& text : acknowledged) {
    std::size_t n = 0;
    for (const std::string& line : replayed) {
      if (line.find(text) != std::string::npos) ++n;
    }
    EXPECT_EQ(n, 1u) << "'" << text << "' replayed " << n << " times:\n" << all;
  }
  EXPECT_EQ(replay_linux(bundle)["integrity"], json::array());
}

// A data home named outside the ANSI code page (the hook reads its command line as Unicode, as
// the rest of the program does): with the recorder killed, every hook lands in that data home's
// spool and no other folder; the recorder started again drains each once, and its log keeps the
// first run's lines.
TEST_F(WinePractice, HooksOfANonAsciiDataHomeSpoolThereWhileTheRecorderIsDown) {
  base_env_["LC_ALL"] = "C.UTF-8";
  int round = 0;
  for (const std::string name : {"\u65e5\u672c", "Ren\u00e9e"}) {
    SCOPED_TRACE(name);
    const fs::path users = tmp_.path() / ("users-" + std::to_string(++round));
    const std::string id = start_as_user(users / name / "data", name);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}).code, 0);
    std::vector<std::string> asked = {"before the kill in " + name};
    ASSERT_EQ(prompt(asked.back()).code, 0);
    status_with_prompts(1);
    auto status = recorder::read_daemon_status(session_dir(id));
    ASSERT_TRUE(status && status->pid > 0);
    ASSERT_EQ(taskkill(status->pid).code, 0);
    ASSERT_TRUE(wait_for([&] { return !running(id); }, 60s));

    for (int i = 0; i < 3; ++i) {
      asked.push_back("while it was down " + std::to_string(i) + " in " + name);
      ASSERT_EQ(prompt(asked.back()).code, 0);
    }
    EXPECT_EQ(e2e::lines_of(e2e::slurp(session::paths::spool_file(home(), id))).size(), 3u)
        << daemon_logs();
    // Nothing went to a folder named by another reading of the data home's name.
    for (const auto& entry : fs::directory_iterator(users)) {
      EXPECT_EQ(entry.path().filename().string(), name);
    }

    Ran again = run({"start", id});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    status_with_prompts(4);
    const std::string log = e2e::slurp(session_dir(id) / "daemon.log");
    std::size_t runs = 0;
    for (std::size_t at = 0; (at = log.find(" recording " + id + " on ", at)) != std::string::npos;
         ++at) {
      ++runs;
    }
    EXPECT_EQ(runs, 2u) << log;
    Ran submitted = run({"submit"});
    ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
    const std::vector<std::string> replayed = replayed_events(session_dir(id) / "bundle.tar.gz");
    for (const std::string& text : asked) {
      const auto n = std::count_if(replayed.begin(), replayed.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
      });
      EXPECT_EQ(n, 1) << text;
    }
  }
}

// A --dir with the dot or blank that Windows drops from a name ("work2." for work2, "new "
// for a folder yet to be made): the workspace goes where Windows puts it, and the hooks, which
// name it as Windows does, are recorded.
TEST_F(WinePractice, ADirWithATrailingDotOrBlankIsTheFolderWindowsNamesSo) {
  const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
  fs::create_directories(work_ / "work2");
  const std::pair<std::string, std::string> cases[] = {{"work2.", "work2"}, {"new ", "new"}};
  for (const auto& [given, made] : cases) {
    SCOPED_TRACE(given);
    data_ = tmp_.path() / ("data-" + made);
    base_env_["VANTORQUE_HOME"] = windows_path(data_);
    ws_ = work_ / made / "vantorque-practice";
    hooks_ = ws_ / ".claude" / "settings.local.json";
    Ran started = run(
        {"start", windows_path(manifest), "--yes", "--dir", windows_path(work_) + "\\" + given});
    ASSERT_EQ(started.code, 0) << started.out << started.err;
    ASSERT_TRUE(fs::exists(hooks_)) << started.out;
    ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}).code, 0);
    ASSERT_EQ(prompt("in " + made).code, 0);
    status_with_prompts(1);
    Ran submitted = run({"submit"});
    EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
  }
}

// A data home and a --dir given in the extended-length form ("\\?\Z:\..."), as a user may to
// pass the old length limit: each is the folder it names, and the recording works in them.
TEST_F(WinePractice, AnExtendedLengthDataHomeAndDirAreTheFoldersTheyName) {
  const std::string extended = "\\\\?\\";
  Ran doctor = run({"doctor", "--offline", "--home", extended + windows_path(data_)});
  EXPECT_NE(doctor.out.find("  + state directory   " + windows_path(data_) + "\n"),
            std::string::npos)
      << doctor.out << doctor.err;

  base_env_["VANTORQUE_HOME"] = extended + windows_path(data_);
  const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
  Ran started =
      run({"start", windows_path(manifest), "--yes", "--dir", extended + windows_path(work_)});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  ASSERT_TRUE(fs::exists(hooks_)) << started.out;
  const std::string id = current();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}).code, 0);
  ASSERT_EQ(prompt("in an extended-length workspace").code, 0);
  status_with_prompts(1);
  Ran submitted = run({"submit"});
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
  EXPECT_TRUE(fs::exists(session_dir(id) / "bundle.tar.gz"));
}

// Each other form Windows takes for a local path ("//?/", "\\.\", "\??\") as the data home and
// as --dir is the folder it names: the session records there. One that names no folder of a
// drive is refused at once, naming its form, and nothing is started.
TEST_F(WinePractice, EachDeviceFormOfADataHomeAndDirIsTheFolderItNames) {
  const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
  const auto slashed = [](std::string text) {
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string data, dir;
  };
  const fs::path root = tmp_.path();
  for (const Case& c : {Case{"slashes", "//?/" + slashed(windows_path(root / "d1")),
                             "//?/" + slashed(windows_path(root / "w1"))},
                        Case{"device", "\\\\.\\" + windows_path(root / "d2"),
                             "\\\\.\\" + windows_path(root / "w2")},
                        Case{"object", "\\??\\" + windows_path(root / "d3"),
                             "\\??\\" + windows_path(root / "w3")}}) {
    SCOPED_TRACE(c.name);
    data_ = linux_path(c.data.substr(4));
    fs::create_directories(data_);
    const fs::path parent = linux_path(c.dir.substr(4));
    fs::create_directories(parent);
    ws_ = parent / "vantorque-practice";
    hooks_ = ws_ / ".claude" / "settings.local.json";
    base_env_["VANTORQUE_HOME"] = c.data;
    Ran started = run({"start", windows_path(manifest), "--yes", "--dir", c.dir});
    ASSERT_EQ(started.code, 0) << started.out << started.err;
    ASSERT_TRUE(fs::exists(hooks_)) << started.out;
    const std::string id = current();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}).code, 0);
    ASSERT_EQ(prompt(std::string("in the ") + c.name + " form").code, 0);
    status_with_prompts(1);
    Ran submitted = run({"submit"});
    EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
    EXPECT_TRUE(fs::exists(session_dir(id) / "bundle.tar.gz"));
  }

  base_env_["VANTORQUE_HOME"] = windows_path(data_);
  const std::size_t sessions = session::paths::list_sessions(home()).size();
  for (const std::string& given :
       {std::string("\\\\.\\pipe\\vantorque-x"), std::string("//?/Volume{0b1c}/w")}) {
    SCOPED_TRACE(given);
    Ran refused = run({"start", windows_path(manifest), "--yes", "--dir", given});
    EXPECT_NE(refused.code, 0) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("--dir " + given + " is in the " + given.substr(0, 4) + " form"),
              std::string::npos)
        << refused.err;
    Ran home_refused = run({"status", "--home", given});
    EXPECT_NE(home_refused.code, 0) << home_refused.out << home_refused.err;
    EXPECT_NE(home_refused.err.find("--home " + given + " is in the"), std::string::npos)
        << home_refused.err;
  }
  EXPECT_EQ(session::paths::list_sessions(home()).size(), sessions);
}

// A file the agent writes through the short (8.3) name Windows keeps for it is one file with
// the long name the watcher sees: the summary lists it once, and so do both systems' replays.
TEST_F(WinePractice, AFileEditedThroughItsShortNameIsOneFile) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}).code, 0);
  const std::string name = "long file name.txt";
  std::ofstream(ws_ / name) << "one\n";
  Ran named = run_windows(tools_ / "claude.exe", {"short-name", windows_path(ws_ / name)});
  ASSERT_EQ(named.code, 0) << named.out << named.err;
  const std::string short_path = named.out.substr(0, named.out.find('\n'));
  ASSERT_NE(short_path.find('~'), std::string::npos) << "no short name: " << short_path;
  const json input = {{"file_path", short_path}, {"content", "two\n"}};
  ASSERT_EQ(
      fire("PreToolUse", {{"tool_use_id", "t1"}, {"tool_name", "Write"}, {"tool_input", input}})
          .code,
      0);
  std::ofstream(ws_ / name) << "two\n";
  ASSERT_EQ(fire("PostToolUse", {{"tool_use_id", "t1"},
                                 {"tool_name", "Write"},
                                 {"tool_input", input},
                                 {"tool_response", {{"success", true}}}})
                .code,
            0);
  agent_writes("t2", "other.txt", "three\n");

  json doc;
  EXPECT_TRUE(wait_for(
      [&] {
        doc = status_doc();
        return doc["summary"].is_object() && doc["summary"]["files_touched"].size() >= 2 &&
               doc["summary"]["extra"]["events_by_kind"].value("fs.change", 0) >= 2;
      },
      60s))
      << doc.dump() << run({"inspect"}).out;
  EXPECT_EQ(doc["summary"]["files_touched"], json::array({name, "other.txt"})) << doc.dump();
  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
  const fs::path bundle = session_dir(id) / "bundle.tar.gz";
  for (const json& replayed : {replay_windows(bundle), replay_linux(bundle)}) {
    EXPECT_EQ(replayed["summary"]["files_touched"], json::array({name, "other.txt"}))
        << replayed.dump();
    EXPECT_EQ(replayed["matches_bundle_summary"], true) << replayed.dump();
  }
}

// A --dir in the short (8.3) form Windows keeps for a long folder name: the hooks name the
// workspace by its long name, and their prompts are kept.
TEST_F(WinePractice, AShortFormDirIsTheWorkspaceItsLongNameNames) {
  const fs::path long_dir = work_ / "a long workspace folder";
  fs::create_directories(long_dir);
  Ran named = run_windows(tools_ / "claude.exe", {"short-name", windows_path(long_dir)});
  ASSERT_EQ(named.code, 0) << named.out << named.err;
  const std::string given = named.out.substr(0, named.out.find('\n'));
  ASSERT_NE(given.find('~'), std::string::npos) << "no short name: " << given;
  ws_ = long_dir / "vantorque-practice";
  hooks_ = ws_ / ".claude" / "settings.local.json";
  const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
  Ran started = run({"start", windows_path(manifest), "--yes", "--dir", given});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  ASSERT_TRUE(fs::exists(hooks_)) << started.out;
  const std::string id = current();
  // The tool names its folder in the long form.
  ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}).code, 0);
  ASSERT_EQ(prompt("in the long-named workspace").code, 0);
  status_with_prompts(1);
  auto daemon = recorder::read_daemon_status(session_dir(id));
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->scope_dropped, 0u);
}

// A second drive letter for one folder, as `subst` or a mapped drive gives it: under Wine, a link
// in the prefix's dosdevices folder to a Linux folder. Removed with the test.
class WineSecondDrive : public WinePractice {
 protected:
  void TearDown() override {
    WinePractice::TearDown();
    if (!drive_link_.empty()) fs::remove(drive_link_);
  }
  // The drive letter ("Y:") that names `target` too; empty when every letter is taken.
  std::string map_drive(const fs::path& target) {
    const fs::path devices = fs::path(env_value("WINEPREFIX")) / "dosdevices";
    for (char letter = 'y'; letter >= 'm'; --letter) {
      const fs::path link = devices / (std::string(1, letter) + ":");
      std::error_code ec;
      if (fs::exists(fs::symlink_status(link, ec))) continue;
      fs::create_directory_symlink(target, link, ec);
      if (ec) continue;
      drive_link_ = link;
      return std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":";
    }
    return "";
  }
  fs::path drive_link_;
};

// The workspace named by one drive letter and the AI tool's folder by the other, both ways: one
// folder, so every prompt is journalled and nothing is left out.
TEST_F(WineSecondDrive, AWorkspaceNamedByAnotherDriveLetterIsTheWorkspace) {
  const std::string drive = map_drive(tmp_.path());
  ASSERT_FALSE(drive.empty()) << "no free drive letter in the prefix";
  const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
  struct Case {
    const char* parent;
    bool dir_on_second_drive;  // else the tool's folder is named by it
  };
  for (const Case c : {Case{"by-dir", true}, Case{"by-cwd", false}}) {
    SCOPED_TRACE(c.parent);
    const fs::path parent = tmp_.path() / c.parent;
    fs::create_directories(parent);
    ws_ = parent / "vantorque-practice";
    hooks_ = ws_ / ".claude" / "settings.local.json";
    const std::string on_drive = drive + "\\" + c.parent;
    const std::string dir = c.dir_on_second_drive ? on_drive : windows_path(parent);
    const std::string cwd =
        c.dir_on_second_drive ? windows_path(ws_) : on_drive + "\\vantorque-practice";
    Ran started = run({"start", windows_path(manifest), "--yes", "--dir", dir});
    ASSERT_EQ(started.code, 0) << started.out << started.err;
    ASSERT_TRUE(fs::exists(hooks_)) << started.out;
    const std::string id = current();
    ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}, "conv", cwd).code, 0);
    ASSERT_EQ(fire("UserPromptSubmit", {{"prompt", "one"}}, "conv", cwd).code, 0);
    ASSERT_EQ(fire("UserPromptSubmit", {{"prompt", "two"}}, "conv", cwd).code, 0);
    status_with_prompts(2);
    auto daemon = recorder::read_daemon_status(session_dir(id));
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->scope_dropped, 0u);
    // A second start in the folder by its other name is a start in the folder recorded already.
    const std::string other = c.dir_on_second_drive ? windows_path(parent) : on_drive;
    Ran again = run({"start", windows_path(manifest), "--yes", "--dir", other});
    EXPECT_EQ(again.code, 1) << again.out << again.err;
    EXPECT_NE(again.err.find("Session " + id + " is already recording in"), std::string::npos)
        << again.out << again.err;
    Ran submitted = run({"submit"});
    ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
    const json replayed = replay_linux(session_dir(id) / "bundle.tar.gz");
    EXPECT_EQ(replayed["summary"]["prompts"], 2) << replayed.dump();
    EXPECT_EQ(replayed["matches_bundle_summary"], true) << replayed.dump();
  }
}

// A second start in the folder a session records in, named in another case of a non-ASCII
// letter or in its short (8.3) form, is the same folder: it is refused, naming the session.
TEST_F(WinePractice, ASecondStartInAnotherSpellingOfTheFolderIsRefused) {
  const fs::path parent = work_ / "\u00c9val of a long name";
  fs::create_directories(parent);
  base_env_["LC_ALL"] = "C.UTF-8";
  const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
  Ran started = run({"start", windows_path(manifest), "--yes", "--dir", windows_path(parent)});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  const std::string id = current();
  Ran named = run_windows(tools_ / "claude.exe", {"short-name", windows_path(parent)});
  ASSERT_EQ(named.code, 0) << named.out << named.err;
  std::string other_case = windows_path(parent);
  other_case.replace(other_case.find("\u00c9val"), std::string("\u00c9val").size(), "\u00e9val");
  for (const std::string& given : {other_case, named.out.substr(0, named.out.find('\n'))}) {
    SCOPED_TRACE(given);
    Ran again = run({"start", windows_path(manifest), "--yes", "--dir", given});
    EXPECT_EQ(again.code, 1) << again.out << again.err;
    EXPECT_NE(again.err.find("Session " + id + " is already recording in"), std::string::npos)
        << again.out << again.err;
  }
  EXPECT_EQ(session::paths::list_sessions(home()).size(), 1u);
}

// A data home whose path cmd.exe would expand ("%OS%") or read as an operator ("&", "!"): the
// hook line that Claude Code's cmd.exe runs reaches this data home as it is, and the prompt is
// recorded.
class WineOddDataHome : public WinePractice {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "pr %OS%&!x" / "data";
    WinePractice::SetUp();
  }
};

TEST_F(WineOddDataHome, ClaudeCodesHooksDeliverToIt) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(fs::exists(hooks_)) << "no Claude Code hooks in the workspace";
  ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}).code, 0);
  Ran asked = prompt("the data home holds a percent");
  ASSERT_EQ(asked.code, 0) << asked.out << asked.err << e2e::slurp(hooks_);
  status_with_prompts(1);
  // Nothing went to a data home cmd.exe made of the path.
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "pr %OS%&!x" || name == "work" || name == "tools") << name;
  }
  Ran submitted = run({"submit"});
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
}

// Folders a Windows user's name gives the data home and the workspace: a recording in each
// delivers its hooks, shows in status, submits, and its bundle replays clean on both systems.
TEST_F(WinePractice, AUsersFolderNameHoldsTheWholeRecording) {
  base_env_["LC_ALL"] = "C.UTF-8";
  for (const std::string name : {"\u5c71\u7530", "Ren\u00e9e", "O'Brien", "100%OS%", "a!b"}) {
    SCOPED_TRACE(name);
    const std::string id = start_as_user(tmp_.path() / "users" / name / "data", name);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}).code, 0);
    Ran asked = prompt("in " + name);
    ASSERT_EQ(asked.code, 0) << asked.out << asked.err << e2e::slurp(hooks_);
    status_with_prompts(1);
    Ran view = run({"status"});
    EXPECT_NE(view.out.find("Session " + id + "  recording  pid "), std::string::npos) << view.out;
    Ran submitted = run({"submit"});
    ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
    const fs::path bundle = session_dir(id) / "bundle.tar.gz";
    for (const json& replayed : {replay_windows(bundle), replay_linux(bundle)}) {
      EXPECT_EQ(replayed["integrity"], json::array()) << replayed.dump();
      EXPECT_EQ(replayed["matches_bundle_summary"], true) << replayed.dump();
    }
    std::size_t prompts = 0;
    for (const std::string& line : replayed_events(bundle)) {
      if (line.find("in " + name) != std::string::npos) ++prompts;
    }
    EXPECT_EQ(prompts, 1u);
  }
}

// A killed recorder, `cleanup`, and `start` again: the hooks are installed again, so a prompt
// after the restart is in the bundle; a file written while the recorder was down is recorded as
// a change when it starts again.
TEST_F(WinePractice, AStartAfterCleanupInstallsTheHooksAgainAndCatchesUp) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(fs::exists(hooks_));
  std::ofstream(ws_ / "a.txt") << "before\n";
  ASSERT_TRUE(wait_for(
      [&] {
        return e2e::slurp(session_dir(id) / "workspace-index.ndjson").find("\"a.txt\"") !=
               std::string::npos;
      },
      120s))
      << daemon_logs();
  auto status = recorder::read_daemon_status(session_dir(id));
  ASSERT_TRUE(status && status->pid > 0);
  ASSERT_EQ(taskkill(status->pid).code, 0);
  ASSERT_TRUE(wait_for([&] { return !running(id); }, 60s));
  std::ofstream(ws_ / "b.txt") << "while down\n";

  Ran cleaned = run({"cleanup"});
  EXPECT_EQ(cleaned.code, 0) << cleaned.out << cleaned.err;
  EXPECT_NE(cleaned.out.find("`vantorque start " + id + "` installs the hooks again"),
            std::string::npos)
      << cleaned.out;
  ASSERT_FALSE(fs::exists(hooks_));

  Ran again = run({"start", id});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  ASSERT_TRUE(fs::exists(hooks_));
  ASSERT_EQ(fire("SessionStart", {{"source", "startup"}}).code, 0);
  ASSERT_EQ(prompt("after the cleanup").code, 0);
  EXPECT_TRUE(wait_for(
      [&] { return count_events(events(), "ai.prompt", "text", "after the cleanup") == 1; }, 60s))
      << run({"inspect"}).out;

  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
  std::string all;
  for (const std::string& line : replayed_events(session_dir(id) / "bundle.tar.gz")) {
    all += line + "\n";
  }
  EXPECT_NE(all.find("after the cleanup"), std::string::npos) << all;
  EXPECT_NE(all.find("b.txt"), std::string::npos) << all;
}

// uninstall with a session whose recorder was killed before it was submitted: its hooks go, its
// folder stays and is named.
TEST_F(WinePractice, UninstallKeepsASessionNotYetSubmitted) {
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  auto status = recorder::read_daemon_status(session_dir(id));
  ASSERT_TRUE(status && status->pid > 0);
  ASSERT_EQ(taskkill(status->pid).code, 0);
  ASSERT_TRUE(wait_for([&] { return !running(id); }, 60s));
  const std::string journal = e2e::slurp(session_dir(id) / "journal.ndjson");
  ASSERT_FALSE(journal.empty());

  Ran r = run({"uninstall", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Kept " + id + ", not uploaded: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Your record stays online"), std::string::npos) << r.out;
  EXPECT_EQ(e2e::slurp(session_dir(id) / "journal.ndjson"), journal);
  EXPECT_FALSE(fs::exists(hooks_));
}

// Without git (none on Wine's PATH), the consent and status say once that snapshots are off, the
// consent names the workspace's files with Windows separators only, and submit keeps its usual
// lines and says nothing of git.
TEST_F(WinePractice, WithoutGitSnapshotsAreOffAndTheConsentUsesWindowsPaths) {
  without_git();
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  auto record = session::SessionRecord::load(session::paths::state_file(home(), id));
  ASSERT_TRUE(record.ok() && record->consent);
  const std::string& text = record->consent->text;
  EXPECT_NE(text.find("Snapshots of the files are off because git is not installed"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(windows_path(ws_) + "\\.claude\\settings.local.json"), std::string::npos)
      << text;
  EXPECT_EQ(text.find('/'), std::string::npos) << text;

  Ran view = run({"status"});
  const std::string note = "snapshots are off: git is not installed";
  const std::size_t at = view.out.find(note);
  EXPECT_NE(at, std::string::npos) << view.out;
  EXPECT_EQ(view.out.find(note, at + 1), std::string::npos) << view.out;

  Ran submitted = run({"submit"});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
  EXPECT_NE(submitted.out.find("Every hook and setting Vantorque added is removed"),
            std::string::npos)
      << submitted.out;
  EXPECT_EQ((submitted.out + submitted.err).find("git"), std::string::npos) << submitted.out;
}

// A local session whose browser observer has the extension, with the stand-in browser built for
// Windows as the browser: the start registers the native-messaging host under the browser's key
// in Wine's registry, beside its wrapper and manifest in the user's profile, and the submit takes
// them all away again.
TEST_F(WinePractice, TheNativeHostIsRegisteredAtStartAndRemovedAtSubmit) {
  const fs::path manifest = browser_manifest();
  const std::map<std::string, std::string> env = browser_env();
  const std::string key =
      "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.vantorque.recorder";
  const fs::path reg = "C:\\windows\\system32\\reg.exe";
  ASSERT_NE(run_windows(reg, {"query", key}).code, 0) << "registered before the start";

  Ran started = run({"start", windows_path(manifest), "--yes", "--dir", windows_path(work_)}, env);
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  Ran registered = run_windows(reg, {"query", key});
  EXPECT_EQ(registered.code, 0) << registered.out << registered.err;
  EXPECT_NE(registered.out.find("com.vantorque.recorder.json"), std::string::npos)
      << registered.out;
  // The value names the manifest in the user's profile, which names the wrapper that runs this
  // executable.
  const std::string value = registered.out.substr(registered.out.find("REG_SZ") + 6);
  const fs::path manifest_file = linux_path(value.substr(
      value.find_first_not_of(' '), value.find(".json") + 5 - value.find_first_not_of(' ')));
  const std::string host = e2e::slurp(manifest_file);
  EXPECT_NE(host.find("\"name\": \"com.vantorque.recorder\""), std::string::npos)
      << manifest_file << ": " << host;
  const fs::path wrapper = manifest_file.parent_path() / "vantorque-native-host.bat";
  EXPECT_NE(e2e::slurp(wrapper).find("vantorque.exe\" native-host %*"), std::string::npos)
      << e2e::slurp(wrapper);

  Ran submitted = run({"submit"}, env);
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
  Ran gone = run_windows(reg, {"query", key});
  EXPECT_NE(gone.code, 0) << "still registered after submit:\n" << gone.out;
  EXPECT_FALSE(fs::exists(manifest_file)) << manifest_file << " left after submit";
  EXPECT_FALSE(fs::exists(wrapper)) << wrapper << " left after submit";
}

// The program installed in a folder holding "!", for a user whose cmd.exe has delayed expansion
// on: the wrapper the browser's cmd.exe runs keeps the program's path as it is.
TEST_F(WinePractice, TheNativeHostStartsWithDelayedExpansionOnAndABangInTheProgramsPath) {
  const fs::path installed = tmp_.path() / "tools!x";
  fs::create_directories(installed);
  for (const char* program : {"vantorque.exe", "vq-stand-in-browser.exe"}) {
    fs::copy_file(windows_build_ / program, installed / program);
  }
  windows_build_ = installed;
  const std::map<std::string, std::string> env = browser_env();
  Ran started =
      run({"start", windows_path(browser_manifest()), "--yes", "--dir", windows_path(work_)}, env);
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  const std::string id = current();
  const fs::path host_manifest = registered_host_manifest();
  ASSERT_FALSE(host_manifest.empty()) << started.out;
  Ran hosted = ask_host_status(host_manifest, env, true);
  EXPECT_NE(hosted.out.find("\"session\":\"" + id + "\""), std::string::npos)
      << hosted.out << hosted.err
      << e2e::slurp(host_manifest.parent_path() / "vantorque-native-host.bat");
  Ran submitted = run({"submit"}, env);
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
}

// A data home so deep that git cannot make the shadow repository in its session folder: the
// workspace observer is degraded with git's reason, at start and in status, instead of leaving
// the snapshots to fail unseen until the submit.
class WineDeepDataHome : public WinePractice {
 protected:
  void SetUp() override {
    data_ = tmp_.path();
    while (windows_path(data_).size() < 250) data_ /= std::string(40, 'd');
    data_ /= "data";
    WinePractice::SetUp();
  }
};

TEST_F(WineDeepDataHome, TheWorkspaceObserverSaysSnapshotsAreOff) {
  if (!has_windows_git()) GTEST_SKIP() << "needs the git for Windows of the leg";
  const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
  Ran started = run({"start", windows_path(manifest), "--yes", "--dir", windows_path(work_)});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  const std::string id = current();
  ASSERT_FALSE(id.empty());
  const std::string reason = "snapshots are off: git init: ";
  EXPECT_NE(started.out.find("snapshots are off"), std::string::npos) << started.out;
  Ran view = run({"status"});
  EXPECT_NE(view.out.find("snapshots are off"), std::string::npos) << view.out;
  auto record = session::SessionRecord::load(session::paths::state_file(home(), id));
  ASSERT_TRUE(record.ok());
  const session::ObserverState* workspace = record->observer("workspace");
  ASSERT_NE(workspace, nullptr);
  EXPECT_EQ(workspace->status, session::ObserverStatus::Degraded);
  EXPECT_TRUE(workspace->detail.value_or("").starts_with(reason)) << workspace->detail.value_or("");
  const json doc = status_doc();
  ASSERT_TRUE(doc["health"].is_object()) << doc.dump();
  const json& health = doc["health"]["workspace"];
  EXPECT_EQ(health.value("status", ""), "degraded") << doc.dump();
  EXPECT_TRUE(health.value("detail", "").starts_with(reason)) << doc.dump();
}

// A data home deep enough that git makes the shadow repository but cannot write its objects
// (about 166 to 204 characters): the start snapshot fails, and the workspace observer says so.
TEST_F(WinePractice, ADataHomeTooDeepForGitsObjectsDegradesTheWorkspaceObserver) {
  if (!has_windows_git()) GTEST_SKIP() << "needs the git for Windows of the leg";
  fs::path deep = tmp_.path();
  while (windows_path(deep / std::string(10, 'd')).size() < 190) deep /= std::string(10, 'd');
  data_ = deep / "data";
  fs::create_directories(data_);
  base_env_["VANTORQUE_HOME"] = windows_path(data_);
  const std::string id = start_practice();
  ASSERT_FALSE(id.empty());
  const std::string reason = "start snapshot failed: ";
  auto record = session::SessionRecord::load(session::paths::state_file(home(), id));
  ASSERT_TRUE(record.ok());
  const session::ObserverState* workspace = record->observer("workspace");
  ASSERT_NE(workspace, nullptr);
  EXPECT_EQ(workspace->status, session::ObserverStatus::Degraded) << daemon_logs();
  EXPECT_TRUE(workspace->detail.value_or("").starts_with(reason)) << workspace->detail.value_or("");
  const json doc = status_doc();
  ASSERT_TRUE(doc["health"].is_object()) << doc.dump();
  EXPECT_EQ(doc["health"]["workspace"].value("status", ""), "degraded") << doc.dump();
}

// A workspace deeper than a Windows program may run in: the self-test cannot start the hook
// commands there, and says that the folder is too long rather than that a path is not found.
TEST_F(WinePractice, AWorkspaceTooDeepToRunProgramsInIsNamedSo) {
  fs::path deep = work_;
  while (windows_path(deep).size() < 262) deep /= std::string(40, 'w');
  fs::create_directories(deep);
  const fs::path manifest = fs::path(VQ_SOURCE_DIR) / "examples" / "practice.toml";
  Ran started = run({"start", windows_path(manifest), "--yes", "--dir", windows_path(deep)});
  EXPECT_NE(started.out.find("is too long for a program to run in ("), std::string::npos)
      << started.out << started.err;
  EXPECT_EQ(started.out.find("os error"), std::string::npos) << started.out << started.err;
}

// A user profile whose path cmd.exe would expand ("%OS%") or read as an operator: the browser
// starts the native host through cmd.exe by the path its manifest names, and the host answers.
// Wine takes the profile from the prefix's registry, which the test points elsewhere meanwhile.
class WineOddProfile : public WinePractice {
 protected:
  void SetUp() override {
    WinePractice::SetUp();
    if (IsSkipped()) return;
    Ran was = run_windows(kReg, {"query", kVolatile, "/v", "USERPROFILE"});
    const std::size_t at = was.out.find("REG_SZ");
    ASSERT_NE(at, std::string::npos) << was.out << was.err;
    const std::string value = was.out.substr(at + 6);
    const std::size_t from = value.find_first_not_of(' ');
    profile_was_ = value.substr(from, value.find_first_of("\r\n", from) - from);
    fs::create_directories(profile_);
    ASSERT_EQ(set_profile(windows_path(profile_)).code, 0);
  }
  void TearDown() override {
    WinePractice::TearDown();
    // The prefix serves the tests after this one.
    if (!profile_was_.empty()) {
      EXPECT_EQ(set_profile(profile_was_).code, 0);
    }
  }
  Ran set_profile(const std::string& value) {
    return run_windows(kReg,
                       {"add", kVolatile, "/v", "USERPROFILE", "/t", "REG_SZ", "/d", value, "/f"});
  }

  // Starts a session with the extension and runs its native host as the browser does: it answers.
  void host_answers();

  static constexpr const char* kReg = "C:\\windows\\system32\\reg.exe";
  static constexpr const char* kVolatile = "HKCU\\Volatile Environment";
  fs::path profile_ = tmp_.path() / "pr %OS%&!x";
  std::string profile_was_;
};

TEST_F(WineOddProfile, TheBrowserStartsTheNativeHostThroughCmd) {
  host_answers();
}

// A profile named outside the OEM code page, as a user "山田" or "Renée" has, with the program
// installed under it: the wrapper that cmd.exe reads names the program as cmd.exe can read it.
class WineNonAsciiProfile : public WineOddProfile {
 protected:
  WineNonAsciiProfile() { profile_ = tmp_.path() / "\u5c71\u7530 Ren\u00e9e"; }
};

TEST_F(WineNonAsciiProfile, TheBrowserStartsTheNativeHostThroughCmd) {
  // Wine reads a command line in the locale's character set: the profile is named again in one
  // that holds its name.
  base_env_["LC_ALL"] = "C.UTF-8";
  ASSERT_EQ(set_profile(windows_path(profile_)).code, 0);
  const fs::path installed = profile_ / "AppData" / "Local" / "Programs" / "vantorque";
  fs::create_directories(installed);
  for (const char* program : {"vantorque.exe", "vq-stand-in-browser.exe"}) {
    fs::copy_file(windows_build_ / program, installed / program);
  }
  windows_build_ = installed;
  host_answers();
}

void WineOddProfile::host_answers() {
  const fs::path manifest = browser_manifest();
  const std::map<std::string, std::string> env = browser_env();
  Ran started = run({"start", windows_path(manifest), "--yes", "--dir", windows_path(work_)}, env);
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  EXPECT_NE(started.out.find("Recording."), std::string::npos) << started.out;
  const std::string id = current();
  const fs::path host_manifest = profile_ / ".vantorque" / "com.vantorque.recorder.json";
  ASSERT_TRUE(fs::exists(host_manifest)) << started.out;

  Ran hosted = ask_host_status(host_manifest, env);
  EXPECT_EQ(hosted.code, 0) << hosted.out << hosted.err << e2e::slurp(host_manifest);
  EXPECT_NE(hosted.out.find("\"session\":\"" + id + "\""), std::string::npos)
      << hosted.out << hosted.err << e2e::slurp(host_manifest);

  Ran submitted = run({"submit"}, env);
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
}

// A profile folder whose own name holds two "%" and is already short, so no short name spares
// it them: the host could not start through cmd.exe, and start says so.
class WineUnreadableProfile : public WineOddProfile {
 protected:
  WineUnreadableProfile() { profile_ = tmp_.path() / "a%OS%b"; }
};

TEST_F(WineUnreadableProfile, StartSaysTheExtensionCannotBeRecorded) {
  Ran started =
      run({"start", windows_path(browser_manifest()), "--yes", "--dir", windows_path(work_)},
          browser_env());
  EXPECT_EQ(started.code, 0) << started.out << started.err;
  // The observer list wraps its details at its width.
  for (const char* want :
       {"! browser", "the recorder extension cannot be", "cmd.exe would not read"}) {
    EXPECT_NE(started.out.find(want), std::string::npos) << want << "\n" << started.out;
  }
  // The submit takes the host's registration out of the prefix again.
  Ran submitted = run({"submit"}, browser_env());
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
}

// An online recording of `observers` in the folder `dir`: the invite claimed from the backend
// double, the workspace cloned from the session's fork behind it (the Linux git http-backend on
// loopback) by vantorque.exe, the candidate's answer.txt written, and the submit, which pushes
// the final commit there with the session's token. `check` looks at the fork's repository, the
// task's commit and the workspace's Linux path while the peers still run.
void WinePractice::record_online(const fs::path& dir, const json& observers,
                                 const OnlineCheck& check, const OnlinePrepare& prepare) {
  testkit::BackendDouble backend;
  testkit::GitServer git(tmp_.path() / "git");
  git.create_repo("fork");
  const fs::path seed = tmp_.path() / "seed";
  testkit::git(tmp_.path(), {"clone", "--quiet", git.url("fork"), seed.string()});
  std::ofstream(seed / "README.md") << "task\n";
  testkit::git(seed, {"add", "README.md"});
  testkit::git(seed, {"commit", "--quiet", "-m", "task"});
  testkit::git(seed, {"push", "--quiet", "origin", "HEAD:main"});
  std::string commit = testkit::git(seed, {"rev-parse", "HEAD"});
  if (!commit.empty()) commit.pop_back();
  git.require_token("tok_workspace");
  backend.front_git(git);
  testkit::InviteOptions options;
  options.manifest = {{"schema", 1},        {"session", "x"},      {"vertical", "coding"},
                      {"profile", "local"}, {"time_limit", "45m"}, {"brief", "Fix the bug."}};
  options.manifest["observer"] = observers;
  options.workspace = testkit::BackendDouble::workspace_credential(backend.git_url("fork"), commit,
                                                                   "main", "tok_workspace");
  const testkit::Invite inv = backend.create_invite(std::move(options));
  testkit::UploadBackend upload(inv.session, "", {});
  upload.install(backend);

  // Wine takes the user's name from USER: with an empty one the system's legacy cryptographic
  // provider cannot open, and the session key must be drawn without it. Wine reads the command
  // line and the file names in the locale's character set.
  const std::map<std::string, std::string> env = {
      {"VANTORQUE_NO_BROWSER", "1"}, {"USER", ""}, {"LC_ALL", "C.UTF-8"}};
  fs::create_directories(dir.parent_path());
  Ran started = run({"start", inv.link, "--yes", "--dir", windows_path(dir)}, env);
  ASSERT_EQ(started.code, 0) << started.out << started.err << daemon_logs();
  auto record = session::SessionRecord::load(session::paths::state_file(home(), inv.session));
  ASSERT_TRUE(record.ok()) << record.error().to_string();
  ASSERT_TRUE(record->workspace.has_value());
  const fs::path workspace = linux_path(record->workspace->string());
  EXPECT_EQ(unix_lines(e2e::slurp(workspace / "README.md")), "task\n");
  std::ofstream(workspace / "answer.txt") << "42\n";
  const std::string exclude = e2e::slurp(workspace / ".git" / "info" / "exclude");
  if (prepare) ASSERT_NO_FATAL_FAILURE(prepare(workspace));

  Ran submitted = run({"submit"}, env);
  online_submit_ = submitted;
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err << daemon_logs();
  EXPECT_TRUE(upload.finished());
  EXPECT_FALSE(git.requests(testkit::GitRoute::kReceivePack).empty());
  // What arming kept out of git's view while the session ran.
  EXPECT_NE(exclude.find("\n/.mcp.json\n"), std::string::npos) << exclude;
  check(git.repo_path("fork"), commit, workspace);
}

TEST_F(WinePractice, AnOnlineRecordingClonesTheForkAndPushesTheFinalCommit) {
  record_online(work_ / "task", json::array({{{"id", "workspace"}}}),
                [](const fs::path& fork, const std::string& commit, const fs::path&) {
                  // The fork holds the final commit, on top of the task's, with the candidate's
                  // file.
                  EXPECT_EQ(testkit::git(fork, {"log", "-1", "--format=%s", "main"}),
                            "Final workspace (vantorque submit)\n");
                  EXPECT_EQ(testkit::git(fork, {"rev-parse", "main~1"}), commit + "\n");
                  EXPECT_EQ(testkit::git(fork, {"show", "main:answer.txt"}), "42\n");
                });
}

// A file another program holds open without sharing (a database, an editor's lock) and a file
// whose Windows path is 262 characters long, beside the candidate's answer: the fork gets every
// other file, the long one too, and the submit names the held file it left out.
TEST_F(WinePractice, AnOnlineSubmitLeavesOutAHeldFileAndCommitsALongPath) {
  // The holding program, ended when the test ends, however it ends.
  struct Holder {
    pid_t pid = -1;
    ~Holder() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } holder;
  std::string deep;  // the long file's path in the repository
  const auto prepare = [&](const fs::path& workspace) {
    std::ofstream(workspace / "data.db") << "rows";
    const std::size_t base = windows_path(workspace).size() + 1;
    fs::path rel;
    while (base + rel.native().size() + 1 + 60 + 1 + 8 < 262)
      rel /=
          "folder-" + std::to_string(std::distance(rel.begin(), rel.end())) + std::string(50, 'd');
    rel /= std::string(262 - base - rel.native().size() - (rel.empty() ? 0 : 1) - 1 - 8, 'p');
    rel /= "deep.txt";
    ASSERT_EQ(base + rel.native().size(), 262u);
    fs::create_directories((workspace / rel).parent_path());
    std::ofstream(workspace / rel) << "deep\n";
    deep = rel.generic_string();

    const fs::path ready = tmp_.path() / "held";
    holder.pid = testkit::spawn({wine_.string(), (tools_ / "claude.exe").string(), "hold",
                                 windows_path(workspace / "data.db"), windows_path(ready)},
                                testkit::env_entries(base_env_), {.cwd = work_});
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready); }, 120s));
  };
  record_online(
      work_ / "task", json::array({{{"id", "workspace"}}}),
      [&](const fs::path& fork, const std::string&, const fs::path&) {
        EXPECT_EQ(testkit::git(fork, {"ls-tree", "-r", "--name-only", "main"}),
                  "README.md\nanswer.txt\n" + deep + "\n");
        const std::string said = e2e::unwrapped(online_submit_.out + online_submit_.err);
        EXPECT_NE(said.find("left out of the submitted workspace (could not be read): data.db ("),
                  std::string::npos)
            << said;
        EXPECT_NE(testkit::git(fork, {"log", "-1", "--format=%B", "main"}).find("- data.db ("),
                  std::string::npos);
      },
      prepare);
}

// A workspace under a folder whose name is not ASCII, as a Windows user's profile often is: the
// files the session added (the hooks file, the MCP registration) stay out of git's view while it
// runs and out of the final commit, which the candidate's clone would show as deleted.
TEST_F(WinePractice, AnOnlineRecordingUnderANonAsciiFolderCommitsOnlyTheCandidatesFiles) {
  for (const std::string folder : {"Ren\u00e9e", "\u65e5\u672c"}) {
    SCOPED_TRACE(folder);
    const fs::path dir = work_ / folder / "task";
    record_online(dir, json::array({{{"id", "workspace"}}, {{"id", "claude-code"}}}),
                  [](const fs::path& fork, const std::string&, const fs::path&) {
                    EXPECT_EQ(testkit::git(fork, {"ls-tree", "-r", "--name-only", "main"}),
                              "README.md\nanswer.txt\n");
                  });
    fs::remove_all(tmp_.path() / "git");
    fs::remove_all(tmp_.path() / "seed");
  }
}

}  // namespace
}  // namespace vq::wine
