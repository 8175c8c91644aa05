// The final submit commit on real repositories.
#include "git/final_commit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <set>

#include "repo_fixture.hpp"
#include "support/file_ops.hpp"
#include "support/special_files.hpp"

namespace vq::git {
namespace {

namespace fs = std::filesystem;
using fixture::commit_all;
using fixture::tree_listing;
using fixture::write;

class FinalCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture::init_repo(ws_); }

  FinalCommit commit(const std::vector<fs::path>& excluded = {}) {
    auto r = commit_final_workspace(ws_, "Final workspace (vantorque submit)", excluded);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : FinalCommit{};
  }
  bool in_tree(std::string_view path) {
    return testkit::git_run(ws_, {"cat-file", "-e", "HEAD:" + std::string(path)}).exit_code == 0;
  }
  std::string mode_of(std::string_view path) {
    std::string line = testkit::git(ws_, {"ls-tree", "HEAD", std::string(path)});
    return line.substr(0, 6);
  }

  testkit::TempDir dir_;
  fs::path ws_ = dir_.path() / "ws";
};

TEST_F(FinalCommitTest, FirstCommitOfAnEmptyHistory) {
  write(ws_ / "a.txt", "a\n");
  write(ws_ / "new/dir/b.txt", "b\n");
  FinalCommit c = commit();
  EXPECT_TRUE(c.committed);
  EXPECT_EQ(c.commit, fixture::trim(testkit::git(ws_, {"rev-parse", "refs/heads/main"})));
  EXPECT_EQ(fixture::trim(testkit::git(ws_, {"rev-list", "--count", "HEAD"})), "1");
  EXPECT_TRUE(in_tree("new/dir/b.txt"));
  EXPECT_EQ(fixture::trim(testkit::git(ws_, {"log", "-1", "--format=%an <%ae> %cn %ce %s %ai"}))
                .substr(0, 90),
            std::string("Vantorque <submit@vantorque.invalid> Vantorque submit@vantorque.invalid "
                        "Final workspace (vantorque submit) ")
                .substr(0, 90));
  EXPECT_NE(testkit::git(ws_, {"log", "-1", "--format=%ai"}).find("+0000"), std::string::npos);
  EXPECT_NE(testkit::git(ws_, {"reflog", "-1", "--format=%gs %gn"}).find("vantorque: submit"),
            std::string::npos);
  // The index follows the new tree, so git sees a clean workspace.
  EXPECT_EQ(testkit::git(ws_, {"status", "--porcelain"}), "");
}

TEST_F(FinalCommitTest, NothingChangedWritesNothing) {
  write(ws_ / "a.txt", "a\n");
  const std::string head = commit_all(ws_);
  const std::string index_before = fixture::read(ws_ / ".git/index");
  FinalCommit c = commit();
  EXPECT_FALSE(c.committed);
  EXPECT_EQ(c.commit, head);
  EXPECT_EQ(fixture::read(ws_ / ".git/index"), index_before);
}

TEST_F(FinalCommitTest, InclusionRules) {
  write(ws_ / ".gitignore", "*.log\n");
  write(ws_ / "kept.txt", "old\n");
  write(ws_ / "gone.txt", "bye\n");
  write(ws_ / "tracked.log", "tracked though ignored\n");
  write(ws_ / "run.sh", "#!/bin/sh\n");
  write(ws_ / ".claude/settings.local.json", "{\"from\":\"head\"}\n");
  write(ws_ / ".vantorque/state", "head copy\n");
  testkit::git(ws_, {"add", "--all", "--force"});
  testkit::git(ws_, {"update-index", "--chmod=+x", "run.sh"});
  testkit::git(ws_, {"update-index", "--add", "--cacheinfo",
                     "160000," + std::string(40, '2') + ",vendor/lib"});
  testkit::git(ws_, {"commit", "--quiet", "-m", "base"});

  write(ws_ / "kept.txt", "new\n");
  fs::remove(ws_ / "gone.txt");
  write(ws_ / "untracked.log", "ignored\n");
  write(ws_ / "fresh.txt", "fresh\n");
  fs::permissions(ws_ / "fresh.txt", fs::perms(0755));
  write(ws_ / ".claude/settings.local.json", "{\"hooks\":\"installed\"}\n");
  write(ws_ / ".mcp.json", "{\"installed\":true}\n");
  write(ws_ / ".vantorque/more", "x\n");
  fs::create_directories(ws_ / "real");
  write(ws_ / "real/inside.txt", "inside\n");
  fs::create_directory_symlink("real", ws_ / "linkdir");
  fs::create_symlink("kept.txt", ws_ / "link.txt");
  fixture::init_repo(ws_ / "nested");
  write(ws_ / "nested/file.txt", "nested\n");

  FinalCommit c = commit({ws_ / ".claude/settings.local.json", ws_ / ".mcp.json",
                          "/elsewhere/outside.txt", fs::path("relative-missing.txt")});
  EXPECT_TRUE(c.committed);
  EXPECT_EQ(fixture::show(ws_, "HEAD:kept.txt"), "new\n");
  EXPECT_FALSE(in_tree("gone.txt"));
  EXPECT_TRUE(in_tree("tracked.log"));
  EXPECT_FALSE(in_tree("untracked.log"));
  EXPECT_EQ(mode_of("run.sh"), "100755");
  EXPECT_EQ(mode_of("fresh.txt"), "100644");  // only HEAD's execute bit counts
  // Files the installation changed keep HEAD's content, or stay out when HEAD had none.
  EXPECT_EQ(fixture::show(ws_, "HEAD:.claude/settings.local.json"), "{\"from\":\"head\"}\n");
  EXPECT_FALSE(in_tree(".mcp.json"));
  EXPECT_FALSE(in_tree(".vantorque/state"));
  EXPECT_FALSE(in_tree(".vantorque/more"));
  EXPECT_EQ(mode_of("link.txt"), "120000");
  EXPECT_EQ(fixture::show(ws_, "HEAD:link.txt"), "kept.txt");
  EXPECT_EQ(mode_of("linkdir"), "120000");
  EXPECT_FALSE(in_tree("linkdir/inside.txt"));
  EXPECT_TRUE(in_tree("real/inside.txt"));
  EXPECT_FALSE(in_tree("nested/file.txt"));
  const std::string listing = tree_listing(ws_);
  EXPECT_NE(listing.find("160000 commit " + std::string(40, '2') + "\tvendor/lib"),
            std::string::npos)
      << listing;
}

TEST_F(FinalCommitTest, ASpecialFileAtATrackedPathCountsAsDeletedAndIsNeverRead) {
  write(ws_ / "notes.txt", "notes\n");
  write(ws_ / "keep.txt", "keep\n");
  commit_all(ws_);
  fs::remove(ws_ / "notes.txt");
  ASSERT_TRUE(testkit::make_fifo(ws_ / "notes.txt"));
  ASSERT_TRUE(testkit::make_fifo(ws_ / "untracked-fifo"));

  auto running = std::async(std::launch::async, [&] {
    return commit_final_workspace(ws_, "Final workspace (vantorque submit)", {});
  });
  if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Release the blocked read (a writer that opens and closes gives it its end) so the test
    // can end at all.
    for (const char* name : {"notes.txt", "untracked-fifo"})
      testkit::release_fifo_reader(ws_ / name);
    running.wait();
    FAIL() << "the final commit blocked on a FIFO";
  }
  auto c = running.get();
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_TRUE(c->committed);
  EXPECT_FALSE(in_tree("notes.txt"));
  EXPECT_FALSE(in_tree("untracked-fifo"));
  EXPECT_TRUE(in_tree("keep.txt"));
}

TEST_F(FinalCommitTest, SizeCapAndLineEndings) {
  write(ws_ / "big/exact.bin", std::string(kFinalCommitFileCap, 'e'));
  write(ws_ / "big/over.bin", "small in HEAD");
  write(ws_ / "a-over.bin", "x");
  write(ws_ / ".gitattributes", "*.txt text eol=lf\n");
  commit_all(ws_);
  write(ws_ / "big/over.bin", std::string(kFinalCommitFileCap + 1, 'o'));
  write(ws_ / "a-over.bin", std::string(kFinalCommitFileCap + 1, 'a'));
  write(ws_ / "crlf.txt", "one\r\ntwo\r\n");
  FinalCommit c = commit();
  EXPECT_EQ(c.left_out, (std::vector<std::string>{"a-over.bin", "big/over.bin"}));
  EXPECT_TRUE(in_tree("big/exact.bin"));
  EXPECT_FALSE(in_tree("big/over.bin"));
  EXPECT_FALSE(in_tree("a-over.bin"));
  EXPECT_EQ(fixture::show(ws_, "HEAD:crlf.txt"), "one\ntwo\n");
}

// Opens every file as the machine does but those named, which fail with the error given.
class RefusingFileOps : public testkit::ForwardingFileOps {
 public:
  RefusingFileOps(std::set<std::string> names, int code) : names_(std::move(names)), code_(code) {}
  Result<std::optional<File>> open_regular(const Path& path) override {
    if (names_.count(path.filename().string()) != 0) return platform::io_error(code_);
    return ForwardingFileOps::open_regular(path);
  }

 private:
  std::set<std::string> names_;
  int code_;
};

// A file the commit cannot open (another program holds it without sharing, its rights keep
// this user out) is left out and named, in the result and the commit's message, and the rest
// of the work is committed; one that vanished after the walk is left out without a word.
TEST_F(FinalCommitTest, AFileThatCannotBeReadIsLeftOutAndNamed) {
  write(ws_ / "task.txt", "task\n");
  write(ws_ / "db/data.db", "old rows");
  commit_all(ws_);
  write(ws_ / "answer.txt", "42\n");
  write(ws_ / "db/data.db", "new rows");
  write(ws_ / "db/lock.db", "held");
  write(ws_ / "gone.txt", "soon gone");

  RefusingFileOps refusing({"data.db", "lock.db"}, EACCES);
  RefusingFileOps vanishing({"gone.txt"}, ENOENT);
  for (RefusingFileOps* ops : {&refusing, &vanishing}) {
    auto c = commit_final_workspace(ws_, "Final workspace (vantorque submit)", {}, *ops);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_TRUE(c->committed);
    EXPECT_TRUE(in_tree("answer.txt"));
    EXPECT_TRUE(in_tree("task.txt"));
    const std::string body = testkit::git(ws_, {"log", "-1", "--format=%B"});
    if (ops == &refusing) {
      ASSERT_EQ(c->unread.size(), 2u);
      EXPECT_EQ(c->unread[0].path, "db/data.db");
      EXPECT_EQ(c->unread[1].path, "db/lock.db");
      EXPECT_FALSE(c->unread[0].reason.empty());
      EXPECT_FALSE(in_tree("db/data.db"));
      EXPECT_FALSE(in_tree("db/lock.db"));
      EXPECT_TRUE(in_tree("gone.txt"));
      EXPECT_TRUE(body.starts_with("Final workspace (vantorque submit)\n\n")) << body;
      EXPECT_NE(body.find("- db/data.db (" + c->unread[0].reason + ")"), std::string::npos) << body;
      EXPECT_NE(body.find("- db/lock.db ("), std::string::npos) << body;
    } else {
      EXPECT_TRUE(c->unread.empty());
      EXPECT_FALSE(in_tree("gone.txt"));
      EXPECT_TRUE(in_tree("db/data.db"));
      EXPECT_EQ(body, "Final workspace (vantorque submit)\n");
    }
  }
}

TEST_F(FinalCommitTest, DetachedHeadMovesItselfAndErrorsNameTheStep) {
  write(ws_ / "a.txt", "a");
  commit_all(ws_);
  testkit::git(ws_, {"checkout", "--quiet", "--detach"});
  write(ws_ / "a.txt", "b");
  FinalCommit c = commit();
  EXPECT_EQ(fixture::trim(testkit::git(ws_, {"rev-parse", "HEAD"})), c.commit);
  EXPECT_NE(fixture::trim(testkit::git(ws_, {"rev-parse", "main"})), c.commit);

  auto not_repo = commit_final_workspace(dir_.path(), "m", {});
  ASSERT_FALSE(not_repo.ok());
  EXPECT_EQ(not_repo.error().message(), "open the Git repository in " + dir_.path().string());
}

}  // namespace
}  // namespace vq::git
