#include "support/git_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/crypto.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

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

using json = nlohmann::json;

// Bodies (packs among them) cross to and from the peer as hex, since JSON holds text only.
std::string unhex(const std::string& text) {
  std::optional<crypto::Bytes> bytes = crypto::hex_decode(text);
  if (!bytes) return "";
  return std::string(bytes->begin(), bytes->end());
}

json headers_json(const HeaderPairs& headers) {
  json out = json::array();
  for (const auto& [k, v] : headers) out.push_back({k, v});
  return out;
}

HeaderPairs headers_from(const json& in) {
  HeaderPairs out;
  for (const auto& h : in) out.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  return out;
}

json reply_json(const HttpReply& reply) {
  // A streamed body is made by a function of this process and cannot cross.
  if (reply.stream) ADD_FAILURE() << "a streamed reply cannot be set on the git peer";
  return {{"status", reply.status},
          {"headers", headers_json(reply.headers)},
          {"body", crypto::hex_encode(reply.body)},
          {"drop_connection", reply.drop_connection}};
}

HttpReply reply_from(const json& in) {
  HttpReply reply;
  reply.status = in.at("status").get<int>();
  reply.headers = headers_from(in.at("headers"));
  reply.body = unhex(in.at("body").get<std::string>());
  reply.drop_connection = in.at("drop_connection").get<bool>();
  return reply;
}

json exchange_json(const HttpExchange& in) {
  return {{"method", in.method},
          {"path", in.path},
          {"query", in.query},
          {"headers", headers_json(in.headers)},
          {"body", crypto::hex_encode(in.body)}};
}

HttpExchange exchange_from(const json& in) {
  return HttpExchange{in.at("method").get<std::string>(), in.at("path").get<std::string>(),
                      in.at("query").get<std::string>(), headers_from(in.at("headers")),
                      unhex(in.at("body").get<std::string>())};
}

// A GitServer of the peer program, driven over loopback; its calls fail the running test when
// the peer does not answer.
class Remote {
 public:
  explicit Remote(const std::string& address) : address_(address), client_(address) {
    // Generous: Wine and a loaded machine are slow, and a call only waits for git at worst.
    client_.set_connection_timeout(60);
    client_.set_read_timeout(300);
    client_.set_write_timeout(60);
    const json made = post("/servers", json::object());
    if (!made.contains("id")) return;
    path_ = "/servers/" + std::to_string(made.at("id").get<int>());
    url_ = made.at("url").get<std::string>();
    root_ = made.at("root").get<std::string>();
  }
  ~Remote() {
    if (!path_.empty()) client_.Delete(path_);
  }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  json call(json request) {
    if (path_.empty()) return json::object();
    return post(path_, request);
  }
  const std::string& url() const { return url_; }
  const std::string& root() const { return root_; }

 private:
  json post(const std::string& path, const json& body) {
    auto res = client_.Post(path, body.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << "the git peer at " << address_
                    << " did not answer: " << httplib::to_string(res.error());
      return json::object();
    }
    json out = json::parse(res->body, nullptr, false);
    if (res->status != 200 || out.is_discarded()) {
      ADD_FAILURE() << "the git peer answered " << res->status << " to " << body.dump() << ": "
                    << res->body;
      return json::object();
    }
    return out;
  }

  std::string address_;
  httplib::Client client_;
  std::string path_;
  std::string url_;
  std::string root_;
};

// The peer named by VQ_GIT_PEER; empty when the server runs in this process.
std::string peer_address() {
  const char* v = std::getenv("VQ_GIT_PEER");
  return v != nullptr ? v : "";
}

// The peer's folder as this process reaches it: under Wine, Linux's root is the Z: drive.
fs::path local_form(const std::string& root) {
#ifdef _WIN32
  return fs::path("Z:" + root).make_preferred();
#else
  return fs::path(root);
#endif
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
  // Set instead of `http` when the server is the peer's.
  std::unique_ptr<Remote> remote;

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
  const std::string peer = peer_address();
  if (!peer.empty()) {
    // The peer keeps the repositories in a folder of its own; `root` goes unused.
    impl_->remote = std::make_unique<Remote>(peer);
    impl_->root = local_form(impl_->remote->root());
    return;
  }
#ifdef _WIN32
  ADD_FAILURE() << "the git test server runs git http-backend on the Linux side: run this test "
                   "through scripts/test-windows, which starts vq-git-peer and sets VQ_GIT_PEER";
#endif
  std::error_code ec;
  fs::create_directories(root, ec);
  impl_->root = std::move(root);
  impl_->http = std::make_unique<HttpServer>(
      [impl = impl_.get()](const HttpExchange& in) { return impl->handle(in); });
}

GitServer::GitServer(fs::path root, InThisProcess) : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  fs::create_directories(root, ec);
  impl_->root = std::move(root);
  impl_->http = std::make_unique<HttpServer>(
      [impl = impl_.get()](const HttpExchange& in) { return impl->handle(in); });
}

GitServer::~GitServer() {
  impl_->http.reset();
  impl_->remote.reset();
}

fs::path GitServer::repo_path(std::string_view name) const {
  return impl_->root / (std::string(name) + ".git");
}

fs::path GitServer::create_repo(std::string_view name) {
  fs::path path = repo_path(name);
  if (impl_->remote) {
    impl_->remote->call({{"op", "create"}, {"name", name}});
    return path;
  }
  git(impl_->root, {"init", "--quiet", "--bare", "--initial-branch=main", path.string()});
  return path;
}

void GitServer::publish(const fs::path& repo, std::string_view name,
                        const std::vector<std::string>& refs) {
  const fs::path bundle = repo_path(name).string() + ".publish.bundle";
  std::vector<std::string> create = {"bundle", "create", "--quiet", bundle.string()};
  create.insert(create.end(), refs.begin(), refs.end());
  git(repo, create);
  git(repo_path(name), {"fetch", "--quiet", bundle.string(), "refs/heads/*:refs/heads/*",
                        "refs/tags/*:refs/tags/*"});
  std::error_code ec;
  fs::remove(bundle, ec);
}

void GitServer::clone_to(std::string_view name, const fs::path& target) {
  const fs::path repo = repo_path(name);
  const fs::path bundle = repo.string() + ".clone.bundle";
  git(repo, {"bundle", "create", "--quiet", bundle.string(), "--all"});
  git(repo.parent_path(), {"clone", "--quiet", bundle.string(), target.string()});
  git(target, {"remote", "set-url", "origin", repo.string()});
  std::error_code ec;
  fs::remove(bundle, ec);
}

std::string GitServer::url(std::string_view name) const {
  return base_url() + "/" + std::string(name) + ".git";
}

std::string GitServer::base_url() const {
  if (impl_->remote) return impl_->remote->url();
  return impl_->http->url();
}

void GitServer::require_token(std::optional<std::string> token) {
  if (impl_->remote) {
    impl_->remote->call({{"op", "token"}, {"token", token ? json(*token) : json(nullptr)}});
    return;
  }
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

void GitServer::refuse_all(int status) {
  if (impl_->remote) {
    impl_->remote->call({{"op", "refuse"}, {"status", status}});
    return;
  }
  std::lock_guard lock(impl_->mu);
  impl_->refuse = status;
}

void GitServer::set_fault(GitRoute route, HttpReply reply) {
  if (impl_->remote) {
    impl_->remote->call(
        {{"op", "fault"}, {"route", static_cast<int>(route)}, {"reply", reply_json(reply)}});
    return;
  }
  std::lock_guard lock(impl_->mu);
  impl_->faults[route] = std::move(reply);
}

void GitServer::clear_faults() {
  if (impl_->remote) {
    impl_->remote->call({{"op", "clear_faults"}});
    return;
  }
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
  if (impl_->remote) {
    std::vector<HttpExchange> out;
    const json answer = impl_->remote->call({{"op", "requests"}});
    if (answer.contains("requests")) {
      for (const auto& r : answer.at("requests")) out.push_back(exchange_from(r));
    }
    return out;
  }
  return impl_->http->requests();
}

std::vector<HttpExchange> GitServer::requests(GitRoute route) const {
  std::vector<HttpExchange> out;
  for (auto& r : requests())
    if (route_of(r) == route) out.push_back(std::move(r));
  return out;
}

void GitServer::clear_requests() {
  if (impl_->remote) {
    impl_->remote->call({{"op", "clear_requests"}});
    return;
  }
  impl_->http->clear_requests();
}

HttpServer::Handler git_peer_handler() {
  // One test's server: its folder goes with it.
  struct Hosted {
    TempDir dir{"vq-git-peer"};
    GitServer server{dir.path() / "srv", GitServer::InThisProcess{}};
  };
  struct Servers {
    std::mutex mu;
    int next = 1;
    std::map<int, std::shared_ptr<Hosted>> by_id;
  };
  auto servers = std::make_shared<Servers>();
  auto answer = [](const json& body) {
    return HttpReply{200, {{"Content-Type", "application/json"}}, body.dump()};
  };
  auto refuse = [](int status, std::string why) {
    return HttpReply{status, {{"Content-Type", "text/plain"}}, std::move(why)};
  };
  return [servers, answer, refuse](const HttpExchange& in) -> HttpReply {
    if (in.method == "POST" && in.path == "/servers") {
      auto hosted = std::make_shared<Hosted>();
      std::lock_guard lock(servers->mu);
      const int id = servers->next++;
      servers->by_id[id] = hosted;
      return answer({{"id", id},
                     {"url", hosted->server.base_url()},
                     {"root", (hosted->dir.path() / "srv").string()}});
    }
    constexpr std::string_view kPrefix = "/servers/";
    if (!in.path.starts_with(kPrefix)) return refuse(404, "no such call");
    const int id = std::atoi(in.path.c_str() + kPrefix.size());
    std::shared_ptr<Hosted> hosted;
    {
      std::lock_guard lock(servers->mu);
      auto it = servers->by_id.find(id);
      if (it == servers->by_id.end()) return refuse(404, "no such server");
      hosted = it->second;
      if (in.method == "DELETE") {
        servers->by_id.erase(it);
        return answer(json::object());
      }
    }
    const json call = json::parse(in.body, nullptr, false);
    if (!call.is_object() || !call.contains("op")) return refuse(400, "not a call");
    GitServer& server = hosted->server;
    try {
      const std::string op = call.at("op").get<std::string>();
      if (op == "create") {
        const auto name = call.at("name").get<std::string>();
        // Checked here, since the name becomes a path of this machine.
        if (name.empty() || name.find_first_of("/\\.") != std::string::npos) {
          return refuse(400, "a repository name is one plain word");
        }
        server.create_repo(name);
      } else if (op == "token") {
        server.require_token(call.at("token").is_null()
                                 ? std::nullopt
                                 : std::optional(call.at("token").get<std::string>()));
      } else if (op == "refuse") {
        server.refuse_all(call.at("status").get<int>());
      } else if (op == "fault") {
        server.set_fault(static_cast<GitRoute>(call.at("route").get<int>()),
                         reply_from(call.at("reply")));
      } else if (op == "clear_faults") {
        server.clear_faults();
      } else if (op == "requests") {
        json list = json::array();
        for (const auto& r : server.requests()) list.push_back(exchange_json(r));
        return answer({{"requests", std::move(list)}});
      } else if (op == "clear_requests") {
        server.clear_requests();
      } else {
        return refuse(400, "no such call: " + op);
      }
    } catch (const json::exception& e) {
      return refuse(400, std::string("a malformed call: ") + e.what());
    }
    return answer(json::object());
  };
}

}  // namespace vq::testkit
