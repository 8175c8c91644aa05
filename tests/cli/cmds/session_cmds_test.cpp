// The session commands run through the built executable against session folders the tests lay
// out by hand: what each prints and exits with, what it changes, and how it reads files another
// process may be writing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/cmds/shell.hpp"
#include "cli/support.hpp"
#include "ipc/transport.hpp"
#include "platform/shell_quote.hpp"
#include "schema/journal_record.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/spawn.hpp"

namespace vq::cli::testing {
namespace {

using namespace std::chrono_literals;
using session::SessionPhase;

class SessionCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user_);
    env_ = {{"HOME", user_.string()}, {"VANTORQUE_HOME", data_.string()}, {"NO_COLOR", "1"}};
  }

  session::DataHome home() const { return session::DataHome::with_root(data_); }
  fs::path dir(const std::string& id) const { return session::paths::session_dir(home(), id); }

  // A session record in `phase`, written where the commands look for it.
  session::SessionRecord make_session(const std::string& id, SessionPhase phase,
                                      bool make_current = true) {
    session::SessionRecord r =
        session::SessionRecord::create(id, schema::Manifest{}, binary_path());
    r.phase = phase;
    r.workspace = tmp_.path() / "work";
    fs::create_directories(*r.workspace);
    save(r);
    if (make_current) {
      EXPECT_TRUE(session::paths::set_current(home(), id).ok());
    }
    return r;
  }
  void save(const session::SessionRecord& r) {
    fs::create_directories(dir(r.session));
    auto saved = r.save(session::paths::state_file(home(), r.session));
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  }
  session::SessionRecord load(const std::string& id) {
    auto r = session::SessionRecord::load(session::paths::state_file(home(), id));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : session::SessionRecord{};
  }

  // The journal line of a "system" envelope that gives one event of `kind` with `data`.
  std::string record_line(std::uint64_t seq, const std::string& kind, const nlohmann::json& data) {
    const std::string text = nlohmann::json{{"v", 1},
                                            {"seq", 0},
                                            {"source", "system"},
                                            {"surface", "system"},
                                            {"received_at", "2026-12-17T10:11:12Z"},
                                            {"payload", {{"kind", kind}, {"data", data}}}}
                                 .dump();
    auto envelope = schema::Envelope::from_json_text(text);
    EXPECT_TRUE(envelope.ok());
    return schema::JournalRecord::create(std::string(64, '0'), seq, *envelope).line();
  }
  void append(const std::string& id, const std::string& text) {
    std::ofstream(dir(id) / "journal.ndjson", std::ios::app | std::ios::binary) << text;
  }

  RunResult run(std::vector<std::string> args) { return run_vantorque(args, env_); }

  TempDir tmp_;
  fs::path user_ = tmp_.path() / "user";
  fs::path data_ = tmp_.path() / "data";
  std::map<std::string, std::string> env_;
};

TEST_F(SessionCmds, StatusReadsAHalfWrittenStatusFileAsMissing) {
  make_session("ses_status1", SessionPhase::Recording);
  // The recorder replaced the file while this was caught half-way.
  std::ofstream(dir("ses_status1") / "status.json")
      << "{\n  \"session\": \"ses_status1\",\n  \"pid\": 12";
  std::ofstream(dir("ses_status1") / "install.json")
      << R"({"steps":[{"kind":"restore"},{"kind":"restore"}]})";
  RunResult r = run({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["recorder_running"], false);
  EXPECT_EQ(doc["cleanup_pending_steps"], 2);
  for (const char* key : {"health", "events", "head_seq", "summary", "upload", "scope_pending"})
    EXPECT_TRUE(doc[key].is_null()) << key;
  EXPECT_TRUE(doc["remaining_secs"].is_null());

  RunResult view = run({"status"});
  ASSERT_EQ(view.code, 0);
  EXPECT_EQ(view.out.rfind("Session ses_status1  recorder not running\n", 0), 0u) << view.out;
  EXPECT_EQ(view.out.find("Captured"), std::string::npos);
  EXPECT_NE(view.out.find("2 installed changes are still in place"), std::string::npos);

  std::ofstream(dir("ses_status1") / "install.json") << "not json";
  EXPECT_EQ(nlohmann::json::parse(run({"status", "--json"}).out)["cleanup_pending_steps"], 0);

  RunResult missing = run({"status", "--session", "ses_elsewhere"});
  EXPECT_EQ(missing.code, 4);
  EXPECT_EQ(missing.err, "x no session ses_elsewhere on this machine\n");
}

TEST_F(SessionCmds, InspectListsCompleteLinesWithControlsReplaced) {
  make_session("ses_inspect1", SessionPhase::Cleaned);
  RunResult none = run({"inspect"});
  EXPECT_EQ(none.code, 4);
  EXPECT_EQ(none.err, "x nothing recorded on this machine yet for ses_inspect1\n");

  append("ses_inspect1", "");
  RunResult empty = run({"inspect"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");

  const std::string third = record_line(3, "shell.command", {{"command", "late"}});
  append("ses_inspect1", record_line(1, "shell.command", {{"command", "ls \x1b[2J\x07 -la"}}) +
                             record_line(2, "shell.exit", {{"code", 0}}) +
                             third.substr(0, third.size() / 2));
  RunResult r = run({"inspect"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The half-written third line is not read yet.
  EXPECT_EQ(r.out,
            "    1  10:11:12  system      shell.command        ls \xEF\xBF\xBD[2J\xEF\xBF\xBD -la\n"
            "    2  10:11:12  system      shell.exit           exit 0\n");
  RunResult as_json = run({"inspect", "--json"});
  ASSERT_EQ(as_json.code, 0);
  std::size_t lines = 0;
  for (std::string_view rest = as_json.out; !rest.empty(); ++lines) {
    const std::size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    const nlohmann::json event = nlohmann::json::parse(rest.substr(0, nl));
    EXPECT_EQ(event["seq"], lines + 1);
    rest.remove_prefix(nl + 1);
  }
  EXPECT_EQ(lines, 2u);
  // The escape reaches the JSON reader as an escape, not as a raw control byte.
  EXPECT_NE(as_json.out.find("ls \\u001b[2J\\u0007 -la"), std::string::npos) << as_json.out;

  // A damaged line is passed over with a word: what follows it is shown, and the exit code says
  // not everything could be read.
  append("ses_inspect1", third.substr(third.size() / 2) + "{\"seq\":4,\"oops\"\n" +
                             record_line(5, "shell.command", {{"command", "after"}}));
  RunResult bad = run({"inspect"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("    3  10:11:12  system      shell.command        late\n"),
            std::string::npos)
      << bad.out;
  EXPECT_NE(bad.out.find("    4  10:11:12  system      shell.command        after\n"),
            std::string::npos)
      << bad.out;
  EXPECT_NE(bad.err.find("journal line 4 is not a valid record"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("1 journal line(s) could not be read"), std::string::npos) << bad.err;
}

TEST_F(SessionCmds, InspectShowsEveryEventOfALongJournal) {
  make_session("ses_inspect2", SessionPhase::Cleaned);
  std::string journal;
  for (std::uint64_t seq = 1; seq <= 2500; ++seq) {
    journal += record_line(seq, "shell.command", {{"command", "c" + std::to_string(seq)}});
  }
  append("ses_inspect2", journal);
  RunResult r = run({"inspect"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2500);
  EXPECT_TRUE(r.out.ends_with(" 2500  10:11:12  system      shell.command        c2500\n"))
      << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
  RunResult as_json = run({"inspect", "--json"});
  ASSERT_EQ(as_json.code, 0);
  EXPECT_EQ(std::count(as_json.out.begin(), as_json.out.end(), '\n'), 2500);
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST_F(SessionCmds, InspectFollowShowsWhatArrivesUntilTheSessionEnds) {
  session::SessionRecord r = make_session("ses_follow1", SessionPhase::Recording);
  append("ses_follow1", record_line(1, "shell.command", {{"command", "first"}}));
  const fs::path out = tmp_.path() / "follow.out";
  std::map<std::string, std::string> env = env_;
  if (!env.count("PATH")) env["PATH"] = "/usr/bin:/bin";
  if (!env.count("HOME")) env["HOME"] = user_.string();
  const pid_t pid =
      testkit::spawn({binary_path().string(), "inspect", "--follow"}, testkit::env_entries(env),
                     {.out = out, .err = tmp_.path() / "follow.err"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_for([&] { return slurp(out).find("first") != std::string::npos; }, 20s));
  // Caught mid-write by another process: following goes on as long as nothing says it is over.
  std::ofstream(session::paths::state_file(home(), "ses_follow1"), std::ios::trunc) << "{\"sess";
  append("ses_follow1", record_line(2, "shell.command", {{"command", "second"}}));
  EXPECT_TRUE(wait_for([&] { return slurp(out).find("second") != std::string::npos; }, 20s))
      << slurp(out);
  int status = 0;
  // The record unreadable and no recorder listening: it ends after an empty read.
  EXPECT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(out),
            "    1  10:11:12  system      shell.command        first\n"
            "    2  10:11:12  system      shell.command        second\n");
}

TEST_F(SessionCmds, SubmitAndAbortByPhase) {
  make_session("ses_phase1", SessionPhase::Provisioned);
  RunResult early = run({"submit"});
  EXPECT_EQ(early.code, 4);
  EXPECT_EQ(early.err,
            "x session ses_phase1 never started recording on this machine (provisioned); use "
            "`vantorque abort`\n");

  make_session("ses_phase2", SessionPhase::Recording);
  RunResult undecided = run({"abort"});
  EXPECT_EQ(undecided.code, 2);
  EXPECT_NE(undecided.err.find("say --upload or --discard"), std::string::npos);
  EXPECT_EQ(load("ses_phase2").phase, SessionPhase::Recording);

  session::SessionRecord up = make_session("ses_phase3", SessionPhase::Uploaded);
  EXPECT_EQ(run({"abort"}).err, "x session ses_phase3 has already ended (uploaded)\n");
  RunResult again = run({"submit", "--yes"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Session ses_phase3 was already submitted. Receipt: \n");
  EXPECT_EQ(load("ses_phase3").phase, SessionPhase::Cleaned);
  EXPECT_EQ(run({"submit"}).err, "x session ses_phase3 has already ended (cleaned)\n");

  // Nothing recorded here yet: the abort needs no recorder and no choice.
  make_session("ses_phase4", SessionPhase::Armed);
  RunResult aborted = run({"abort"});
  EXPECT_EQ(aborted.code, 0) << aborted.err;
  EXPECT_EQ(aborted.out, "Session ses_phase4 aborted before recording started on this machine.\n");
  const session::SessionRecord after = load("ses_phase4");
  EXPECT_EQ(after.phase, SessionPhase::Cleaned);
  EXPECT_EQ(after.end_reason, "aborted");
  EXPECT_FALSE(session::paths::current_session(home()));
}

TEST_F(SessionCmds, CleanupAndTheBrowserPointer) {
  RunResult nothing = run({"cleanup"});
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out, "+ Nothing to clean up.\n");
  EXPECT_EQ(run({"cleanup", "--session", "ses_absent"}).out, "+ Nothing to clean up.\n");

  make_session("ses_clean1", SessionPhase::Aborted);
  const fs::path pointer = user_ / ".vantorque" / "active-browser.json";
  fs::create_directories(pointer.parent_path());
  std::ofstream(pointer) << R"({"session":"ses_clean2"})";
  make_session("ses_clean2", SessionPhase::Recording);
  RunResult r = run({"cleanup"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "+ Nothing to clean up.\n");
  EXPECT_EQ(load("ses_clean1").phase, SessionPhase::Cleaned);
  // Its session still records (or may resume): the pointer stays.
  EXPECT_TRUE(fs::exists(pointer));
  session::SessionRecord ended = load("ses_clean2");
  ended.phase = SessionPhase::Aborted;
  save(ended);
  EXPECT_EQ(run({"cleanup"}).code, 0);
  EXPECT_FALSE(fs::exists(pointer));
}

// The pointer of a session that records for another data home stays while its recorder
// listens on the pointer's socket, and with it the native host's wrapper and manifests; once
// nothing listens, all of them go, and a manifest of another host stays.
TEST_F(SessionCmds, CleanupKeepsALiveSessionOfAnotherDataHomeAndRemovesLeftoversAfterIt) {
  const fs::path socket = tmp_.path() / "other.sock";
  auto recorder = ipc::serve(ipc::Endpoint{socket.string()});
  ASSERT_TRUE(recorder.ok());
  const fs::path pointer = user_ / ".vantorque" / "active-browser.json";
  const fs::path wrapper = user_ / ".vantorque" / "vantorque-native-host";
  const fs::path hosts = user_ / ".config" / "chromium" / "NativeMessagingHosts";
  fs::create_directories(hosts);
  fs::create_directories(pointer.parent_path());
  std::ofstream(pointer)
      << nlohmann::json{{"session", "ses_elsewhere1"}, {"socket", socket.string()}}.dump();
  std::ofstream(wrapper) << "#!/bin/sh\nexec '/opt/vantorque' native-host \"$@\"\n";
  std::ofstream(hosts / "com.vantorque.recorder.json")
      << nlohmann::json{{"name", "com.vantorque.recorder"}, {"path", wrapper.string()}}.dump();
  std::ofstream(hosts / "org.example.other.json") << R"({"name":"org.example.other"})";

  RunResult kept = run({"cleanup"});
  EXPECT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(kept.out, "+ Nothing to clean up.\n");
  for (const fs::path& file : {pointer, wrapper, hosts / "com.vantorque.recorder.json"}) {
    EXPECT_TRUE(fs::exists(file)) << file;
  }

  recorder->stop();
  RunResult removed = run({"cleanup"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed 2 native-messaging host files that no session uses\n");
  EXPECT_FALSE(fs::exists(user_ / ".vantorque"));
  EXPECT_FALSE(fs::exists(hosts / "com.vantorque.recorder.json"));
  EXPECT_TRUE(fs::exists(hosts / "org.example.other.json"));
  EXPECT_EQ(run({"cleanup"}).out, "+ Nothing to clean up.\n");
}

// Spool files that no recorder will drain go, but for those of a delivered session that hold
// lines its bundle does not have: both commands keep them, and say so, again on a second run
// (when uninstall has taken the session's folder).
TEST_F(SessionCmds, CleanupAndUninstallKeepSpoolFilesThatNoBundleHas) {
  const fs::path spool = data_ / "spool";
  const std::string kept =
      "2 spool files in " + spool.string() + " holding lines that no bundle has\n";
  struct Case {
    std::vector<std::string> args;
    std::string said;  // the whole output of cleanup; a line of uninstall's
  };
  const Case cases[] = {
      {{"cleanup"}, "removed 2 spool files of sessions that ended or do not exist\nkept " + kept},
      {{"uninstall", "--yes"}, "\n  Kept " + kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    fs::remove_all(data_);
    make_session("ses_spool1", SessionPhase::Cleaned);
    make_session("ses_spool2", SessionPhase::Recording);
    fs::create_directories(spool);
    // A hook that fired after submit, a drain cut short, lines that arrived after the bundle was
    // written, a session this home never had, and a name that is no session id at all.
    for (const char* name :
         {"ses_spool1.ndjson", "ses_spool1.draining42", "ses_spool1.ndjson.aside-1",
          "ses_unknown1.ndjson", "x.ndjson", "ses_spool2.ndjson", "ses_spool2.draining7"}) {
      std::ofstream(spool / name) << "{}\n";
    }
    const bool cleanup = c.args[0] == "cleanup";
    if (cleanup) {
      // Only the session asked for.
      RunResult one = run({"cleanup", "--session", "ses_unknown1"});
      EXPECT_EQ(one.code, 0) << one.err;
      EXPECT_EQ(one.out, "removed 1 spool file of sessions that ended or do not exist\n");
    }
    RunResult r = run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    if (cleanup) {
      EXPECT_EQ(r.out, c.said);
    } else {
      EXPECT_NE(r.out.find("\n+ Removed vantorque's data from " + data_.string() + ".\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
    // The session that still records keeps what waits for its recorder.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(spool)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"ses_spool1.draining42", "ses_spool1.ndjson.aside-1",
                                              "ses_spool2.draining7", "ses_spool2.ndjson"}));
    RunResult again = run(c.args);
    EXPECT_EQ(again.code, 0) << again.err;
    if (cleanup) {
      EXPECT_EQ(again.out, "kept " + kept);
    } else {
      EXPECT_NE(again.out.find(c.said), std::string::npos) << again.out;
    }
    EXPECT_TRUE(fs::exists(spool / "ses_spool1.draining42"));
  }
}

TEST_F(SessionCmds, CleanupCountsWhatCameOffAndKeepsWhatDidNot) {
  make_session("ses_partial1", SessionPhase::Uploaded);
  const fs::path added = tmp_.path() / "work" / "added.json";
  std::ofstream(added) << "{}";
  // Two steps that undo and one whose observer this program does not know.
  std::ofstream(dir("ses_partial1") / "install.json") << nlohmann::json{
      {"steps",
       {{{"op", "restore_file"}, {"path", added.string()}, {"previous", nullptr}},
        {{"op", "custom"}, {"observer", "no-such"}, {"data", {{"k", 1}}}},
        {{"op", "remove_dir"},
         {"path", (tmp_.path() / "work" / "gone").string()},
         {"recursive", true}}}}}.dump();
  RunResult r = run({"cleanup"});
  EXPECT_EQ(r.code, 1) << r.err;
  ASSERT_EQ(
      r.out.rfind("ses_partial1: removed 2 installed changes\nses_partial1: could not undo: ", 0),
      0u)
      << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  EXPECT_FALSE(fs::exists(added));
  // The failed step stays recorded, and the session is not marked cleaned.
  EXPECT_EQ(load("ses_partial1").phase, SessionPhase::Uploaded);
  EXPECT_NE(slurp(dir("ses_partial1") / "install.json").find("no-such"), std::string::npos);
  RunResult again = run({"cleanup"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out.rfind("ses_partial1: removed 0 installed changes\n", 0), 0u) << again.out;
}

TEST_F(SessionCmds, UninstallKeepsTheUsersOwnFiles) {
  make_session("ses_gone1", SessionPhase::Cleaned);
  RunResult asked = run({"uninstall"});
  EXPECT_EQ(asked.code, 0);
  EXPECT_EQ(asked.out,
            "! Your record stays online, but `vantorque record` stops working here.\n"
            "  To open it later, open your invite link and choose \"Email me a link to my "
            "record\".\n"
            "Nothing removed.\n");
  EXPECT_TRUE(fs::exists(dir("ses_gone1")));

  // A data home pointed at a folder that also holds the user's own files: those stay, and the
  // report says so rather than that the folder went.
  std::ofstream(data_ / "notes.txt") << "mine";
  fs::create_directories(data_ / "projects");
  std::ofstream(data_ / "config.toml") << "";
  // The recorded browser of a session of another data home: its pointer is not ours to drop.
  const fs::path pointer = user_ / ".vantorque" / "active-browser.json";
  fs::create_directories(pointer.parent_path());
  std::ofstream(pointer) << R"({"session":"ses_elsewhere1"})";
  RunResult r = run({"uninstall", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("+ Removed vantorque's data from " + data_.string() +
                       ".\n  Kept the folder and what else it holds: notes.txt, projects.\n"
                       "  To remove the program itself:\n"
                       "    delete " +
                       binary_path().string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(data_ / "sessions"));
  EXPECT_FALSE(fs::exists(data_ / "config.toml"));
  EXPECT_FALSE(fs::exists(data_ / "current"));
  EXPECT_TRUE(fs::exists(data_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(pointer));

  fs::remove_all(data_);
  RunResult again = run({"uninstall", "--yes"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out.rfind("+ Removed " + data_.string() + ".\n", 0), 0u) << again.out;
  EXPECT_TRUE(fs::exists(pointer));

  // A pointer at a session of this data home goes with it.
  make_session("ses_gone2", SessionPhase::Cleaned);
  std::ofstream(pointer) << R"({"session":"ses_gone2"})";
  RunResult mine = run({"uninstall", "--yes"});
  EXPECT_EQ(mine.code, 0) << mine.err;
  EXPECT_FALSE(fs::exists(pointer));
  EXPECT_FALSE(fs::exists(data_));
}

// An offline session's folder stays whole, and so do its spool files; those that hold lines
// its bundle does not have are named, as cleanup names them.
TEST_F(SessionCmds, UninstallNamesTheSpoolFilesOfAnOfflineSessionThatNoBundleHas) {
  make_session("ses_off1", SessionPhase::Cleaned);
  std::ofstream(dir("ses_off1") / "journal.ndjson") << "{}\n";
  const fs::path spool = session::paths::spool_dir(home());
  fs::create_directories(spool);
  for (const char* name : {"ses_off1.ndjson", "ses_off1.draining42", "ses_off1.ndjson.aside-1"})
    std::ofstream(spool / name) << "{}\n";
  RunResult r = run({"uninstall", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  Kept ses_off1, recorded offline: " + dir("ses_off1").string() +
                       "\n  Kept 2 spool files in " + spool.string() +
                       " holding lines that no bundle has\n"),
            std::string::npos)
      << r.out;
  for (const char* name : {"ses_off1.ndjson", "ses_off1.draining42", "ses_off1.ndjson.aside-1"})
    EXPECT_TRUE(fs::exists(spool / name)) << name;
}

// What exists nowhere else stays: the folders and spool files of sessions not uploaded (and of
// one whose record does not read); those of uploaded sessions go with the rest.
TEST_F(SessionCmds, UninstallKeepsWhatWasNeverUploaded) {
  make_session("ses_done1", SessionPhase::Cleaned);
  make_session("ses_live1", SessionPhase::Recording);
  make_session("ses_sent1", SessionPhase::Uploaded);
  fs::create_directories(dir("ses_torn1"));
  std::ofstream(dir("ses_torn1") / "state.json") << "{";
  const fs::path spool = session::paths::spool_dir(home());
  fs::create_directories(spool);
  for (const char* name : {"ses_live1.ndjson", "ses_live1.ndjson.kept-1", "ses_done1.ndjson"})
    std::ofstream(spool / name) << "{}\n";
  RunResult r = run({"uninstall", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("! Sessions ses_live1, ses_torn1 not uploaded: the recording exists only "
                        "here, so their folders stay in " +
                            session::paths::sessions_dir(home()).string() + ".\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("+ Removed vantorque's data from " + data_.string() +
                       ".\n  Kept ses_live1, "
                       "not uploaded: " +
                       dir("ses_live1").string() +
                       "\n  Kept ses_torn1, not "
                       "uploaded: " +
                       dir("ses_torn1").string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(dir("ses_live1") / "state.json"));
  EXPECT_TRUE(fs::exists(dir("ses_torn1") / "state.json"));
  EXPECT_FALSE(fs::exists(dir("ses_done1")));
  EXPECT_FALSE(fs::exists(dir("ses_sent1")));
  EXPECT_TRUE(fs::exists(spool / "ses_live1.ndjson"));
  EXPECT_TRUE(fs::exists(spool / "ses_live1.ndjson.kept-1"));
  EXPECT_FALSE(fs::exists(spool / "ses_done1.ndjson"));
  EXPECT_FALSE(fs::exists(data_ / "current"));
}

TEST_F(SessionCmds, UninstallTakesOnlyItsOwnEntriesFromDevAndBin) {
  make_session("ses_gone3", SessionPhase::Cleaned);
  fs::create_directories(data_ / "dev" / "myproject");
  std::ofstream(data_ / "dev" / "myproject" / "code.py") << "print(1)\n";
  fs::create_directories(data_ / "dev" / "observe-1234abcd");
  std::ofstream(data_ / "dev" / "observe-1234abcd" / "journal.ndjson") << "";
  fs::create_directories(data_ / "bin");
  std::ofstream(data_ / "bin" / "mytool") << "#!/bin/sh\n";
  std::ofstream(data_ / "bin" / "vantorque") << "the program";
  std::ofstream(data_ / "delivery.log") << "delivered\n";
  RunResult r = run({"uninstall", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  Kept the folder and what else it holds: bin/mytool, dev/myproject.\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(data_ / "dev" / "myproject" / "code.py"));
  EXPECT_TRUE(fs::exists(data_ / "bin" / "mytool"));
  EXPECT_FALSE(fs::exists(data_ / "dev" / "observe-1234abcd"));
  EXPECT_FALSE(fs::exists(data_ / "bin" / "vantorque"));
  EXPECT_FALSE(fs::exists(data_ / "delivery.log"));
  EXPECT_FALSE(fs::exists(data_ / "sessions"));

  // Once nothing of the user's is left there, the folders go too.
  fs::remove_all(data_ / "dev" / "myproject");
  fs::remove(data_ / "bin" / "mytool");
  fs::create_directories(data_ / "dev" / "observe-0000ffff");
  std::ofstream(data_ / "bin" / "vantorque.old") << "an earlier copy";
  RunResult again = run({"uninstall", "--yes"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out.rfind("+ Removed " + data_.string() + ".\n", 0), 0u) << again.out;
  EXPECT_FALSE(fs::exists(data_));
}

// A stand-in for a shell: it records how it was started, then exits with 7.
fs::path fake_shell(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n{ pwd; echo \"$VANTORQUE_SESSION|$ZDOTDIR\"; "
                         "for a in \"$@\"; do echo \"[$a]\"; done; } > \"$0.log\"\nexit 7\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST_F(SessionCmds, ShellStartsTheRecordedShellWithItsStartupFiles) {
  // A data home whose path needs quoting in the startup files.
  data_ = tmp_.path() / "it's data";
  env_["VANTORQUE_HOME"] = data_.string();
  session::SessionRecord r = make_session("ses_shell1", SessionPhase::Recording);
  const fs::path bash = fake_shell(tmp_.path() / "bin", "Bash");
  RunResult ran = run({"shell", "--shell", bash.string()});
  EXPECT_EQ(ran.code, 7) << ran.err;
  EXPECT_EQ(ran.out, "Recorded shell for session ses_shell1 in " + r.workspace->string() +
                         ". Type `exit` to leave.\n");
  const fs::path shell_dir = dir("ses_shell1") / "shell";
  const std::string q_user_rc = platform::shell_literal(user_.string() + "/.bashrc");
  EXPECT_EQ(slurp(fs::path(bash.string() + ".log")),
            fs::canonical(*r.workspace).string() + "\nses_shell1|\n[--rcfile]\n[" +
                (shell_dir / "bashrc").string() + "]\n[-i]\n");
  EXPECT_EQ(slurp(shell_dir / "bashrc"),
            "[ -f " + q_user_rc + " ] && source " + q_user_rc + "\nsource " +
                platform::shell_literal((shell_dir / "vantorque.bash").string()) +
                "\nPS1=\"[rec] $PS1\"\n");
  EXPECT_NE(slurp(shell_dir / "bashrc").find("it'\\''s data"), std::string::npos);
  // The script's hook command reaches this data home from any directory.
  const std::string script = slurp(shell_dir / "vantorque.bash");
  EXPECT_NE(script.find("ses_shell1"), std::string::npos);
  EXPECT_NE(script.find("--home " + platform::shell_literal(data_.string())), std::string::npos)
      << script;
  // An existing script is kept; the startup file is written again.
  std::ofstream(shell_dir / "vantorque.bash") << "# kept\n";
  fs::remove(shell_dir / "bashrc");
  EXPECT_EQ(run({"shell", "--shell", bash.string()}).code, 7);
  EXPECT_EQ(slurp(shell_dir / "vantorque.bash"), "# kept\n");
  EXPECT_TRUE(fs::exists(shell_dir / "bashrc"));

  const fs::path zsh = fake_shell(tmp_.path() / "bin", "zsh");
  EXPECT_EQ(run({"shell", "--shell", zsh.string()}).code, 7);
  const fs::path zdotdir = shell_dir / "zdotdir";
  EXPECT_EQ(slurp(fs::path(zsh.string() + ".log")),
            fs::canonical(*r.workspace).string() + "\nses_shell1|" + zdotdir.string() + "\n[-i]\n");
  EXPECT_EQ(slurp(zdotdir / ".zshenv"), cmds::sh_source_if_exists(user_.string(), ".zshenv"));
  EXPECT_EQ(slurp(zdotdir / ".zshrc"),
            "ZDOTDIR=" + platform::shell_literal(user_.string()) + "\n[ -f '" + user_.string() +
                "/.zshrc' ] && source '" + user_.string() + "/.zshrc'\nsource " +
                platform::shell_literal((shell_dir / "vantorque.zsh").string()) +
                "\nPS1=\"[rec] $PS1\"\n");

  // No integration for fish: PowerShell, which this machine does not have.
  RunResult fish = run({"shell", "--shell", "fish"});
  EXPECT_EQ(fish.code, 1);
  EXPECT_NE(fish.err.find("start pwsh"), std::string::npos) << fish.err;

  r.phase = SessionPhase::Cleaned;
  save(r);
  EXPECT_EQ(run({"shell"}).err, "x session ses_shell1 has ended\n");
}

TEST(ShellQuoting, Helpers) {
  EXPECT_EQ(cmds::sh_source_if_exists("/h", ".zshrc"),
            "[ -f '/h/.zshrc' ] && source '/h/.zshrc'\n");
}

TEST_F(SessionCmds, ShellInitAndBrowser) {
  EXPECT_EQ(run({"shell-init"}).err,
            "x usage: vantorque shell-init <bash|zsh|pwsh> [--session ID] [--home DIR]\n");
  EXPECT_EQ(run({"shell-init", "bash"}).err, "x no session to record\n");
  EXPECT_EQ(run({"shell-init", "bash", "--session", "ses_a b"}).code, 4);
  RunResult script = run({"shell-init", "/usr/bin/zsh", "--session", "ses_init1"});
  EXPECT_EQ(script.code, 0) << script.err;
  EXPECT_NE(script.out.find("__VQ_SESSION='ses_init1'"), std::string::npos) << script.out;
  EXPECT_NE(script.out.find("hook shell --home " + platform::shell_literal(data_.string()) +
                            " --session"),
            std::string::npos);

  make_session("ses_browser1", SessionPhase::Recording);
  RunResult browser = run({"browser", "https://example.test/"});
  EXPECT_EQ(browser.code, 1);
  EXPECT_NE(browser.err.find("the recorder for ses_browser1 is not running"), std::string::npos)
      << browser.err;
}

}  // namespace
}  // namespace vq::cli::testing
