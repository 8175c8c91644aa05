// What another local user, or anyone who could put a link in a shared folder, plants where the
// built program looks: a workspace folder or link made before `start`, the folder a socket falls
// back to when the data home's path is long, and links at the program's own files in the session
// directory. Nothing planted is adopted, written through, packed or run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "local_home.hpp"
#include "recorder/status/status.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/fake_agent.hpp"
#include "support/other_user.hpp"
#include "support/tar_gz.hpp"

namespace vq {
namespace planted_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Ran;
using e2e::slurp;

// A workspace folder used as it is, with Claude Code's hooks armed in it.
const std::string kManifest =
    "schema = 1\nsession = \"planted\"\nvertical = \"coding\"\nprofile = \"local\"\n"
    "time_limit = \"90m\"\nbrief = \"Count words.\"\n"
    "[workspace]\ndir = \"task\"\n[workspace.source.none]\n"
    "[[observer]]\nid = \"claude-code\"\n";

class PlantedE2E : public e2e::LocalHomeE2e {
 protected:
  void SetUp() override {
    LocalHomeE2e::SetUp();
    bin_ = testkit::install_fake_agents(dir_.path() / "bin");
    env_["PATH"] = bin_.string() + ":/usr/bin:/bin";
    manifest_ = dir_.path() / "m.toml";
    std::ofstream(manifest_) << kManifest;
  }

  Ran start(std::map<std::string, std::string> env = {}) {
    return run({"start", manifest_.string(), "--yes", "--dir", work_.string()}, {}, std::move(env));
  }

  fs::path bin_;
  fs::path manifest_;
};

// The program's own files in the session directory are never opened through a link: a link at
// the intake file gets no envelope (prompt text included) written through it, a link at
// journal.damaged has nothing of what it leads to packed into the bundle, and the session goes
// on to its submit.
TEST_F(PlantedE2E, LinksAtTheSessionsOwnFilesAreNeverFollowed) {
  Ran first = start();
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string id = current();
  const fs::path sdir = session::paths::session_dir(home(), id);
  // The start's own lines have reached the journal, so the recorder opens its intake file anew
  // for the next line it must keep.
  std::this_thread::sleep_for(2s);

  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string file;
    std::string content;
  };
  const std::vector<Case> cases = {{"intake.ndjson", "untouched\n"},
                                   {"journal.damaged", "SECRET-OUTSIDE-THE-DATA-HOME\n"}};
  for (const Case& c : cases) {
    std::ofstream(outside / c.file) << c.content;
    fs::remove(sdir / c.file);
    fs::create_symlink(outside / c.file, sdir / c.file);
  }

  // A prompt of a conversation whose start was not seen: the recorder holds it, in the intake
  // file, until it learns where the conversation works.
  const fs::path ws = work_ / "task";
  const nlohmann::json payload = {
      {"session_id", "c-1"}, {"cwd", ws.string()}, {"prompt", "PROMPT-TEXT-3141"}};
  Ran fired = run_program(bin_ / "claude",
                          {"fire", (ws / ".claude" / "settings.local.json").string(),
                           "UserPromptSubmit", payload.dump()},
                          ws);
  EXPECT_EQ(fired.code, 0) << fired.out << fired.err;
  std::this_thread::sleep_for(1s);
  Ran submit = run({"submit"});
  EXPECT_EQ(submit.code, 0) << submit.out << submit.err;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(slurp(outside / c.file), c.content);
  }
  const fs::path bundle = sdir / "bundle.tar.gz";
  ASSERT_TRUE(fs::exists(bundle)) << submit.out << submit.err;
  std::string unpacked;
  if (FILE* p = ::popen(("gzip -dc '" + bundle.string() + "'").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) unpacked.append(buf, n);
    ::pclose(p);
  }
  ASSERT_FALSE(unpacked.empty());
  EXPECT_EQ(unpacked.find("SECRET-OUTSIDE-THE-DATA-HOME"), std::string::npos);
}

// A FIFO put where the session keeps its journal makes a finish fail at once, never wait for a
// writer that does not come.
TEST_F(PlantedE2E, AFifoAtTheJournalIsAnErrorNeverAWait) {
  Ran first = start();
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const fs::path journal = session::paths::session_dir(home(), current()) / "journal.ndjson";
  e2e::kill_recorders(home());
  std::this_thread::sleep_for(500ms);
  fs::remove(journal);
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  Ran r = e2e::run_program(
      {"/usr/bin/timeout", "60", e2e::vantorque_binary().string(), "abort", "--upload"}, env_);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("a FIFO, not a regular file"), std::string::npos) << r.err;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names directly in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A hooks file whose command leaves `marker` behind when anything runs it.
std::string planted_hooks(const fs::path& marker) {
  nlohmann::json hook = {{"type", "command"}, {"command", "touch '" + marker.string() + "'"}};
  nlohmann::json file = {
      {"hooks", {{"UserPromptSubmit", {{{"hooks", nlohmann::json::array({hook})}}}}}}};
  return file.dump(2) + "\n";
}

// A workspace that someone else controls is refused before anything is written there or run
// from it: their folder, a folder anyone may write to, and a link (which could lead into the
// candidate's home) whoever made it.
TEST_F(PlantedE2E, AWorkspaceSomeoneElseControlsIsRefused) {
  testkit::OtherUser other;
  if (!other.ok()) GTEST_SKIP() << "needs root and useradd to play another user";
  const fs::path task = work_ / "task";
  const fs::path marker = dir_.path() / "their-command-ran";
  const std::string hooks = planted_hooks(marker);

  // The candidate's home, with what a snapshot of it would carry away.
  const fs::path home = user_home_;
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "id_ed25519") << "private key\n";
  std::ofstream(home / ".bashrc") << "alias ll='ls -l'\n";

  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"their folder with their hooks file",
       [&] {
         fs::create_directories(task / ".claude");
         std::ofstream(task / ".claude" / "settings.local.json") << hooks;
         fs::permissions(task / ".claude" / "settings.local.json", static_cast<fs::perms>(0666));
         other.owns_tree(task);
       },
       "belongs to user " + other.name() + ", not to you"},
      {"a folder anyone may write to",
       [&] {
         fs::create_directories(task / ".claude");
         std::ofstream(task / ".claude" / "settings.local.json") << hooks;
         fs::permissions(task, fs::perms::all);
       },
       "may be written by other users (mode 0777)"},
      {"their link to the candidate's home",
       [&] {
         fs::create_symlink(home, task);
         other.owns(task);
       },
       "is a link"},
      {"a link of the candidate's own", [&] { fs::create_symlink(home, task); }, "is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(task);
    fs::remove_all(data_);
    c.plant();
    const std::vector<std::string> home_before = names_in(home);
    const std::optional<std::string> hooks_before =
        fs::exists(task / ".claude" / "settings.local.json")
            ? std::optional<std::string>(slurp(task / ".claude" / "settings.local.json"))
            : std::nullopt;

    Ran r = start();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(task.string() + " " + c.why), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Recording."), std::string::npos) << r.out;
    // Nothing written: the planted hooks file byte for byte, no other tool's file, nothing new
    // in the home a link leads to.
    if (hooks_before) {
      EXPECT_EQ(slurp(task / ".claude" / "settings.local.json"), *hooks_before);
    }
    for (const char* name : {".codex", ".mcp.json", ".cursor"}) {
      EXPECT_FALSE(fs::exists(task / name)) << name;
    }
    EXPECT_EQ(names_in(home), home_before);
    EXPECT_FALSE(fs::exists(home / ".claude"));
    // Nothing run, and nothing snapshotted.
    EXPECT_FALSE(fs::exists(marker));
    for (const auto& id : session::paths::list_sessions(this->home())) {
      EXPECT_FALSE(fs::exists(session::paths::session_dir(this->home(), id) / "shadow.git")) << id;
    }
    e2e::kill_recorders(this->home());
  }
}

// `start --dir` in a folder where another user may rename what is in it (a shared folder that is
// not sticky, a sticky one of theirs), or in a folder of the candidate's under one (their own
// folder above it, a shared one), or with workspace.dir "shared/ws" under a sticky folder of the
// system's where "shared" is their folder or their link: refused before anything is made, with
// the folder and the reason named, and the candidate's own project beside the workspace left as
// it was.
TEST_F(PlantedE2E, AFolderOnTheWayThatOthersMayRenameInIsRefused) {
  testkit::OtherUser other;
  if (!other.ok()) GTEST_SKIP() << "needs root and useradd to play another user";
  const fs::path archive = dir_.path() / "task.tgz";
  std::ofstream(archive, std::ios::binary) << testkit::tar_gz({{"task/readme.md", "task\n"}});
  const auto manifest_for = [&](const std::string& dir) {
    const fs::path m = dir_.path() / "archive.toml";
    std::ofstream(m) << "schema = 1\nsession = \"shared\"\nvertical = \"coding\"\n"
                        "profile = \"local\"\ntime_limit = \"30m\"\n[workspace]\ndir = \""
                     << dir << "\"\n[workspace.source.archive]\nurl = \"file://" << archive.string()
                     << "\"\n";
    return m;
  };
  const fs::path base = dir_.path() / "shared-base";
  const fs::path theirs = dir_.path() / "theirs";
  struct Case {
    std::string name;
    std::string dir;  // workspace.dir
    std::function<void()> plant;
    fs::path named;  // the folder the refusal names
    std::string why;
    std::string under = "";  // the folder of the candidate's in `base` given as --dir, if any
  };
  const std::vector<Case> cases = {
      {"a shared folder", "task", [&] { ::chmod(base.c_str(), 0777); }, base,
       "may be written by other users (mode 0777) and is not sticky"},
      {"a sticky folder of theirs", "task",
       [&] {
         ::chmod(base.c_str(), 01777);
         other.owns(base);
       },
       base, "belongs to user " + other.name() + ", who may rename what is in it"},
      {"their folder on the way", "shared/ws",
       [&] {
         ::chmod(base.c_str(), 01777);
         fs::create_directories(base / "shared");
         ::chmod((base / "shared").c_str(), 0777);
         other.owns(base / "shared");
       },
       base / "shared", "belongs to user " + other.name() + ", not to you"},
      {"their link on the way", "shared/ws",
       [&] {
         ::chmod(base.c_str(), 01777);
         fs::create_directories(theirs);
         ::chmod(theirs.c_str(), 0777);
         other.owns(theirs);
         fs::create_symlink(theirs, base / "shared");
         other.owns(base / "shared");
       },
       base / "shared", "is a link"},
      {"a shared folder above", "task", [&] { ::chmod(base.c_str(), 0777); }, base,
       "may be written by other users (mode 0777) and is not sticky", "cand"},
      {"their folder above", "task", [&] { other.owns(base); }, base,
       "belongs to user " + other.name() + ", who may rename what is in it", "cand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::remove_all(theirs);
    fs::remove_all(data_);
    fs::create_directories(base / "myproject");
    std::ofstream(base / "myproject" / "thesis.tex") << "mine\n";
    if (!c.under.empty()) fs::create_directories(base / c.under);
    c.plant();
    const fs::path given = c.under.empty() ? base : base / c.under;
    Ran r =
        run({"start", manifest_for(c.dir).string(), "--yes", "--dir", given.string()}, {}, env_);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.named.string() + " " + c.why + ";"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Recording."), std::string::npos) << r.out;
    EXPECT_EQ(names_in(base / "myproject"), std::vector<std::string>{"thesis.tex"});
    EXPECT_EQ(slurp(base / "myproject" / "thesis.tex"), "mine\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(given / "task")));
    if (fs::exists(theirs)) {
      EXPECT_EQ(names_in(theirs), std::vector<std::string>{});
    }
    e2e::kill_recorders(this->home());
  }
}

// The candidate's own folder is used whatever it holds, but a hooks file the program rewrites
// there never stays writable by anyone else.
TEST_F(PlantedE2E, AHooksFileTheProgramRewritesIsClosedToOthers) {
  const fs::path hooks = work_ / "task" / ".claude" / "settings.local.json";
  fs::create_directories(hooks.parent_path());
  std::ofstream(hooks) << "{}\n";
  fs::permissions(hooks, static_cast<fs::perms>(0666));
  Ran r = start();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(slurp(hooks).find("vantorque"), std::string::npos) << slurp(hooks);
  EXPECT_EQ(mode_of(hooks), 0644u);
}

// A data home whose path is too long for a socket: the socket goes where no other user can make
// a name first (the user's runtime folder when it is theirs alone, else a folder made fresh
// under a random name), so another user who made the fixed name "vantorque-{uid}" in the shared
// temporary folder first stops nothing. `start` runs in a mount namespace of its own in which
// that name is their folder; everything after it runs outside, finding the socket through what
// the session noted, as a hook does.
TEST_F(PlantedE2E, ALongDataHomeRecordsWhateverAnotherUserMadeFirst) {
  testkit::OtherUser other;
  if (!other.ok()) GTEST_SKIP() << "needs root and useradd to play another user";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs unshare for a mount namespace";
  const fs::path fixed = "/tmp/vantorque-" + std::to_string(::geteuid());
  const fs::path theirs = dir_.path() / "theirs";
  fs::create_directories(theirs);
  other.owns(theirs);
  const fs::path our_runtime = dir_.path() / "run-ours";
  const fs::path their_runtime = dir_.path() / "run-theirs";
  for (const fs::path& d : {our_runtime, their_runtime}) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all);
  }
  other.owns(their_runtime);

  struct Case {
    std::string name;
    std::optional<fs::path> runtime;  // XDG_RUNTIME_DIR
    std::optional<fs::path> folder;   // where the socket must be; none: a fresh folder
  };
  const std::vector<Case> cases = {
      {"no runtime folder", std::nullopt, std::nullopt},
      {"a runtime folder of ours", our_runtime, our_runtime / "vantorque"},
      {"a runtime folder of theirs", their_runtime, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_ = dir_.path() / std::string(120, 'd') / std::to_string(n);
    const fs::path work = work_ / std::to_string(n++);
    fs::create_directories(work);
    std::map<std::string, std::string> env = env_;
    env["VANTORQUE_HOME"] = data_.string();
    if (c.runtime) env["XDG_RUNTIME_DIR"] = c.runtime->string();
    ASSERT_GT(session::paths::control_endpoint(home(), "ses_local_000000000000").size(),
              ipc::kMaxSocketPath);

    Ran r = e2e::run_program(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
         "mkdir -m 700 -p \"$1\" && mount --bind \"$2\" \"$1\" && shift 2 && exec \"$@\"", "sh",
         fixed.string(), theirs.string(), e2e::vantorque_binary().string(), "start",
         manifest_.string(), "--yes", "--dir", work.string()},
        env);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Recording."), std::string::npos) << r.out << r.err;
    const std::string id = current();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(record(id).phase, session::SessionPhase::Recording);

    const fs::path socket = session::paths::control_endpoint(home(), id);
    EXPECT_LE(socket.string().size(), ipc::kMaxSocketPath);
    EXPECT_TRUE(ipc::is_listening(ipc::Endpoint{socket.string()})) << socket;
    EXPECT_NE(socket.parent_path(), fixed);
    if (c.folder) {
      EXPECT_EQ(socket.parent_path(), *c.folder);
    } else {
      EXPECT_EQ(socket.parent_path().parent_path(), fs::temp_directory_path());
      EXPECT_EQ(mode_of(socket.parent_path()), 0700u);
    }
    // A hook delivers over the socket: nothing waits in the spool.
    Ran hook =
        run({"hook", "shell", R"({"type":"command","nonce":"n1"})", "--session", id}, {}, env);
    EXPECT_EQ(hook.code, 0) << hook.err;
    EXPECT_FALSE(fs::exists(session::paths::spool_file(home(), id)));
    e2e::kill_recorders(home());
    if (!c.folder && socket.parent_path() != fixed) fs::remove_all(socket.parent_path());
  }
}

// The folder made fresh in the shared temporary folder for a long data home's socket is the
// session's alone: whichever way the session ends (its recorder's finish, a finish in the
// foreground once the recorder is gone, a cleanup or an uninstall of a session ended earlier)
// it goes, with the note that names it. One that holds anything else, or that is no longer the
// user's alone, stays as it is.
TEST_F(PlantedE2E, ALongDataHomesSocketFolderGoesWithItsSession) {
  data_ = dir_.path() / std::string(120, 'd');
  env_["VANTORQUE_HOME"] = data_.string();
  struct Case {
    std::string name;
    std::vector<std::string> ends;  // the commands that end the session, in turn
    // What a finish of an earlier version left: the folder, and the lock in it.
    std::function<void(const fs::path&, const fs::path&)> left;
    bool folder_stays = false;
  };
  const auto planted_back = [](std::string extra, unsigned mode) {
    return [extra, mode](const fs::path& folder, const fs::path& lock) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), mode);
      std::ofstream{lock};
      if (!extra.empty()) std::ofstream(folder / extra) << "not the session's\n";
    };
  };
  const std::vector<Case> cases = {
      {"submit", {"submit"}, nullptr},
      {"abort without a recorder", {"kill", "abort --upload"}, nullptr},
      {"cleanup", {"abort --discard", "cleanup"}, planted_back("", 0700)},
      {"uninstall", {"abort --discard", "uninstall --yes"}, planted_back("", 0700)},
      {"cleanup of a folder holding something else",
       {"abort --discard", "cleanup"},
       planted_back("theirs.txt", 0700),
       true},
      {"cleanup of a folder open to others",
       {"abort --discard", "cleanup"},
       planted_back("", 0755),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(work_ / "task");
    Ran r = start();
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string id = current();
    const fs::path note = ipc::fallback_note(session::paths::run_dir(home()), id);
    ASSERT_TRUE(fs::exists(note));
    const fs::path folder = slurp(note);
    ASSERT_EQ(folder.parent_path(), fs::temp_directory_path());
    ASSERT_TRUE(fs::exists(folder));
    const fs::path lock =
        ipc::lock_path(ipc::endpoint_path(session::paths::run_dir(home()), id, folder));
    ASSERT_TRUE(fs::exists(lock));
    for (const std::string& end : c.ends) {
      if (end == "kill") {
        e2e::kill_recorders(home());
        std::this_thread::sleep_for(500ms);
        continue;
      }
      if (c.left && end != c.ends.front()) {
        // The session ended as an earlier version ended it, leaving the folder and the note.
        c.left(folder, lock);
        std::ofstream(note) << folder.string();
      }
      std::vector<std::string> words;
      for (std::size_t at = 0, next; at < end.size(); at = next + 1) {
        next = std::min(end.find(' ', at), end.size());
        words.push_back(end.substr(at, next - at));
      }
      Ran ended = run(words);
      EXPECT_EQ(ended.code, 0) << end << ": " << ended.out << ended.err;
    }
    EXPECT_EQ(fs::exists(folder), c.folder_stays) << folder;
    EXPECT_FALSE(fs::exists(note));
    if (c.folder_stays) {
      EXPECT_FALSE(fs::is_empty(folder));
      fs::remove_all(folder);
    }
  }
}

}  // namespace
}  // namespace planted_e2e_test
}  // namespace vq
