// The final commit and push against the smart-HTTP git server double.
#include "git/push.hpp"

#include <gtest/gtest.h>

#include "git/credentials.hpp"
#include "repo_fixture.hpp"
#include "schema/wire/api.hpp"

namespace vq::git {
namespace {

namespace fs = std::filesystem;
using fixture::commit_all;
using fixture::write;
using testkit::GitRoute;
using testkit::GitServer;

constexpr std::string_view kPushToken = "tok_push_0123456789";

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.create_repo("fork");
    server_.require_token(std::string(kPushToken));
    // The workspace starts as a clone of the fork's first commit.
    const fs::path seed = dir_.path() / "seed";
    fixture::init_repo(seed);
    write(seed / "keep.txt", "keep\n");
    write(seed / "change.txt", "before\n");
    write(seed / "delete.txt", "delete me\n");
    write(seed / ".claude/settings.local.json", "{}\n");
    commit_all(seed, "assessment");
    server_.publish(seed, "fork", {"main"});
    server_.clone_to("fork", ws_);
    credential_.remote = server_.url("fork");
    credential_.branch = "main";
    credential_.token = std::string(kPushToken);
  }

  Result<PushOutcome> push(std::vector<fs::path> installed = {}) {
    return push_workspace(std::move(installed), ws_, credential_);
  }

  testkit::TempDir dir_;
  GitServer server_{dir_.path() / "srv"};
  fs::path ws_ = dir_.path() / "ws";
  schema::WorkspaceCredential credential_;
};

TEST_F(PushTest, PushesTheFinalWorkspaceAndThenFindsItUpToDate) {
  write(ws_ / "new.txt", "new\n");
  write(ws_ / "change.txt", "after\n");
  fs::remove(ws_ / "delete.txt");
  write(ws_ / ".claude/settings.local.json", "{\"hooks\":1}\n");
  write(ws_ / "huge.bin", std::string(kFinalCommitFileCap + 1, 'h'));
  fs::create_symlink("keep.txt", ws_ / "link");

  auto out = push({ws_ / ".claude/settings.local.json"});
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->commit.committed);
  EXPECT_EQ(out->commit.left_out, std::vector<std::string>{"huge.bin"});
  EXPECT_EQ(out->ref, "refs/heads/main");
  ASSERT_TRUE(out->old.has_value());
  EXPECT_EQ(out->new_id, out->commit.commit);
  // The commit, the root tree and three blobs: new.txt, change.txt and the link's target text.
  EXPECT_EQ(out->objects, 5u);
  EXPECT_FALSE(out->up_to_date);

  const fs::path fork = server_.repo_path("fork");
  EXPECT_EQ(fixture::trim(testkit::git(fork, {"rev-parse", "main"})), out->new_id);
  EXPECT_EQ(testkit::git_run(fork, {"fsck", "--strict"}).exit_code, 0);
  EXPECT_EQ(fixture::trim(testkit::git(fork, {"log", "-1", "--format=%s"})),
            "Final workspace (vantorque submit)");
  const std::string listing = fixture::tree_listing(fork, "main");
  EXPECT_NE(listing.find("\tnew.txt"), std::string::npos);
  EXPECT_EQ(listing.find("\tdelete.txt"), std::string::npos);
  EXPECT_EQ(listing.find("\thuge.bin"), std::string::npos);
  EXPECT_NE(listing.find("120000 blob"), std::string::npos);
  EXPECT_EQ(fixture::show(fork, "main:.claude/settings.local.json"), "{}\n");

  const auto posts = server_.requests(GitRoute::kReceivePack);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + std::string(kPushToken));
  EXPECT_EQ(posts[0].header("Content-Type"), "application/x-git-receive-pack-request");
  EXPECT_EQ(posts[0].header("Accept"), "application/x-git-receive-pack-result");
  const auto gets = server_.requests(GitRoute::kDiscovery);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].path, "/fork.git/info/refs");
  EXPECT_EQ(gets[0].query, "service=git-receive-pack");
  EXPECT_EQ(gets[0].header("Git-Protocol"), "version=0");

  server_.clear_requests();
  auto again = push({ws_ / ".claude/settings.local.json"});
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_FALSE(again->commit.committed);
  EXPECT_TRUE(again->up_to_date);
  EXPECT_EQ(again->objects, 0u);
  EXPECT_EQ(again->old, again->new_id);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(PushTest, ABranchTheForkLacksGetsTheWholeHistory) {
  credential_.branch = "candidate/work";
  write(ws_ / "x.txt", "x\n");
  auto out = push();
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_FALSE(out->old.has_value());
  EXPECT_EQ(out->ref, "refs/heads/candidate/work");
  EXPECT_EQ(fixture::trim(testkit::git(server_.repo_path("fork"), {"rev-parse", "candidate/work"})),
            out->new_id);
}

TEST_F(PushTest, RemoteFormsAndTheTokenRule) {
  write(ws_ / "x.txt", "x\n");
  // Trailing slashes go, user-info goes: the token is what authenticates.
  std::string url = server_.url("fork");
  credential_.remote = url.insert(std::string("http://").size(), "bob:hunter22@") + "//";
  auto out = push();
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kPushToken)) << r.path;
    EXPECT_FALSE(r.path.starts_with("//")) << r.path;
  }
  EXPECT_EQ(server_.requests(GitRoute::kReceivePack).at(0).path, "/fork.git/git-receive-pack");

  // Plain http elsewhere is refused before any request, after the final commit.
  server_.clear_requests();
  write(ws_ / "y.txt", "y\n");
  credential_.remote = "http://git.example/fork.git";
  auto refused = push();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "refusing to send the session token over unencrypted HTTP to "
            "http://git.example/fork.git; the workspace URL must use https");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(fixture::trim(testkit::git(ws_, {"log", "-1", "--format=%s"})),
            "Final workspace (vantorque submit)");
}

TEST_F(PushTest, ServerAnswersThatEndThePush) {
  write(ws_ / "x.txt", "x\n");
  const std::string base = server_.url("fork");
  const std::string long_body = "  " + std::string(500, 'e') + std::string(500, 'f') + "\n";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"token refused at discovery", [&] { server_.refuse_all(401); },
       "the Git server refused the session token for " + base +
           " (HTTP 401 Unauthorized; expired or revoked?)",
       true},
      {"forbidden update",
       [&] {
         server_.set_fault(GitRoute::kReceivePack, testkit::HttpReply{403, {}, "no"});
       },
       "the Git server refused the session token for " + base +
           " (HTTP 403 Forbidden; expired or revoked?)",
       true},
      {"missing repository",
       [&] { server_.set_fault(GitRoute::kDiscovery, GitServer::not_found()); },
       base + "/info/refs: HTTP 404 Not Found"},
      {"redirect not followed",
       [&] { server_.set_fault(GitRoute::kDiscovery, GitServer::redirect(base + "/elsewhere")); },
       base + "/info/refs: HTTP 302 Found"},
      {"server error with a long body",
       [&] { server_.set_fault(GitRoute::kReceivePack, GitServer::server_error(long_body)); },
       "push to " + base + ": HTTP 500 Internal Server Error " + std::string(200, 'e')},
      {"ref rejected",
       [&] {
         server_.set_fault(GitRoute::kReceivePack,
                           GitServer::report_ng("refs/heads/main", "protected branch"));
       },
       "the server rejected the push: ng refs/heads/main protected branch"},
      {"protocol version 2",
       [&] {
         server_.set_fault(GitRoute::kDiscovery, GitServer::advertisement({"version 2\n", ""}));
       },
       "the server answered with Git protocol version 2"},
      {"the token echoed back is masked",
       [&] {
         server_.set_fault(GitRoute::kReceivePack,
                           GitServer::server_error("bad token " + std::string(kPushToken)));
       },
       "push to " + base + ": HTTP 500 Internal Server Error bad token ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.refuse_all(0);
    server_.clear_faults();
    c.arrange();
    auto out = push();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), c.error);
    EXPECT_EQ(out.error().layers().size(), 1u);
    EXPECT_EQ(is_token_refused(out.error()), c.refused);
  }
  // None of it moved the fork.
  server_.refuse_all(0);
  server_.clear_faults();
  EXPECT_EQ(testkit::git(server_.repo_path("fork"), {"log", "--format=%s", "main"}),
            "assessment\n");
}

TEST_F(PushTest, AServerThatCannotConfirmThePushIsRefused) {
  write(ws_ / "x.txt", "x\n");
  auto first = push();  // commit locally and learn the fork's id
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  write(ws_ / "y.txt", "y\n");
  const std::string base = server_.url("fork");
  struct Case {
    std::string name;
    testkit::HttpReply discovery;
    std::string error;
  };
  const std::vector<Case> cases = {
      // What a web server that is not git, or git refusing the repository, answers.
      {"an empty 200 answer", testkit::HttpReply{200, {{"Content-Type", "text/plain"}}, ""},
       "the server did not answer as a Git server (no \"# service=git-receive-pack\" line)"},
      {"no report-status",
       GitServer::advertisement({"# service=git-receive-pack\n", "",
                                 first->new_id + " refs/heads/main\0ofs-delta\n", ""}),
       "the Git server at " + base +
           " does not report the outcome of a push (no report-status); nothing was pushed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_faults();
    server_.set_fault(GitRoute::kDiscovery, c.discovery);
    server_.set_fault(GitRoute::kReceivePack, testkit::HttpReply{200, {}, ""});
    const std::size_t posts = server_.requests(GitRoute::kReceivePack).size();
    auto out = push();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), c.error);
    EXPECT_EQ(server_.requests(GitRoute::kReceivePack).size(), posts);  // no update was sent
  }
}

TEST(BranchRef, Table) {
  schema::WorkspaceCredential c;
  for (auto [branch, ref] : std::vector<std::pair<std::string, std::string>>{
           {"feature", "refs/heads/feature"},
           {"refs/heads/feature", "refs/heads/feature"},
           {"refs/for/main", "refs/for/main"},
           {"refs", "refs/heads/refs"}}) {
    c.branch = branch;
    EXPECT_EQ(branch_ref(c), ref);
  }
}

}  // namespace
}  // namespace vq::git
