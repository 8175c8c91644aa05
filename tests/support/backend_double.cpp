#include "support/backend_double.hpp"

#include <httplib.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "support/git_server.hpp"

namespace vq::testkit {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') pos = 1;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(pos, end - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string hex(s.substr(i + 1, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (hex.size() == 2 && end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct Route {
  std::string name;  // as registered
  std::string method;
  std::vector<std::string> segments;
  RouteHandler handler;

  std::optional<std::map<std::string, std::string>> match(const HttpExchange& in) const {
    if (in.method != method) return std::nullopt;
    const std::vector<std::string> parts = split_path(in.path);
    if (parts.size() != segments.size()) return std::nullopt;
    std::map<std::string, std::string> params;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string& seg = segments[i];
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
        params[seg.substr(1, seg.size() - 2)] = percent_decode(parts[i]);
      } else if (seg != parts[i]) {
        return std::nullopt;
      }
    }
    return params;
  }
};

Route make_route(std::string_view name, RouteHandler handler) {
  Route r;
  r.name = std::string(name);
  const std::size_t space = name.find(' ');
  r.method = std::string(name.substr(0, space));
  r.segments = split_path(name.substr(space + 1));
  r.handler = std::move(handler);
  return r;
}

std::string random_word(std::size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 gen(std::random_device{}());
  std::lock_guard lock(mu);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(gen() & 0xff));
    out += buf;
  }
  return out;
}

const std::vector<std::string> kInviteLandingOrder = {
    "session",         "org",        "assessment", "assessment_name", "profile",       "state",
    "time_limit_secs", "expires_at", "brief",      "consent",         "start_command", "opened_at",
    "practice",        "brand",      "schedule",   "workspace_dir"};
const std::vector<std::string> kClaimOrder = {"session",   "credential", "manifest",  "server_time",
                                              "workspace", "live",       "disclosure"};
const std::vector<std::string> kWaitOrder = {"state", "lobby"};
const std::vector<std::string> kCallLinkOrder = {"url", "expires_at", "lobby"};
const std::vector<std::string> kRecordLinkOrder = {"url", "expires_at"};
const std::vector<std::string> kWorkspaceOrder = {"remote", "commit", "branch", "token",
                                                  "expires_at"};
const std::vector<std::string> kReattachOrder = {
    "session", "credential", "manifest", "server_time", "epoch", "stored_through", "chain_head"};

bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Answer Answer::json(int status, const nlohmann::json& body) {
  return Answer{status, body.dump(), {{"Content-Type", "application/json"}}, {}};
}

Answer Answer::error(int status, std::string_view code, std::string_view message) {
  return json(status, {{"error", code}, {"message", message}});
}

Answer Answer::raw(int status, std::string body, HeaderPairs headers) {
  return Answer{status, std::move(body), std::move(headers), {}};
}

HttpReply Answer::reply() const {
  return HttpReply{status, headers, body};
}

nlohmann::json array_form(const nlohmann::json& object, const std::vector<std::string>& order) {
  json out = json::array();
  for (const auto& key : order) out.push_back(object.contains(key) ? object.at(key) : json());
  return out;
}

std::string rfc3339(Clock::time_point at) {
  const time::Civil c = time::to_civil(time::from_system(at));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

struct BackendDouble::Impl {
  BackendDouble* self = nullptr;
  mutable std::mutex mu;
  std::vector<Route> routes;
  std::map<std::string, std::deque<Answer>> scripts;
  std::map<std::string, BackendSession> sessions;
  std::map<std::string, HttpReply> files;
  // Every request with the route it matched ("" for none, "git" for the git server).
  std::vector<std::pair<std::string, HttpExchange>> log;
  bool array = false;
  std::function<HttpExchange(const HttpExchange&)> redactor;
  std::optional<std::string> git_base;  // "http://127.0.0.1:{port}"
  std::unique_ptr<HttpServer> http;

  HttpReply handle(const HttpExchange& in) {
    if (in.path.rfind("/git/", 0) == 0) {
      std::optional<std::string> git;
      {
        std::lock_guard lock(mu);
        git = git_base;
        log.emplace_back("git", in);
      }
      if (git) return forward_git(*git, in);
      return Answer::error(404, "not_found", "no git server").reply();
    }
    const Route* found = nullptr;
    std::map<std::string, std::string> params;
    RouteHandler handler;
    std::optional<Answer> scripted;
    std::optional<HttpReply> file;
    {
      std::lock_guard lock(mu);
      for (const auto& r : routes) {
        if (auto p = r.match(in)) {
          found = &r;
          params = std::move(*p);
          break;
        }
      }
      log.emplace_back(found ? found->name : std::string(), redactor ? redactor(in) : in);
      if (found) {
        handler = found->handler;
        auto& queue = scripts[found->name];
        if (!queue.empty()) {
          scripted = std::move(queue.front());
          queue.pop_front();
        }
      } else if (in.method == "GET") {
        if (auto it = files.find(in.path); it != files.end()) file = it->second;
      }
    }
    if (scripted) {
      if (scripted->delay.count() > 0) std::this_thread::sleep_for(scripted->delay);
      return scripted->reply();
    }
    if (file) return *file;
    if (!handler)
      return Answer::error(404, "not_found", "no route " + in.method + " " + in.path).reply();
    RouteCall call{in, std::move(params), *self};
    return handler(call);
  }

  static HttpReply forward_git(const std::string& base, const HttpExchange& in) {
    httplib::Client client(base);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    std::string content_type;
    for (const auto& [k, v] : in.headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "host" || lower == "content-length" || lower == "transfer-encoding") continue;
      if (lower == "content-type") {
        content_type = v;
        continue;
      }
      headers.emplace(k, v);
    }
    std::string target = in.path.substr(4);  // keeps the "/" after "/git"
    if (!in.query.empty()) target += "?" + in.query;
    httplib::Result res = in.method == "POST" ? client.Post(target, headers, in.body, content_type)
                                              : client.Get(target, headers);
    if (!res) return HttpReply{502, {}, "the git server did not answer"};
    HttpReply out{res->status, {}, res->body};
    for (const auto& [k, v] : res->headers) {
      if (k == "Content-Length" || k == "Transfer-Encoding" || k == "Connection" ||
          k == "Keep-Alive") {
        continue;
      }
      out.headers.emplace_back(k, v);
    }
    return out;
  }

  HttpReply answer(int status, const json& object, const std::vector<std::string>& order) {
    bool as_array = false;
    {
      std::lock_guard lock(mu);
      as_array = array;
    }
    return Answer::json(status, as_array ? testkit::array_form(object, order) : object).reply();
  }

  // ---- built-in routes

  json landing(const BackendSession& s) const {
    json consent = {
        {"text", s.consent_text}, {"observers", s.consent_observers},
        {"content", s.content},   {"digest", crypto::sha256_hex(s.consent_text)},
        {"call", s.live},         {"disclosure", s.disclosure ? *s.disclosure : json()}};
    return {{"session", s.id},
            {"org", "Example Org"},
            {"assessment", "asm_example"},
            {"assessment_name", "Practice task"},
            {"profile", s.profile},
            {"state", s.state},
            {"time_limit_secs", s.time_limit_secs},
            {"expires_at", rfc3339(Clock::now() + std::chrono::hours(24))},
            {"brief", s.brief ? json(*s.brief) : json()},
            {"consent", consent},
            {"start_command", "vantorque start " + s.id + "#" + s.token},
            {"opened_at", rfc3339(Clock::now())},
            {"practice", false},
            {"brand", {{"display_name", "Example Org"}, {"show_name", true}, {"logo", nullptr}}},
            {"schedule", nullptr},
            {"workspace_dir", nullptr}};
  }

  // The refusal of an invite that cannot be opened or claimed now, if any.
  static std::optional<HttpReply> invite_refusal(const BackendSession& s) {
    if (s.state == "expired") {
      return Answer::error(410, "invite_expired", "this invite has expired").reply();
    }
    if (s.state != "invited") {
      return Answer::error(409, "invite_used", "this invite was already used").reply();
    }
    if (s.opens_at && Clock::now() < *s.opens_at) {
      return Answer::error(425, "too_early", "opens at " + rfc3339(*s.opens_at)).reply();
    }
    return std::nullopt;
  }

  HttpReply open_invite(RouteCall& call) {
    const json body = json::parse(call.request.body, nullptr, false);
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string()) {
      return Answer::error(400, "bad_request", "expected {\"token\": ...}").reply();
    }
    std::unique_lock lock(mu);
    auto it = sessions.find(call.params["id"]);
    if (it == sessions.end() || it->second.token != body["token"].get<std::string>()) {
      return Answer::error(404, "not_found", "no such invite").reply();
    }
    if (auto refused = invite_refusal(it->second)) return *refused;
    const json out = landing(it->second);
    lock.unlock();
    return answer(200, out, kInviteLandingOrder);
  }

  HttpReply claim(RouteCall& call) {
    const json body = json::parse(call.request.body, nullptr, false);
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
      return body[key].get<std::string>();
    };
    const auto token = text("token"), key = text("public_key");
    if (!token || !key || !text("cli_version") || !text("platform")) {
      return Answer::error(400, "bad_request", "expected a claim request").reply();
    }
    if (!is_lower_hex64(*key)) {
      return Answer::error(400, "bad_request", "public_key must be 64 lowercase hex").reply();
    }
    std::unique_lock lock(mu);
    BackendSession* s = nullptr;
    for (auto& [id, candidate] : sessions) {
      if (candidate.token == *token || candidate.boot_token == *token) s = &candidate;
    }
    if (s == nullptr) return Answer::error(404, "not_found", "no such invite").reply();
    if (auto refused = invite_refusal(*s)) return *refused;
    s->state = "claimed";
    s->credential = "sct_" + random_word(16);
    s->public_key = *key;
    s->cli_version = *text("cli_version");
    s->platform = *text("platform");
    const json out = {{"session", s->id},
                      {"credential", s->credential},
                      {"manifest", s->manifest},
                      {"server_time", rfc3339(Clock::now())},
                      {"workspace", s->workspace ? *s->workspace : json()},
                      {"live", s->live},
                      {"disclosure", s->disclosure ? *s->disclosure : json()}};
    lock.unlock();
    return answer(200, out, kClaimOrder);
  }

  HttpReply wait(RouteCall& call) {
    if (auto refused = self->check_bearer(call)) return *refused;
    std::unique_lock lock(mu);
    const BackendSession& s = sessions.at(call.params["id"]);
    json out = {{"state", s.state}, {"lobby", nullptr}};
    if (s.live && s.state == "claimed" && !s.interview_started) {
      out["lobby"] = {{"ends_at", rfc3339(s.lobby_ends_at)}};
    } else if (s.live && s.state == "claimed") {
      out["state"] = "active";
    }
    lock.unlock();
    return answer(200, out, kWaitOrder);
  }

  HttpReply call_link(RouteCall& call) {
    if (auto refused = self->check_bearer(call)) return *refused;
    const json body = json::parse(call.request.body, nullptr, false);
    if (!body.is_object() || !body.contains("consent_text") || !body["consent_text"].is_string() ||
        !body.contains("consent_digest") || !body["consent_digest"].is_string()) {
      return Answer::error(400, "bad_request", "expected a call-link request").reply();
    }
    const std::string text = body["consent_text"], digest = body["consent_digest"];
    if (crypto::sha256_hex(text) != digest) {
      return Answer::error(400, "bad_consent", "the digest does not match the text").reply();
    }
    const std::string id = call.params["id"];
    std::unique_lock lock(mu);
    BackendSession& s = sessions.at(id);
    s.accepted_consent_text = text;
    s.accepted_consent_digest = digest;
    const json out = {{"url", self->url("/call/" + id)},
                      {"expires_at", rfc3339(Clock::now() + std::chrono::hours(2))},
                      {"lobby", {{"ends_at", rfc3339(s.lobby_ends_at)}}}};
    lock.unlock();
    return answer(200, out, kCallLinkOrder);
  }

  HttpReply record_link(RouteCall& call) {
    if (auto refused = self->check_bearer(call)) return *refused;
    const json out = {{"url", self->url("/record/" + call.params["id"])},
                      {"expires_at", rfc3339(Clock::now() + std::chrono::hours(24 * 7))}};
    return answer(200, out, kRecordLinkOrder);
  }

  HttpReply workspace(RouteCall& call) {
    if (auto refused = self->check_bearer(call)) return *refused;
    std::unique_lock lock(mu);
    const BackendSession& s = sessions.at(call.params["id"]);
    if (!s.workspace)
      return Answer::error(404, "not_found", "this session has no workspace").reply();
    const json out = *s.workspace;
    lock.unlock();
    return answer(200, out, kWorkspaceOrder);
  }

  HttpReply reattach(RouteCall& call) {
    const json body = json::parse(call.request.body, nullptr, false);
    if (!body.is_object() || !body.contains("public_key") || !body["public_key"].is_string() ||
        !is_lower_hex64(body["public_key"].get<std::string>())) {
      return Answer::error(400, "bad_request", "expected a reattach request").reply();
    }
    std::unique_lock lock(mu);
    auto it = sessions.find(call.params["id"]);
    if (it == sessions.end()) return Answer::error(404, "not_found", "no such session").reply();
    BackendSession& s = it->second;
    if (s.state == "invited") {
      return Answer::error(409, "not_claimed", "this session was not claimed yet").reply();
    }
    if (s.state != "claimed" && s.state != "active") {
      return Answer::error(410, "session_closed", "this session has ended").reply();
    }
    s.public_key = body["public_key"];
    s.epoch += 1;
    const json out = {{"session", s.id},           {"credential", s.credential},
                      {"manifest", s.manifest},    {"server_time", rfc3339(Clock::now())},
                      {"epoch", s.epoch},          {"stored_through", s.stored_through},
                      {"chain_head", s.chain_head}};
    lock.unlock();
    return answer(200, out, kReattachOrder);
  }
};

BackendDouble::BackendDouble() : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  Impl* impl = impl_.get();
  add_route(kOpenInvite, [impl](RouteCall& c) { return impl->open_invite(c); });
  add_route(kClaim, [impl](RouteCall& c) { return impl->claim(c); });
  add_route(kWait, [impl](RouteCall& c) { return impl->wait(c); });
  add_route(kCallLink, [impl](RouteCall& c) { return impl->call_link(c); });
  add_route(kRecordLink, [impl](RouteCall& c) { return impl->record_link(c); });
  add_route(kWorkspace, [impl](RouteCall& c) { return impl->workspace(c); });
  add_route(kReattach, [impl](RouteCall& c) { return impl->reattach(c); });
  impl_->http =
      std::make_unique<HttpServer>([impl](const HttpExchange& in) { return impl->handle(in); });
}

BackendDouble::~BackendDouble() {
  impl_->http.reset();
}

std::string BackendDouble::url(std::string_view path) const {
  return impl_->http->url(path);
}

void BackendDouble::add_route(std::string_view route, RouteHandler handler) {
  Route r = make_route(route, std::move(handler));
  std::lock_guard lock(impl_->mu);
  for (auto& existing : impl_->routes) {
    if (existing.name == r.name) {
      existing = std::move(r);
      return;
    }
  }
  impl_->routes.push_back(std::move(r));
}

void BackendDouble::script(std::string_view route, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::string(route)].push_back(std::move(answer));
}

void BackendDouble::script(std::string_view route, std::vector<Answer> answers) {
  for (auto& a : answers) script(route, std::move(a));
}

void BackendDouble::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

void BackendDouble::set_array_form(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->array = on;
}

bool BackendDouble::array_form() const {
  std::lock_guard lock(impl_->mu);
  return impl_->array;
}

Invite BackendDouble::create_invite(InviteOptions options) {
  BackendSession s;
  s.id = options.session_id.value_or("ses_" + random_word(8));
  s.token = "inv_" + random_word(12);
  s.boot_token = std::move(options.boot_token);
  s.manifest = std::move(options.manifest);
  if (s.manifest.is_object()) s.manifest["session"] = s.id;
  s.profile = std::move(options.profile);
  s.live = options.live;
  s.lobby_ends_at = Clock::now() + std::chrono::minutes(30);
  s.time_limit_secs = options.time_limit_secs;
  s.brief = std::move(options.brief);
  s.consent_text = std::move(options.consent_text);
  if (options.consent_observers) {
    s.consent_observers = std::move(*options.consent_observers);
  } else if (s.manifest.is_object() && s.manifest.contains("observer") &&
             s.manifest["observer"].is_array()) {
    for (const auto& o : s.manifest["observer"]) {
      if (o.is_object() && o.contains("id") && o["id"].is_string()) {
        s.consent_observers.push_back(o["id"]);
      }
    }
  }
  s.content = std::move(options.content);
  s.disclosure = std::move(options.disclosure);
  s.workspace = std::move(options.workspace);
  Invite out{s.id, s.token, url("/start/" + s.id) + "#" + s.token};
  std::lock_guard lock(impl_->mu);
  impl_->sessions[s.id] = std::move(s);
  return out;
}

std::optional<BackendSession> BackendDouble::session(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(std::string(id));
  if (it == impl_->sessions.end()) return std::nullopt;
  return it->second;
}

bool BackendDouble::update_session(std::string_view id,
                                   const std::function<void(BackendSession&)>& change) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(std::string(id));
  if (it == impl_->sessions.end()) return false;
  change(it->second);
  return true;
}

void BackendDouble::start_interview(std::string_view id) {
  update_session(id, [](BackendSession& s) { s.interview_started = true; });
}

std::string BackendDouble::reattach_url(std::string_view id) const {
  return url("/vm/" + std::string(id) + "/reattach");
}

std::optional<HttpReply> BackendDouble::check_bearer(const RouteCall& call) const {
  auto it_id = call.params.find("id");
  const std::optional<std::string> auth = call.request.header("Authorization");
  std::lock_guard lock(impl_->mu);
  if (it_id != call.params.end()) {
    auto it = impl_->sessions.find(it_id->second);
    if (it != impl_->sessions.end() && !it->second.credential.empty() &&
        auth == "Bearer " + it->second.credential) {
      return std::nullopt;
    }
  }
  return Answer::error(401, "unauthorized", "missing or wrong session credential").reply();
}

std::string BackendDouble::serve(std::string_view path, std::string body,
                                 std::string content_type) {
  std::lock_guard lock(impl_->mu);
  impl_->files[std::string(path)] =
      HttpReply{200, {{"Content-Type", std::move(content_type)}}, std::move(body)};
  return impl_->http->url(path);
}

void BackendDouble::front_git(const GitServer& git) {
  std::lock_guard lock(impl_->mu);
  impl_->git_base = git.base_url();
}

std::string BackendDouble::git_url(std::string_view repo) const {
  return url("/git/" + std::string(repo) + ".git");
}

nlohmann::json BackendDouble::workspace_credential(std::string remote, std::string commit,
                                                   std::string branch, std::string token) {
  return {{"remote", std::move(remote)},
          {"commit", std::move(commit)},
          {"branch", std::move(branch)},
          {"token", std::move(token)},
          {"expires_at", rfc3339(Clock::now() + std::chrono::hours(24))}};
}

std::vector<HttpExchange> BackendDouble::requests() const {
  std::lock_guard lock(impl_->mu);
  std::vector<HttpExchange> out;
  for (const auto& [route, in] : impl_->log) out.push_back(in);
  return out;
}

std::vector<HttpExchange> BackendDouble::requests(std::string_view route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<HttpExchange> out;
  for (const auto& [name, in] : impl_->log) {
    if (name == route) out.push_back(in);
  }
  return out;
}

void BackendDouble::set_redactor(std::function<HttpExchange(const HttpExchange&)> redactor) {
  std::lock_guard lock(impl_->mu);
  impl_->redactor = std::move(redactor);
}

void BackendDouble::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace vq::testkit
