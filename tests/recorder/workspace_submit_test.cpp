// The final workspace submit against the smart-HTTP git server double, with the backend's
// credential refresh scripted.
#include "recorder/finish/workspace_submit.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "git/repo_fixture.hpp"
#include "session/http.hpp"
#include "support/git_server.hpp"

namespace vq::recorder {
namespace {

namespace fs = std::filesystem;
using testkit::GitRoute;
using testkit::GitServer;

class WorkspaceSubmit : public testing::SessionFixture {
 protected:
  void SetUp() override {
    server.create_repo("fork");
    const fs::path seed = tmp.path() / "seed";
    git::fixture::init_repo(seed);
    git::fixture::write(seed / "main.c", "int main() {}\n");
    git::fixture::write(seed / ".claude/settings.local.json", "{}\n");
    git::fixture::commit_all(seed, "assessment");
    server.publish(seed, "fork", {"main"});
    server.clone_to("fork", workspace);
  }

  session::SessionRecord online_record(std::string token) {
    session::SessionRecord r = make_record();
    r.offline = false;
    r.api = "https://api.test";
    r.credential = "tok_session";
    schema::WorkspaceCredential c;
    c.remote = server.url("fork");
    c.branch = "main";
    c.token = std::move(token);
    r.workspace_access = c;
    return r;
  }

  static Result<schema::WorkspaceCredential> api_failure(std::uint16_t status) {
    return session::http::ApiFailure{status, "conflict", "closed"}.to_error();
  }

  Result<schema::WorkspaceCredential> fresh(std::string token) {
    schema::WorkspaceCredential c;
    c.remote = server.url("fork");
    c.branch = "main";
    c.token = std::move(token);
    return c;
  }

  Services scripted() {
    Services s = services();
    s.fetch_workspace_access = [this](
                                   std::string_view api, std::string_view session,
                                   std::string_view token) -> Result<schema::WorkspaceCredential> {
      EXPECT_EQ(api, "https://api.test");
      EXPECT_EQ(session, id);
      EXPECT_EQ(token, "tok_session");
      ++refreshes;
      if (answers.empty()) return Error("no scripted answer");
      auto next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
    return s;
  }

  // Runs the step on a freshly opened state; the warnings, with the journal synced.
  std::vector<std::string> run(bool record_events = true) {
    auto opened = open_state(home, id, scripted());
    EXPECT_TRUE(opened.ok());
    RecorderState state = std::move(*opened);
    std::vector<std::string> warnings;
    ::testing::internal::CaptureStderr();
    finish_workspace(state, warnings, record_events);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(state.pipeline.sync().ok());
    return warnings;
  }

  std::string fork_head() {
    return git::fixture::trim(testkit::git(server.repo_path("fork"), {"rev-parse", "main"}));
  }

  GitServer server{tmp.path() / "srv"};
  std::deque<Result<schema::WorkspaceCredential>> answers;
  int refreshes = 0;
  std::string log;
};

TEST_F(WorkspaceSubmit, NothingWithoutAWorkspaceCredential) {
  session::SessionRecord r = online_record("t");
  r.workspace_access.reset();
  save(r);
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(journal().empty());
}

TEST_F(WorkspaceSubmit, AFreshCredentialIsSavedAndPushesTheWorkspaceWithoutItsHooks) {
  server.require_token("tok_fresh");
  save(online_record("tok_stale"));
  git::fixture::write(workspace / "main.c", "int main() { return 0; }\n");
  git::fixture::write(workspace / ".claude/settings.local.json", "{\"hooks\":{}}\n");
  // The path as a JSON string: a Windows one holds backslashes.
  const std::string settings =
      nlohmann::json((workspace / ".claude/settings.local.json").string()).dump();
  testing::write_file(session_dir() / "install.json",
                      R"({"steps":[{"op":"remove_dir","path":"/x","recursive":false},)"
                      R"({"op":"restore_file","path":)" +
                          settings + R"(,"previous":null}]})");
  answers.push_back(fresh("tok_fresh"));

  EXPECT_TRUE(run().empty()) << log;
  EXPECT_EQ(load().workspace_access->token, "tok_fresh");
  EXPECT_EQ(server.requests(GitRoute::kReceivePack).size(), 1u);
  EXPECT_EQ(git::fixture::show(server.repo_path("fork"), "main:.claude/settings.local.json"),
            "{}\n");
  EXPECT_EQ(git::fixture::show(server.repo_path("fork"), "main:main.c"),
            "int main() { return 0; }\n");
  auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].payload["kind"], "vcs.commit");
  EXPECT_EQ(j[0].payload["data"]["commit"], fork_head());
  EXPECT_EQ(j[0].payload["data"]["message"],
            "final workspace pushed to refs/heads/main (3 objects)");
}

TEST_F(WorkspaceSubmit, RefreshAndRetryRules) {
  struct Case {
    const char* name;
    bool offline;
    std::vector<Result<schema::WorkspaceCredential>> answers;
    std::size_t pushes;  // receive-pack discoveries that reached the server
    int refreshes;
    const char* warning_starts;  // "" when the push went through
    bool logged = false;         // a refresh failed for another reason than 409
  };
  const std::string refused =
      "pushing the final workspace failed: the Git server refused the "
      "session token for " +
      server.url("fork");
  std::vector<Case> cases;
  cases.push_back({"closed before the push", false, {}, 0, 1, kWorkspaceClosed.data()});
  cases.back().answers.push_back(api_failure(409));
  cases.push_back({"refused, fresh, refused again", false, {}, 2, 2, refused.c_str()});
  cases.back().answers.push_back(Error("backend down"));
  cases.back().answers.push_back(fresh("tok_wrong_again"));
  cases.back().logged = true;
  cases.push_back(
      {"refused, then closed: the push's error stands", false, {}, 1, 2, refused.c_str()});
  cases.back().answers.push_back(api_failure(500));
  cases.back().answers.push_back(api_failure(409));
  cases.back().logged = true;
  cases.push_back({"refused, then a fresh token that works", false, {}, 2, 2, ""});
  cases.back().answers.push_back(fresh("tok_bad"));
  cases.back().answers.push_back(fresh("tok_good"));
  cases.push_back({"offline: no refresh, the stored token", true, {}, 1, 0, ""});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.require_token("tok_good");
    server.clear_requests();
    refreshes = 0;
    answers.assign(std::make_move_iterator(c.answers.begin()),
                   std::make_move_iterator(c.answers.end()));
    session::SessionRecord r = online_record(c.offline ? "tok_good" : "tok_stale");
    r.offline = c.offline;
    save(r);
    fs::remove(session_dir() / "journal.ndjson");
    git::fixture::write(workspace / "main.c", std::string("// ") + c.name + "\n");

    std::vector<std::string> warnings = run();
    EXPECT_EQ(server.requests(GitRoute::kDiscovery).size(), c.pushes);
    EXPECT_EQ(refreshes, c.refreshes);
    EXPECT_EQ(log.find(" workspace token refresh: ") != std::string::npos, c.logged) << log;
    auto j = journal();
    if (*c.warning_starts == '\0') {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      ASSERT_EQ(j.size(), 1u);
      EXPECT_EQ(j[0].payload["kind"], "vcs.commit");
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.warning_starts)) << warnings[0];
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].payload["kind"], "session.health");
    EXPECT_EQ(j[0].payload["data"]["observer"], "workspace");
    EXPECT_EQ(j[0].payload["data"]["status"], "degraded");
    EXPECT_EQ(j[0].payload["data"]["detail"], warnings[0]);
  }
}

TEST_F(WorkspaceSubmit, FilesOverTheCapAreNamedInOneWarning) {
  server.require_token("tok");
  session::SessionRecord r = online_record("tok");
  r.offline = true;
  save(r);
  for (const char* name : {"a.bin", "b.bin"}) {
    // Sparse: the cap is judged by size, the content is never read.
    std::ofstream(workspace / name).close();
    fs::resize_file(workspace / name, git::kFinalCommitFileCap + 1);
  }
  const std::string expected = "left out of the submitted workspace (over 32 MiB): a.bin, b.bin";
  EXPECT_EQ(run(), std::vector<std::string>{expected});
  auto kinds_now = kinds();
  EXPECT_EQ(kinds_now, (std::vector<std::string>{"session.health", "vcs.commit"}));

  // Without event recording the warnings are the same and nothing is journalled.
  fs::remove(session_dir() / "journal.ndjson");
  git::fixture::write(workspace / "main.c", "again\n");
  EXPECT_EQ(run(/*record_events=*/false), std::vector<std::string>{expected});
  EXPECT_TRUE(journal().empty());
}

TEST(InstalledPaths, RestoreStepsAndObserverStepsThatNameAFile) {
  testkit::TempDir tmp;
  EXPECT_TRUE(installed_paths(tmp.path()).empty());
  testing::write_file(tmp.path() / "install.json", R"({"steps":[
    {"op":"remove_dir","path":"/w/.claude","recursive":false},
    {"op":"restore_file","path":"/w/.claude/settings.local.json","previous":null},
    {"op":"custom","observer":"mcp","data":{"op":"restore","path":"/w/.mcp.json"}},
    {"op":"custom","observer":"browser","data":{"op":"delete_key"}}]})");
  EXPECT_EQ(installed_paths(tmp.path()),
            (std::vector<fs::path>{"/w/.claude/settings.local.json", "/w/.mcp.json"}));
  testing::write_file(tmp.path() / "install.json", "{torn");
  EXPECT_TRUE(installed_paths(tmp.path()).empty());
}

}  // namespace
}  // namespace vq::recorder
