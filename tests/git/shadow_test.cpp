// Snapshots into the private shadow repository, with the real git program.
#include "git/shadow.hpp"
#include "git/snapshot_files.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "platform/env.hpp"
#include "repo_fixture.hpp"
#include "support/env.hpp"
#include "support/special_files.hpp"

namespace vq::git {
namespace {

namespace fs = std::filesystem;
using fixture::write;

using testkit::ScopedEnv;

class ShadowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(target_.workspace);
    target_.session_id = "ses_test";
    target_.session_dir = dir_.path() / "session";
  }
  std::optional<schema::Envelope> snapshot(std::string_view reason = "periodic") {
    auto r = shadow_snapshot(target_, reason);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::nullopt;
  }
  std::string shadow(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--git-dir=" + (target_.session_dir / "shadow.git").string()};
    all.insert(all.end(), args.begin(), args.end());
    return testkit::git(dir_.path(), all);
  }
  std::string committed_files() { return shadow({"ls-tree", "-r", "--name-only", "HEAD"}); }

  testkit::TempDir dir_;
  ShadowTarget target_{"", "", dir_.path() / "ws", {}};
};

TEST_F(ShadowTest, FirstSnapshotThenNothingThenAChange) {
  auto first = snapshot("start");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->source, "workspace");
  EXPECT_EQ(first->surface, schema::Surface::Watcher);
  EXPECT_EQ(first->session, "ses_test");
  const auto& p = first->payload;
  EXPECT_EQ(p["type"], "snapshot");
  EXPECT_EQ(p["reason"], "start");
  EXPECT_EQ(p["files_changed"], 0);
  EXPECT_EQ(p["insertions"], 0);
  EXPECT_EQ(p["deletions"], 0);
  EXPECT_EQ(p["commit"], fixture::trim(shadow({"rev-parse", "HEAD"})));
  EXPECT_EQ(first->payload.dump().find("\"commit\""), 1u);  // keys in sorted order

  EXPECT_FALSE(snapshot().has_value());

  write(target_.workspace / "a.txt", "1\n2\n3\n");
  write(target_.workspace / "pic.bin", std::string("\0\1\2\3", 4));
  auto changed = snapshot();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->payload["files_changed"], 2);
  EXPECT_EQ(changed->payload["insertions"], 3);
  EXPECT_EQ(changed->payload["deletions"], 0);
  const std::string message = shadow({"log", "-1", "--format=%s %ae"});
  EXPECT_TRUE(message.starts_with("vantorque periodic ")) << message;
  EXPECT_NE(message.find("+00:00 snapshot@vantorque.invalid"), std::string::npos) << message;
  // The candidate's workspace gets no repository of its own.
  EXPECT_FALSE(fs::exists(target_.workspace / ".git"));
}

TEST_F(ShadowTest, ExcludedDirectoriesAndTheExcludeFile) {
  target_.ignore = {"coverage"};
  fixture::init_repo(target_.workspace);
  write(target_.workspace / "src/main.py", "print()\n");
  write(target_.workspace / "node_modules/pkg/index.js", "x\n");
  write(target_.workspace / "src/build/out.js", "x\n");
  write(target_.workspace / "build", "a file named build\n");
  write(target_.workspace / "coverage/lcov.info", "x\n");
  write(target_.workspace / "coverage2/x", "x\n");
  write(target_.workspace / "docs/.DS_Store", "x\n");
  ASSERT_TRUE(snapshot().has_value());
  EXPECT_EQ(committed_files(), "build\ncoverage2/x\nsrc/main.py\n");
  EXPECT_EQ(fixture::read(target_.session_dir / "shadow.git/info/exclude"),
            ".vantorque/\ntarget/\nnode_modules/\ndist/\nbuild/\n.next/\n__pycache__/\n.venv/\n"
            "venv/\n.pytest_cache/\n.mypy_cache/\n.ruff_cache/\n.tox/\n.gradle/\ncoverage/\n"
            ".DS_Store\n");
  EXPECT_TRUE(fs::is_empty(target_.session_dir / "shadow.git/hooks"));
}

TEST_F(ShadowTest, InheritedGitSettingsChangeNothing) {
  write(target_.workspace / "a.txt", "a\r\n");
  // A decoy repository the candidate's shell points at, and global settings that would sign,
  // run hooks, convert line endings or ask a file-system monitor.
  const fs::path decoy = dir_.path() / "decoy";
  fixture::init_repo(decoy);
  const fs::path hooks = dir_.path() / "hooks";
  write(hooks / "pre-commit", "#!/bin/sh\nexit 1\n");
  fs::permissions(hooks / "pre-commit", fs::perms(0755));
  const fs::path global = dir_.path() / "gitconfig";
  write(global, "[commit]\n\tgpgsign = true\n[core]\n\thooksPath = " + hooks.generic_string() +
                    "\n\tautocrlf = true\n\tfsmonitor = true\n[user]\n\tsigningkey = nope\n");
  ScopedEnv g("GIT_CONFIG_GLOBAL", global.string());
  {
    ScopedEnv d("GIT_DIR", (decoy / ".git").string());
    ScopedEnv i("GIT_INDEX_FILE", (decoy / ".git/index").string());
    ScopedEnv w("GIT_WORK_TREE", decoy.string());
    ScopedEnv o("GIT_OBJECT_DIRECTORY", (decoy / ".git/objects").string());
    ScopedEnv c("GIT_COMMON_DIR", (decoy / ".git").string());

    auto first = shadow_snapshot(target_, "start");
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->payload["files_changed"], 1);
  }
  // Stored as written, in the shadow repository, and the decoy untouched.
  EXPECT_EQ(shadow({"show", "HEAD:a.txt"}), "a\r\n");
  EXPECT_EQ(testkit::git_run(decoy, {"rev-parse", "--verify", "HEAD"}).exit_code, 128);
}

TEST_F(ShadowTest, ConcurrentSnapshotsTakeTurns) {
  write(target_.workspace / "a.txt", "a\n");
  auto one = std::async(std::launch::async, [&] { return shadow_snapshot(target_, "start"); });
  auto two = std::async(std::launch::async, [&] { return shadow_snapshot(target_, "baseline"); });
  auto r1 = one.get();
  auto r2 = two.get();
  ASSERT_TRUE(r1.ok()) << r1.error().to_string();
  ASSERT_TRUE(r2.ok()) << r2.error().to_string();
  EXPECT_EQ(r1->has_value() + r2->has_value(), 1);
  EXPECT_EQ(fixture::trim(shadow({"rev-list", "--count", "HEAD"})), "1");
}

TEST_F(ShadowTest, ARemovedHeadRecreatesTheRepository) {
  ASSERT_TRUE(snapshot("start").has_value());
  fs::remove(target_.session_dir / "shadow.git/HEAD");
  write(target_.session_dir / "shadow.git/hooks/post-commit", "#!/bin/sh\n");
  write(target_.session_dir / "shadow.git/info/exclude", "stale\n");
  // The creation steps run again; the history is still there, so nothing new is committed.
  EXPECT_FALSE(snapshot().has_value());
  EXPECT_TRUE(fs::exists(target_.session_dir / "shadow.git/HEAD"));
  EXPECT_TRUE(fs::is_empty(target_.session_dir / "shadow.git/hooks"));
  EXPECT_EQ(fixture::read(target_.session_dir / "shadow.git/info/exclude"), exclude_file({}));
}

// A git in front of the real one whose "add" fails the way the given script says.
class FailingAdd : public ShadowTest {
 protected:
  void use_add_failure(const std::string& script) {
    const fs::path bin = dir_.path() / "bin";
    write(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = add ]; then\n" + script +
                           "\n  fi\ndone\nexec " + real_git() + " \"$@\"\n");
    fs::permissions(bin / "git", fs::perms(0755));
    path_.emplace("PATH", bin.string() + ":" + platform::process_env()("PATH").value_or(""));
  }
  static std::string real_git() {
    auto r = testkit::git_run("/", {"--exec-path"});
    return (fs::path(fixture::trim(r.out)) / "git").string();
  }
  std::optional<ScopedEnv> path_;
};

TEST_F(FailingAdd, SkippedFilesAreToleratedAFailedIndexWriteIsNot) {
  ASSERT_TRUE(snapshot("start").has_value());
  write(target_.workspace / "ok.txt", "ok\n");
  // Per-file errors: git staged the rest and wrote the index.
  use_add_failure(real_git() +
                  " \"$@\" >/dev/null 2>&1; echo \"error: open(\\\"secret\\\"): Permission "
                  "denied\" >&2; echo \"error: unable to index file 'secret'\" >&2; exit 1");
  auto skipped = shadow_snapshot(target_, "periodic");
  ASSERT_TRUE(skipped.ok()) << skipped.error().to_string();
  ASSERT_TRUE(skipped->has_value());

  write(target_.workspace / "more.txt", "more\n");
  use_add_failure("echo 'fatal: unable to write new index file' >&2; exit 128");
  auto full = shadow_snapshot(target_, "periodic");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().to_string(),
            "git add --all --ignore-errors .: fatal: unable to write new index file");
}

TEST_F(ShadowTest, AnUnreadableFileDoesNotStopTheSnapshot) {
  if (testkit::reads_every_file()) GTEST_SKIP() << "this process reads every file";
  write(target_.workspace / "secret.txt", "s\n");
  fs::permissions(target_.workspace / "secret.txt", fs::perms::none);
  write(target_.workspace / "ok.txt", "ok\n");
  auto r = snapshot();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(committed_files(), "ok.txt\n");
}

// A tracked file replaced by a FIFO (or a socket) is no file of the work: the snapshot goes on,
// records the path as deleted, and changes beside it are committed.
TEST_F(ShadowTest, ASpecialFileAtATrackedPathDoesNotStopTheSnapshot) {
  write(target_.workspace / "pipe", "was a file\n");
  write(target_.workspace / "a.txt", "one\n");
  ASSERT_TRUE(snapshot("start").has_value());
  fs::remove(target_.workspace / "pipe");
  ASSERT_TRUE(testkit::make_fifo(target_.workspace / "pipe"));
  ASSERT_TRUE(testkit::make_fifo(target_.workspace / "new-pipe"));
  write(target_.workspace / "a.txt", "two\n");
  auto next = snapshot();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(committed_files(), "a.txt\n");
  EXPECT_EQ(shadow({"show", "HEAD:a.txt"}), "two\n");
  // Nothing changed since: no commit.
  EXPECT_FALSE(snapshot().has_value());
}

// A folder git cannot add (a nested repository without a commit) no longer stops the snapshot:
// it is left out and named, everything beside it is committed, and the final snapshot names it
// even when nothing else changed.
TEST_F(ShadowTest, APathGitCannotAddIsLeftOutAndNamed) {
  write(target_.workspace / "a.txt", "one\n");
  write(target_.workspace / "lib/b.txt", "two\n");
  fs::create_directories(target_.workspace / "nested");
  testkit::git(target_.workspace / "nested", {"init", "--quiet"});
  write(target_.workspace / "nested/inner.txt", "three\n");
  auto first = snapshot();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(committed_files(), "a.txt\nlib/b.txt\n");
  EXPECT_EQ(first->payload["left_out"], nlohmann::json::array({"nested"}));
  EXPECT_FALSE(snapshot().has_value());
  auto final_one = snapshot(kFinalReason);
  ASSERT_TRUE(final_one.has_value());
  EXPECT_EQ(final_one->payload["left_out"], nlohmann::json::array({"nested"}));
}

TEST(Shadow, MissingGitFailsTheSnapshot) {
  testkit::TempDir dir;
  ScopedEnv path("PATH", (dir.path() / "empty").string());
  ShadowTarget t{"ses_x", dir.path() / "s", dir.path(), {}};
  auto r = shadow_snapshot(t, "start");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "run git init");
}

TEST(Shadow, SmallParsers) {
  EXPECT_EQ(parse_shortstat(" 3 files changed, 10 insertions(+), 2 deletions(-)\n"),
            (ShortStat{3, 10, 2}));
  EXPECT_EQ(parse_shortstat(" 1 file changed, 1 deletion(-)"), (ShortStat{1, 0, 1}));
  EXPECT_EQ(parse_shortstat(" +4 files changed, x insertions, 5 apples"), (ShortStat{4, 0, 0}));
  EXPECT_EQ(parse_shortstat(""), (ShortStat{}));
  EXPECT_EQ(parse_shortstat("99999999999 files changed"), (ShortStat{}));

  EXPECT_EQ(git_path_text("\\\\?\\C:\\work\\task"), "C:\\work\\task");
  EXPECT_EQ(git_path_text("\\\\?\\UNC\\server\\share"), "\\\\?\\UNC\\server\\share");
  EXPECT_EQ(git_path_text("/home/c/work"), "/home/c/work");

  EXPECT_EQ(ignore_list(nlohmann::json::parse(R"({"ignore": ["a", 1, "b", null]})")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ignore_list(nlohmann::json::parse(R"({"ignore": "a"})")).empty());

  EXPECT_EQ(paths_git_could_not_add("error: 'sub/' does not have a commit checked out\n"
                                    "fatal: unable to stat 'caf\xc3\xa9.txt': No such file\n"
                                    "error: open(\"x y\"): Permission denied\n"
                                    "error: unable to index file 'x y'\n"
                                    "fatal: adding files failed\n"),
            (std::vector<std::string>{"sub", "caf\xc3\xa9.txt", "x y"}));
  EXPECT_TRUE(paths_git_could_not_add("fatal: unable to write new index file\n").empty());
}

// What a snapshot holds, read back: the newest one before a start, passing over the start
// snapshot that may already hold what changed meanwhile; regular files only, with git's ids.
TEST_F(ShadowTest, TheFilesOfTheSnapshotBeforeAStart) {
  auto none = snapshot_before(target_, 0);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());

  write(target_.workspace / "a.txt", "one\n");
  write(target_.workspace / "sub" / "b.txt", "two\n");
  // A link is no file of the snapshot's list; where links cannot be made (mingw), the list is
  // the same without one.
  std::error_code no_link;
  fs::create_symlink("a.txt", target_.workspace / "link", no_link);
  ASSERT_TRUE(snapshot("periodic").has_value());
  const std::string periodic = shadow({"rev-parse", "HEAD"});
  write(target_.workspace / "a.txt", "changed\n");
  ASSERT_TRUE(snapshot("start").has_value());

  const std::int64_t now = time::now_utc().secs;
  auto before = snapshot_before(target_, now - 120);
  ASSERT_TRUE(before.ok() && before->has_value());
  EXPECT_EQ((*before)->commit + "\n", periodic);
  ASSERT_EQ((*before)->files.size(), 2u);
  EXPECT_EQ((*before)->files.at("a.txt").size, 4u);
  EXPECT_EQ((*before)->files.at("a.txt").blob, blob_id("one\n"));
  EXPECT_EQ((*before)->files.at("sub/b.txt").blob, blob_id("two\n"));
  // A start snapshot older than that is what the workspace was.
  auto later = snapshot_before(target_, now + 3600);
  ASSERT_TRUE(later.ok() && later->has_value());
  EXPECT_EQ((*later)->files.at("a.txt").blob, blob_id("changed\n"));
  EXPECT_EQ(blob_id("one\n"),
            shadow({"rev-parse", periodic.substr(0, 40) + ":a.txt"}).substr(0, 40));
}

}  // namespace
}  // namespace vq::git
