// A workspace deeper than this process may hold folders open at once: the walk that judges it
// holds one at a time, so a fork's repositories and its links that lead out are caught at every
// depth, however low the limit of open files. A walk that held a folder per level ended short
// there without a word, and kept what lay past it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/record.hpp"
#include "start/provision.hpp"
#include "support/git_server.hpp"
#include "support/temp_dir.hpp"

namespace vq::start::provision {
namespace deep_tree_test {
namespace {

namespace fs = std::filesystem;

// A git fast-import stream of one commit on main: files (with their contents) and links (with
// their targets), written at once however deep their names; a work tree of them would take far
// longer to make and to add.
class Commit {
 public:
  void file(const fs::path& name, const std::string& content) { add("100644", name, content); }
  void link(const fs::path& name, const std::string& target) { add("120000", name, target); }
  // Makes the bare repository `repo` holding the commit.
  void write_to(const fs::path& repo, const fs::path& scratch) const {
    const fs::path stream = scratch / "commit.stream";
    std::ofstream(stream, std::ios::binary)
        << "commit refs/heads/main\ncommitter t <t@example.com> 0 +0000\ndata 4\ndeep\n"
        << body_ << "\n";
    testkit::git(scratch, {"init", "--quiet", "--bare", repo.string()});
    testkit::git(repo,
                 {"-c", "alias.imp=!git fast-import --quiet < '" + stream.string() + "'", "imp"});
  }

 private:
  void add(const char* mode, const fs::path& name, const std::string& data) {
    body_ += std::string("M ") + mode + " inline " + name.generic_string() + "\ndata " +
             std::to_string(data.size()) + "\n" + data + "\n";
  }
  std::string body_;
};

// The soft limit of open files set low while it lives, as a login may have it.
class LowFileLimit {
 public:
  explicit LowFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LowFileLimit(const LowFileLimit&) = delete;
  LowFileLimit& operator=(const LowFileLimit&) = delete;

 private:
  rlimit saved_{};
};

session::SessionRecord clone_of(const fs::path& seed) {
  schema::Manifest m;
  m.schema = 1;
  m.session = "ses_local_0123456789ab";
  schema::Workspace w;
  w.dir = "task";
  w.source.value = schema::WorkspaceSource::Git{seed.string(), std::string("main")};
  m.workspace = w;
  auto record = session::SessionRecord::create(m.session, m, "/bin/vantorque");
  record.offline = true;
  return record;
}

// 20 chains of 1,100 nested folders, 10 folders git takes as repositories (half at the top, half
// at the bottom of a chain) and links that lead out of the workspace (".claude" to the folder
// the start runs in, "up" to it, and one at the bottom of a chain to the test's folder).
TEST(DeepTree, AForkDeeperThanTheOpenFileLimitKeepsNoRepositoryAndNoLinkThatLeadsOut) {
  testkit::TempDir dir;
  const fs::path seed = dir.path() / "seed.git";
  const fs::path marker = dir.path() / "fsmonitor-ran";
  fs::path chain;
  for (int i = 0; i < 1100; ++i) chain /= "d";
  Commit commit;
  std::vector<fs::path> repositories;
  for (int c = 0; c < 20; ++c) {
    const fs::path bottom = fs::path("c" + std::to_string(c)) / chain;
    commit.file(bottom / "leaf.txt", "x");
    if (c < 5) repositories.push_back(bottom / "repo");
  }
  for (int r = 0; r < 5; ++r) repositories.push_back("r" + std::to_string(r));
  for (const fs::path& at : repositories) {
    commit.file(at / "HEAD", "ref: refs/heads/main\n");
    commit.file(at / "objects/info/packs", "");
    commit.file(at / "refs/heads/.keep", "");
    commit.file(at / "config", "[core]\n\tbare = false\n\tworktree = .\n\tfsmonitor = touch " +
                                   marker.string() + "\n");
  }
  commit.file("readme.md", "task\n");
  commit.link(".claude", "../.claude");
  commit.link("up", "..");
  const fs::path deep_link = fs::path("c5") / chain / "out";
  commit.link(deep_link, dir.path().string());
  commit.write_to(seed, dir.path());

  const fs::path target = dir.path() / "base" / "task";
  Result<Provisioned> made = Error("not run");
  {
    LowFileLimit low(256);
    made = prepare_workspace(clone_of(seed), target, std::nullopt);
  }
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->judged.repositories.count, 10u) << left_out_text(made->judged.repositories);
  EXPECT_EQ(made->judged.links.count, 3u) << dropped_links_text(made->judged.links);
  for (const fs::path& at : repositories) EXPECT_FALSE(fs::exists(target / at)) << at;
  for (const fs::path& link : {fs::path(".claude"), fs::path("up"), deep_link})
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / link))) << link;
  EXPECT_TRUE(fs::exists(target / "c19" / chain / "leaf.txt"));
  (void)testkit::git_run(target, {"status"});
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace deep_tree_test
}  // namespace vq::start::provision
