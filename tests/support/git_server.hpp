// A smart-HTTP git server for tests: the loopback HTTP server in front of `git http-backend`
// (run as a CGI program with push enabled), holding bare repositories under a folder of the test.
// It can demand a bearer token, refuse every request with 401 (with a Basic challenge, as git
// servers send) or 403, and answer one kind of request with a canned reply instead of the
// backend's (a 404, a 500 with a long body, a redirect, a report that rejects the ref, ...).
//
//   testkit::TempDir dir;
//   testkit::GitServer server(dir.path() / "srv");
//   server.create_repo("fork");                 // srv/fork.git, empty and bare
//   server.require_token("tok_123456");
//   std::string url = server.url("fork");       // http://127.0.0.1:{port}/fork.git
//   server.set_fault(testkit::GitRoute::kReceivePack, testkit::GitServer::report_ng(
//       "refs/heads/main", "protected branch"));
//   testkit::git(dir.path(), {"clone", url, "w"});   // a plain git, isolated from the
//                                                   // machine's git settings
//
// A test binary for Windows runs under Wine, where `git http-backend` cannot run: there every
// GitServer is one of the Linux-side peer program (vq-git-peer, started by scripts/test-windows
// and named by VQ_GIT_PEER, "http://127.0.0.1:{port}"), driven over loopback, and its
// repositories are reached through Wine's Z: drive. VQ_GIT_PEER on Linux takes the same road.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"

namespace vq::testkit {

// The kinds of request a smart-HTTP client makes.
enum class GitRoute {
  kDiscovery,    // GET {repo}/info/refs?service=...
  kUploadPack,   // POST {repo}/git-upload-pack (clone, fetch)
  kReceivePack,  // POST {repo}/git-receive-pack (push)
};

class GitServer {
 public:
  // Repositories live under `root` (created when missing).
  explicit GitServer(std::filesystem::path root);
  // The same in this process whatever VQ_GIT_PEER says: the peer's own servers.
  struct InThisProcess {};
  GitServer(std::filesystem::path root, InThisProcess);
  ~GitServer();
  GitServer(const GitServer&) = delete;
  GitServer& operator=(const GitServer&) = delete;

  // A new empty bare repository "{name}.git" under the root; its path.
  std::filesystem::path create_repo(std::string_view name);
  std::filesystem::path repo_path(std::string_view name) const;
  // "http://127.0.0.1:{port}/{name}.git".
  std::string url(std::string_view name) const;
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // Every request must carry "Authorization: Bearer {token}"; a missing or other value is
  // answered 401 with a Basic challenge. Pass none to accept anything again.
  void require_token(std::optional<std::string> token);
  // Answers every request with this status (401 with the challenge, or 403); 0 stops refusing.
  void refuse_all(int status);
  // Answers requests of `route` with `reply` instead of running the backend.
  void set_fault(GitRoute route, HttpReply reply);
  void clear_faults();

  // Canned replies.
  static HttpReply not_found();
  static HttpReply server_error(std::string body);
  static HttpReply redirect(std::string location);
  // A receive-pack report: "unpack ok" and "ng {ref} {reason}".
  static HttpReply report_ng(std::string_view ref, std::string_view reason);
  // A discovery answer with an arbitrary advertisement body (pkt-lines given as payloads).
  static HttpReply advertisement(const std::vector<std::string>& payloads);

  // Puts `refs` (branch or tag names) of the local repository `repo` into the repository
  // `name`, as a push to its path would, but through a bundle: git's local transport starts a
  // shell, which a Windows machine need not have.
  void publish(const std::filesystem::path& repo, std::string_view name,
               const std::vector<std::string>& refs);
  // A working clone of the repository `name` at `target`, its origin the repository's path, made
  // the same way.
  void clone_to(std::string_view name, const std::filesystem::path& target);

  std::vector<HttpExchange> requests() const;
  // The requests of one route only.
  std::vector<HttpExchange> requests(GitRoute route) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The peer program's handler: "POST /servers" makes a GitServer in a folder of its own and
// answers its id, url and root; "POST /servers/{id}" runs one call on it (a JSON object with
// "op"); "DELETE /servers/{id}" ends it.
HttpServer::Handler git_peer_handler();

// Runs the git program in `cwd` isolated from the machine's and the user's git settings, with a
// fixed identity; fails the running test and gives "" when it cannot start or exits non-zero.
std::string git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// The same, giving the exit code and both outputs instead of failing the test.
struct GitRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};
GitRun git_run(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// The environment changes `git` and `git_run` make: settings of the machine and of the user left
// out, a fixed identity, and no variable that would point git at another repository.
std::vector<std::pair<std::string, std::string>> isolated_git_env();
std::vector<std::string> git_env_unset();

}  // namespace vq::testkit
