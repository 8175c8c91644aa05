// A fake backend for tests: the session API on the loopback HTTP server, with invites and
// sessions it makes itself, scripted answers per route, every request recorded, static files
// (workspace archives) and, optionally, a git server behind "/git/".
//
//   testkit::BackendDouble backend;
//   auto invite = backend.create_invite({.manifest = manifest_json, .live = true});
//   // invite.link: "http://127.0.0.1:{port}/start/{session}#{token}"
//   backend.script(testkit::BackendDouble::kClaim, testkit::Answer::error(429, "", "slow down"));
//   ... run the program ...
//   EXPECT_EQ(backend.requests(testkit::BackendDouble::kClaim).size(), 2u);
//
// Routes are named "{METHOD} {pattern}", a pattern being a path whose "{name}" segments match
// any one segment (percent-decoded into the call's params). A scripted answer for a route is
// used once, first in first out, before the route's own handler; with no script left the
// handler answers. Adding a route:
//
//   backend.add_route("POST /v1/sessions/{id}/heartbeat", [&](testkit::RouteCall& call) {
//     if (auto refused = call.backend.check_bearer(call)) return *refused;
//     return testkit::Answer::json(200, {{"ok", true}}).reply();
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"

namespace vq::testkit {

class GitServer;
class BackendDouble;

// One scripted answer: a status, the body bytes and headers, after an optional delay.
struct Answer {
  int status = 200;
  std::string body;
  HeaderPairs headers;
  std::chrono::milliseconds delay{0};

  // A JSON body (an object, or the array form of a record) with its content type.
  static Answer json(int status, const nlohmann::json& body);
  // The backend's error body {"error": code, "message": message}.
  static Answer error(int status, std::string_view code, std::string_view message);
  // Any bytes as the body, without a content type unless given.
  static Answer raw(int status, std::string body, HeaderPairs headers = {});

  HttpReply reply() const;
};

// The array form of a record: the object's values in `order` (an absent key as null).
nlohmann::json array_form(const nlohmann::json& object, const std::vector<std::string>& order);

// An RFC 3339 UTC timestamp ("2030-01-02T03:04:05Z").
std::string rfc3339(std::chrono::system_clock::time_point at);

// The backend's view of one session.
struct BackendSession {
  std::string id;
  std::string token;                      // the invite token
  std::optional<std::string> boot_token;  // a session VM's claim token
  std::string credential;                 // the session token, once claimed
  nlohmann::json manifest;                // its JSON form; `session` is this id
  std::string profile = "local";
  // "invited", "claimed", "active", "submitted", "finished" or "expired".
  std::string state = "invited";
  bool live = false;
  bool interview_started = false;
  std::chrono::system_clock::time_point lobby_ends_at;
  std::optional<std::chrono::system_clock::time_point> opens_at;  // too early before it
  std::uint64_t time_limit_secs = 3600;
  std::optional<std::string> brief;
  std::string consent_text;
  std::vector<std::string> consent_observers;
  std::string content = "full";
  std::optional<nlohmann::json> disclosure;
  std::optional<nlohmann::json> workspace;  // a WorkspaceCredential in JSON form
  // What the program sent.
  std::string public_key;
  std::string cli_version;
  std::string platform;
  std::optional<std::string> accepted_consent_text;
  std::optional<std::string> accepted_consent_digest;
  // What a re-attach answers.
  std::uint32_t epoch = 1;
  std::uint64_t stored_through = 0;
  std::string chain_head = std::string(64, '0');
};

// How an invite is made; everything but the manifest has a default.
struct InviteOptions {
  nlohmann::json manifest;                  // the manifest's JSON form
  std::optional<std::string> session_id{};  // default: a new "ses_" id
  std::string profile = "local";
  bool live = false;
  std::uint64_t time_limit_secs = 3600;
  std::optional<std::string> brief{};
  // The backend's consent wording; the program keeps what comes before its own heading
  // ("While this session runs, Vantorque records"), and nothing of a text without it.
  std::string consent_text =
      "Example Org invites you to a practice task.\n\nWhile this session runs, Vantorque "
      "records what you do.";
  // Default: the ids of the manifest's observers.
  std::optional<std::vector<std::string>> consent_observers{};
  std::string content = "full";
  std::optional<nlohmann::json> disclosure{};
  std::optional<nlohmann::json> workspace{};
  std::optional<std::string> boot_token{};
};

struct Invite {
  std::string session;
  std::string token;
  std::string link;  // "{base}/start/{session}#{token}"
};

// A route's request, with the pattern's params and the double itself.
struct RouteCall {
  const HttpExchange& request;
  std::map<std::string, std::string> params;
  BackendDouble& backend;
};

using RouteHandler = std::function<HttpReply(RouteCall&)>;

class BackendDouble {
 public:
  static constexpr std::string_view kOpenInvite = "POST /v1/invites/{id}/open";
  static constexpr std::string_view kClaim = "POST /v1/sessions/claim";
  static constexpr std::string_view kWait = "GET /v1/sessions/{id}/wait";
  static constexpr std::string_view kCallLink = "POST /v1/sessions/{id}/call-link";
  static constexpr std::string_view kRecordLink = "POST /v1/sessions/{id}/record-link";
  static constexpr std::string_view kWorkspace = "POST /v1/sessions/{id}/workspace";
  static constexpr std::string_view kReattach = "POST /vm/{id}/reattach";

  BackendDouble();
  ~BackendDouble();
  BackendDouble(const BackendDouble&) = delete;
  BackendDouble& operator=(const BackendDouble&) = delete;

  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;
  std::string base_url() const { return url(); }

  // ---- routes
  // Adds or replaces the handler of a route ("{METHOD} {pattern}").
  void add_route(std::string_view route, RouteHandler handler);
  // Queues answers for a route, used before its handler, one per request.
  void script(std::string_view route, Answer answer);
  void script(std::string_view route, std::vector<Answer> answers);
  void clear_scripts();
  // Built-in answers come in the array form of their records (top level) when set.
  void set_array_form(bool on);
  bool array_form() const;

  // ---- sessions
  Invite create_invite(InviteOptions options);
  std::optional<BackendSession> session(std::string_view id) const;
  // Changes a session under the double's lock; false when there is none.
  bool update_session(std::string_view id, const std::function<void(BackendSession&)>& change);
  // A live interview's interviewer starts it: the waiting room answers "active" from now on.
  void start_interview(std::string_view id);
  // The re-attach URL a session VM hands over.
  std::string reattach_url(std::string_view id) const;
  // The session whose credential the request's "Authorization: Bearer" names and whose id is
  // the call's `id` param; otherwise the 401 answer to give.
  std::optional<HttpReply> check_bearer(const RouteCall& call) const;

  // ---- files and git
  // Answers GET `path` with the bytes; the URL.
  std::string serve(std::string_view path, std::string body,
                    std::string content_type = "application/octet-stream");
  // Requests under "/git/" go to the git server with that prefix removed; the URL of a
  // repository through the double is url("/git/{name}.git").
  void front_git(const GitServer& git);
  std::string git_url(std::string_view repo) const;
  // A WorkspaceCredential in JSON form, valid for a day.
  static nlohmann::json workspace_credential(std::string remote, std::string commit,
                                             std::string branch, std::string token);

  // ---- what was asked
  std::vector<HttpExchange> requests() const;
  // The requests one route matched.
  std::vector<HttpExchange> requests(std::string_view route) const;
  void clear_requests();
  // What the log keeps of each request routed to a handler, in place of the request itself
  // (secrets taken out).
  void set_redactor(std::function<HttpExchange(const HttpExchange&)> redactor);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::testkit
