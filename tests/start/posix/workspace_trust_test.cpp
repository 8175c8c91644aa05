// Where the workspace is made when another user may rename in the folders on its way: a shared
// folder that is not sticky, a sticky one of theirs, or a folder (or link) of theirs between the
// folder named and the workspace. Each is refused before anything is made, and the candidate's
// own folder beside the workspace is never touched.
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "session/record.hpp"
#include "start/provision.hpp"
#include "support/git_server.hpp"
#include "support/other_user.hpp"
#include "support/tar_gz.hpp"
#include "support/temp_dir.hpp"

namespace vq::start::provision {
namespace workspace_trust_test {

namespace fs = std::filesystem;
using schema::WorkspaceSource;

session::SessionRecord local_session(WorkspaceSource source, std::string dir) {
  schema::Manifest m;
  m.schema = 1;
  m.session = "ses_local_0123456789ab";
  schema::Workspace w;
  w.dir = std::move(dir);
  w.source = std::move(source);
  m.workspace = std::move(w);
  auto record = session::SessionRecord::create(m.session, m, "/bin/vantorque");
  record.offline = true;
  return record;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// The sources: an archive on this machine, and a repository with a branch and a tag.
class WorkspaceSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = dir_.path() / "task.tar.gz";
    std::ofstream(archive_, std::ios::binary) << testkit::tar_gz({{"task/readme.md", "task\n"}});
    seed_ = dir_.path() / "seed";
    fs::create_directories(seed_);
    testkit::git(seed_, {"init", "--quiet", "--initial-branch=main"});
    std::ofstream(seed_ / "readme.md") << "task\n";
    testkit::git(seed_, {"add", "--all"});
    testkit::git(seed_, {"commit", "--quiet", "-m", "first"});
    testkit::git(seed_, {"tag", "v1"});
  }

  struct Source {
    std::string name;
    WorkspaceSource source;
  };
  std::vector<Source> sources() const {
    WorkspaceSource archive, tag, branch;
    archive.value = WorkspaceSource::Archive{"file://" + archive_.string(), std::nullopt};
    // At a tag the branch of that name is tried first, and fails.
    tag.value = WorkspaceSource::Git{seed_.string(), "v1"};
    branch.value = WorkspaceSource::Git{seed_.string(), "main"};
    return {{"an archive", archive}, {"a git tag", tag}, {"a git branch", branch}};
  }

  // The candidate's own project beside where the workspace goes.
  fs::path project_in(const fs::path& base) const {
    const fs::path project = base / "myproject";
    fs::create_directories(project);
    std::ofstream(project / "thesis.tex") << "mine";
    return project;
  }

  testkit::TempDir dir_;
  fs::path archive_;
  fs::path seed_;
};

class WorkspaceTrustTest : public WorkspaceSourcesTest {
 protected:
  void SetUp() override {
    if (!other_.ok()) GTEST_SKIP() << "needs root and useradd to play another user";
    WorkspaceSourcesTest::SetUp();
  }
  testkit::OtherUser other_;
};

// A folder where another user may rename what is in it is refused as the workspace's parent,
// whatever the source; a sticky folder of the system's own is not.
TEST_F(WorkspaceTrustTest, AParentOthersMayRenameInIsRefused) {
  struct Parent {
    std::string name;
    unsigned mode;
    bool theirs;
    std::string why;  // empty: accepted
  };
  const std::vector<Parent> parents = {
      {"a shared folder", 0777, false,
       " may be written by other users (mode 0777) and is not sticky"},
      {"a group folder", 0770, false,
       " may be written by other users (mode 0770) and is not sticky"},
      {"a sticky folder of theirs", 01777, true,
       " belongs to user " + other_.name() + ", who may rename what is in it"},
      {"a sticky folder of the system's", 01777, false, ""},
  };
  int serial = 0;
  for (const Parent& p : parents) {
    for (const Source& s : sources()) {
      SCOPED_TRACE(p.name + ", " + s.name);
      const fs::path base = dir_.path() / ("p" + std::to_string(serial++));
      const fs::path project = project_in(base);
      ::chmod(base.c_str(), p.mode);
      if (p.theirs) other_.owns(base);
      auto made = prepare_workspace(local_session(s.source, "task"), base / "task", std::nullopt);
      if (p.why.empty()) {
        ASSERT_TRUE(made.ok()) << made.error().to_string();
        EXPECT_TRUE(fs::exists(base / "task" / "readme.md"));
      } else {
        ASSERT_FALSE(made.ok());
        EXPECT_TRUE(made.error().to_string().starts_with(base.string() + p.why + ";"))
            << made.error().to_string();
        EXPECT_FALSE(fs::exists(fs::symlink_status(base / "task")));
      }
      EXPECT_EQ(listing(project), std::vector<std::string>{"thesis.tex"});
    }
  }
}

// workspace.dir "shared/ws" under a sticky folder of the system's: another user's folder (or
// their link to one) at "shared" is refused before anything is made in it; a "shared" the start
// makes itself is the candidate's, closed to others.
TEST_F(WorkspaceTrustTest, EveryFolderOnTheWayIsHeldToTheWorkspacesRule) {
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  ::chmod(tmp.c_str(), 01777);
  const fs::path theirs = dir_.path() / "theirs";
  struct Case {
    std::string name;
    unsigned mode;  // of their folder
    bool link;      // "shared" is their link to it
    std::string why;
  };
  const std::vector<Case> cases = {
      {"their open folder", 0777, false, " belongs to user " + other_.name() + ", not to you"},
      {"their folder", 0755, false, " belongs to user " + other_.name() + ", not to you"},
      {"their link to their open folder", 0777, true, " is a link"},
  };
  const WorkspaceSource source = sources().front().source;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "shared");
    fs::remove_all(theirs);
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), c.mode);
    other_.owns(theirs);
    if (c.link) {
      fs::create_symlink(theirs, tmp / "shared");
      other_.owns(tmp / "shared");
    } else {
      fs::rename(theirs, tmp / "shared");
    }
    auto made = prepare_workspace(local_session(source, "shared/ws"), tmp / "shared" / "ws",
                                  std::nullopt, tmp);
    ASSERT_FALSE(made.ok());
    EXPECT_TRUE(made.error().to_string().starts_with((tmp / "shared").string() + c.why + ";"))
        << made.error().to_string();
    EXPECT_EQ(listing(c.link ? theirs : tmp / "shared"), std::vector<std::string>{});
  }

  fs::remove_all(tmp / "shared");
  auto made = prepare_workspace(local_session(source, "shared/ws"), tmp / "shared" / "ws",
                                std::nullopt, tmp);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  struct stat st {};
  ASSERT_EQ(::lstat((tmp / "shared").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 022, 0u);
}

// Every folder above the one named is held to the same rule as it: a --dir of the candidate's
// own (0755) under a folder where another user may rename what is in it (one others may write
// to that is not sticky, or any folder of theirs) is refused, naming that folder, however far
// up it is; under a sticky folder of the system's it is used.
TEST_F(WorkspaceTrustTest, AFolderAboveTheOneNamedThatOthersMayRenameInIsRefused) {
  struct Above {
    std::string name;
    unsigned mode;
    bool theirs;
    std::string between;  // folders of the candidate's between it and the one named
    std::string why;      // empty: accepted
  };
  const std::string theirs_why =
      " belongs to user " + other_.name() + ", who may rename what is in it";
  const std::vector<Above> cases = {
      {"a shared folder", 0777, false, "",
       " may be written by other users (mode 0777) and is not sticky"},
      {"a group folder, two up", 0775, false, "mine",
       " may be written by other users (mode 0775) and is not sticky"},
      {"a sticky folder of theirs", 01777, true, "", theirs_why},
      {"a folder of theirs", 0755, true, "", theirs_why},
      {"a sticky folder of the system's", 01777, false, "mine", ""},
  };
  int serial = 0;
  for (const Above& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path above = dir_.path() / ("above" + std::to_string(serial++));
    const fs::path named = above / c.between / "cand";
    fs::create_directories(named);
    const fs::path project = project_in(named);
    ::chmod(above.c_str(), c.mode);
    if (c.theirs) other_.owns(above);
    auto made = prepare_workspace(local_session(sources().front().source, "task"), named / "task",
                                  std::nullopt, named);
    if (c.why.empty()) {
      ASSERT_TRUE(made.ok()) << made.error().to_string();
      EXPECT_TRUE(fs::exists(named / "task" / "readme.md"));
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_TRUE(made.error().to_string().starts_with(above.string() + c.why + ";"))
          << made.error().to_string();
      EXPECT_FALSE(fs::exists(fs::symlink_status(named / "task")));
    }
    EXPECT_EQ(listing(project), std::vector<std::string>{"thesis.tex"});
  }
}

// An archive's folder that the candidate may enter but not list (mode 0311) hid what is in it,
// and everything listed after it, from the unpack's checks (root reads any folder, so this runs
// as another user): a repository there, or the workspace itself as one, ran its fsmonitor on the
// candidate's git status, and a chain of links out of the workspace stayed. Every folder
// unpacked can be listed by the candidate.
TEST_F(WorkspaceTrustTest, AFolderTheCandidateCannotListHidesNothingFromTheUnpack) {
  const std::string config =
      "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = .\n"
      "\tfsmonitor = touch fsmonitor-ran\n";
  const auto repository = [&](const std::string& at, unsigned mode) {
    return std::vector<std::string>{testkit::tar_entry(at, "", '5', "", mode),
                                    testkit::tar_entry(at + "/HEAD", "ref: refs/heads/main\n"),
                                    testkit::tar_entry(at + "/objects", "", '5', "", 0755),
                                    testkit::tar_entry(at + "/refs", "", '5', "", 0755),
                                    testkit::tar_entry(at + "/config", config)};
  };
  struct Case {
    std::string name;
    std::vector<std::string> entries;
  };
  std::vector<Case> cases = {{"the workspace itself", repository("task", 0311)},
                             {"a repository in it",
                              {testkit::tar_entry("task/locked", "", '5', "", 0311),
                               testkit::tar_entry("task/locked/d", "", '2', "."),
                               testkit::tar_entry("task/locked/up", "", '2', "d/../..")}}};
  for (const std::string& entry : repository("task/locked/repo", 0755))
    cases.back().entries.push_back(entry);
  const passwd* user = ::getpwnam(other_.name().c_str());
  ASSERT_NE(user, nullptr);
  ::chmod(dir_.path().c_str(), 0755);
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir_.path() / ("u" + std::to_string(serial++));
    fs::create_directories(base);
    other_.owns(base);
    const std::string archive = testkit::tar_gz_of(c.entries);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0) ::_exit(90);
      ::_exit(unpack_archive("https://h/a.tar.gz", archive, base / "ws").ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::string> names = listing(base / "ws");
    for (const std::string& name : names) {
      EXPECT_EQ(name.find("HEAD"), std::string::npos) << name;
      EXPECT_NE(name, "locked/up");
    }
  }
}

// The candidate's own --dir P/cand is swapped with their other folder P/victim (which holds
// task/thesis.tex) once the workspace's folder appears in it, at once and later and later, at
// every source. P is a folder the rule admits (a sticky one of the system's), where nobody else
// may rename the candidate's folders; the swap is the candidate's own, and it shows that the
// start acts on the folders it holds open: nothing of the victim is removed, emptied or checked
// out into, and a start that fails leaves nothing of what it made, wherever that went. (Git
// writes its repository by the path it was made at, so a swap during the fetch can leave git's
// records of it in the victim's folder, beside what the victim holds.)
TEST_F(WorkspaceSourcesTest, AFolderSwappedAboveTheWorkspaceAsItAppearsIsNeverTouched) {
  // The user's own git configuration, where the library would look for it, is never written.
  const fs::path user = dir_.path() / "user";
  fs::create_directories(user);
  git_libgit2_init();
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, user.c_str()), 0);
  int serial = 0;
  for (const Source& s : sources()) {
    int swaps = 0;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(s.name + ", round " + std::to_string(round));
      const fs::path p = dir_.path() / ("p" + std::to_string(serial++));
      fs::create_directories(p / "cand");
      fs::create_directories(p / "victim" / "task");
      std::ofstream(p / "victim" / "task" / "thesis.tex") << "mine";
      ::chmod(p.c_str(), 01777);
      std::atomic<bool> stop{false};
      std::atomic<bool> swapped{false};
      std::thread neighbour([&] {
        struct stat st {};
        while (!stop) {
          if (::lstat((p / "cand" / "task").c_str(), &st) != 0) continue;
          // At once, then later and later: the swap lands at each step of the start.
          std::this_thread::sleep_for(std::chrono::microseconds(20 * round * round));
          swapped = ::renameat2(AT_FDCWD, (p / "cand").c_str(), AT_FDCWD, (p / "victim").c_str(),
                                RENAME_EXCHANGE) == 0;
          return;
        }
      });
      auto made = prepare_workspace(local_session(s.source, "task"), p / "cand" / "task",
                                    std::nullopt, p / "cand");
      stop = true;
      neighbour.join();
      const fs::path victim = swapped ? p / "cand" : p / "victim";
      const fs::path own = swapped ? p / "victim" : p / "cand";
      std::vector<std::string> theirs;
      for (const std::string& name : listing(victim))
        if (!name.starts_with("task/.git")) theirs.push_back(name);
      EXPECT_EQ(theirs, (std::vector<std::string>{"task", "task/thesis.tex"}));
      EXPECT_EQ(read(victim / "task" / "thesis.tex"), "mine");
      if (made.ok()) {
        EXPECT_TRUE(fs::exists(own / "task" / "readme.md"));
      } else {
        EXPECT_EQ(listing(own), std::vector<std::string>{}) << made.error().to_string();
      }
      swaps += swapped ? 1 : 0;
    }
    EXPECT_GT(swaps, 0) << s.name;
  }
  EXPECT_FALSE(fs::exists(user / ".gitconfig"));
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, nullptr);
  git_libgit2_shutdown();
}

}  // namespace workspace_trust_test
}  // namespace vq::start::provision
