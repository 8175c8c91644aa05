#include "support/git_server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/process.hpp"

namespace vq::testkit {
namespace {

namespace fs = std::filesystem;

std::string pkt(std::string_view payload) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return std::string(len, 4) + std::string(payload);
}

std::optional<GitRoute> route_of(const HttpExchange& in) {
  if (in.method == "GET" && in.path.ends_with("/info/refs")) return GitRoute::kDiscovery;
  if (in.method == "POST" && in.path.ends_with("/git-upload-pack")) return GitRoute::kUploadPack;
  if (in.method == "POST" && in.path.ends_with("/git-receive-pack")) return GitRoute::kReceivePack;
  return std::nullopt;
}

HttpReply unauthorized() {
  return HttpReply{
      401,
      {{"WWW-Authenticate", "Basic realm=\"vantorque test git\""}, {"Content-Type", "text/plain"}},
      "Unauthorized"};
}

// Turns CGI output ("Status: 404 Not Found", headers, blank line, body) into a reply.
HttpReply from_cgi(std::string_view out) {
  HttpReply reply;
  std::size_t end = out.find("\r\n\r\n");
  std::size_t skip = 4;
  if (end == std::string_view::npos) {
    end = out.find("\n\n");
    skip = 2;
  }
  if (end == std::string_view::npos) {
    return HttpReply{502, {}, "the git backend wrote no CGI header"};
  }
  std::string_view head = out.substr(0, end);
  reply.body = std::string(out.substr(end + skip));
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "Status") {
      reply.status = std::stoi(std::string(value.substr(0, 3)));
    } else {
      reply.headers.emplace_back(std::move(name), std::string(value));
    }
  }
  return reply;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> isolated_git_env() {
  return {{"GIT_CONFIG_NOSYSTEM", "1"},
          {"GIT_CONFIG_GLOBAL", "/dev/null"},
          {"GIT_TERMINAL_PROMPT", "0"},
          {"GIT_AUTHOR_NAME", "Test Author"},
          {"GIT_AUTHOR_EMAIL", "author@example.invalid"},
          {"GIT_COMMITTER_NAME", "Test Author"},
          {"GIT_COMMITTER_EMAIL", "author@example.invalid"}};
}

std::vector<std::string> git_env_unset() {
  return {"GIT_DIR",
          "GIT_WORK_TREE",
          "GIT_INDEX_FILE",
          "GIT_OBJECT_DIRECTORY",
          "GIT_ALTERNATE_OBJECT_DIRECTORIES",
          "GIT_COMMON_DIR"};
}

GitRun git_run(const fs::path& cwd, const std::vector<std::string>& args) {
  platform::RunCommand cmd;
  cmd.program = "git";
  cmd.args = args;
  cmd.cwd = cwd;
  cmd.unset_env = git_env_unset();
  cmd.set_env = isolated_git_env();
  auto r = platform::run(cmd);
  if (!r.ok()) return GitRun{-1, "", r.error().to_string()};
  return GitRun{r->exit_code, std::move(r->out), std::move(r->err)};
}

std::string git(const fs::path& cwd, const std::vector<std::string>& args) {
  GitRun r = git_run(cwd, args);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    ADD_FAILURE() << "git" << line << " (in " << cwd << ") exited " << r.exit_code << ": " << r.err;
    return "";
  }
  return r.out;
}

struct GitServer::Impl {
  fs::path root;
  std::mutex mu;
  std::optional<std::string> token;
  int refuse = 0;
  std::map<GitRoute, HttpReply> faults;
  std::unique_ptr<HttpServer> http;

  HttpReply handle(const HttpExchange& in) {
    std::optional<GitRoute> route = route_of(in);
    {
      std::lock_guard lock(mu);
      if (refuse == 401) return unauthorized();
      if (refuse != 0) return HttpReply{refuse, {{"Content-Type", "text/plain"}}, "Forbidden"};
      if (token && in.header("Authorization") != "Bearer " + *token) return unauthorized();
      if (route) {
        if (auto it = faults.find(*route); it != faults.end()) return it->second;
      }
    }
    if (!route) return not_found();
    return backend(in);
  }

  HttpReply backend(const HttpExchange& in) {
    platform::RunCommand cmd;
    cmd.program = "git";
    cmd.args = {"http-backend"};
    cmd.unset_env = git_env_unset();
    cmd.set_env = isolated_git_env();
    auto add = [&](std::string k, std::string v) { cmd.set_env.emplace_back(k, v); };
    add("GIT_PROJECT_ROOT", root.string());
    add("GIT_HTTP_EXPORT_ALL", "1");
    // A named user turns receive-pack on, as an authenticating front end would.
    add("REMOTE_USER", "candidate");
    add("REMOTE_ADDR", "127.0.0.1");
    add("REQUEST_METHOD", in.method);
    add("PATH_INFO", in.path);
    add("QUERY_STRING", in.query);
    if (auto v = in.header("Content-Type")) add("CONTENT_TYPE", *v);
    if (auto v = in.header("Git-Protocol")) add("HTTP_GIT_PROTOCOL", *v);
    if (auto v = in.header("Content-Encoding")) add("HTTP_CONTENT_ENCODING", *v);
    if (in.method == "POST") {
      add("CONTENT_LENGTH", std::to_string(in.body.size()));
      cmd.input = in.body;
    }
    auto r = platform::run(cmd);
    if (!r.ok()) return HttpReply{500, {}, "cannot run git http-backend: " + r.error().to_string()};
    return from_cgi(r->out);
  }
};

GitServer::GitServer(fs::path root) : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  fs::create_directories(root, ec);
  impl_->root = std::move(root);
  impl_->http = std::make_unique<HttpServer>(
      [impl = impl_.get()](const HttpExchange& in) { return impl->handle(in); });
}

GitServer::~GitServer() {
  impl_->http.reset();
}

fs::path GitServer::repo_path(std::string_view name) const {
  return impl_->root / (std::string(name) + ".git");
}

fs::path GitServer::create_repo(std::string_view name) {
  fs::path path = repo_path(name);
  git(impl_->root, {"init", "--quiet", "--bare", "--initial-branch=main", path.string()});
  return path;
}

std::string GitServer::url(std::string_view name) const {
  return base_url() + "/" + std::string(name) + ".git";
}

std::string GitServer::base_url() const {
  return impl_->http->url();
}

void GitServer::require_token(std::optional<std::string> token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

void GitServer::refuse_all(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = status;
}

void GitServer::set_fault(GitRoute route, HttpReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[route] = std::move(reply);
}

void GitServer::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

HttpReply GitServer::not_found() {
  return HttpReply{404, {{"Content-Type", "text/plain"}}, "Not Found"};
}

HttpReply GitServer::server_error(std::string body) {
  return HttpReply{500, {{"Content-Type", "text/plain"}}, std::move(body)};
}

HttpReply GitServer::redirect(std::string location) {
  return HttpReply{302, {{"Location", std::move(location)}}, ""};
}

HttpReply GitServer::report_ng(std::string_view ref, std::string_view reason) {
  std::string body = pkt("unpack ok\n") +
                     pkt("ng " + std::string(ref) + " " + std::string(reason) + "\n") + "0000";
  return HttpReply{200, {{"Content-Type", "application/x-git-receive-pack-result"}}, body};
}

HttpReply GitServer::advertisement(const std::vector<std::string>& payloads) {
  std::string body;
  for (const auto& p : payloads) body += p.empty() ? std::string("0000") : pkt(p);
  return HttpReply{200, {{"Content-Type", "application/x-git-receive-pack-advertisement"}}, body};
}

std::vector<HttpExchange> GitServer::requests() const {
  return impl_->http->requests();
}

std::vector<HttpExchange> GitServer::requests(GitRoute route) const {
  std::vector<HttpExchange> out;
  for (auto& r : impl_->http->requests())
    if (route_of(r) == route) out.push_back(std::move(r));
  return out;
}

void GitServer::clear_requests() {
  impl_->http->clear_requests();
}

}  // namespace vq::testkit
