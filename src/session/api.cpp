#include "session/api.hpp"

#include <functional>

#include "base/contexts.hpp"
#include "base/version.hpp"
#include "schema/mcp/org_arguments.hpp"
#include "schema/wire/requests.hpp"
#include "session/http.hpp"
#include "session/lib.hpp"
#include "session/loopback.hpp"
#include "session/paths.hpp"
#include "session/resolve.hpp"

namespace vq::session::resolve {
namespace {

// The session credential goes into the Authorization header of every later call of the
// session: one that cannot stand in a header is refused as soon as it arrives.
Result<void> credential_usable(std::string_view credential) {
  if (http::header_value_ok(credential)) return ok();
  return Error("the session credential holds control characters, so it cannot be sent");
}

// What differs between the calls.
struct Call {
  std::string method = "POST";
  std::string url;
  std::string_view server;  // as the caller named it, for "cannot reach"
  std::optional<std::string_view> bearer;
  std::optional<std::string> body;
  std::chrono::seconds timeout = kApiTimeout;
  std::string_view reading = "reading the response";
};

Result<std::string> session_url(std::string_view api, std::string_view path_template,
                                std::string_view id) {
  VQ_TRY(paths::check_session_id(id));
  return std::string(api) + api_path(path_template, percent_encode_segment(id));
}

// Sends the call and gives the answer body of a 2xx status; any other status is its ApiFailure.
Result<std::string> perform(const Call& call) {
  VQ_ASSIGN(http::Client client, http_client(call.timeout));
  http::Request request(call.method, call.url);
  if (call.bearer) {
    // The session credential never travels in the clear to another machine.
    if (!sink_api_allowed(call.url)) {
      return Error("the session credential is sent only over https, or over http to this machine")
          .context(ctx::cannot_reach(call.server));
    }
    if (!http::header_value_ok(*call.bearer)) {
      return Error("the session credential is not a valid header value")
          .context(ctx::cannot_reach(call.server));
    }
    request.headers.push_back({"Authorization", "Bearer " + std::string(*call.bearer)});
  }
  if (call.body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *call.body;
  }
  bool arrived = false;
  auto sent = client.send_reading(request, arrived);
  if (!sent.ok()) {
    // A failure once the answer began is a failure to read it, whatever its status.
    if (arrived) return std::move(sent).error().context(std::string(call.reading));
    return std::move(sent).error().context(ctx::cannot_reach(call.server));
  }
  if (!sent->success()) return http::ApiFailure::from_body(sent->status, sent->body).to_error();
  return std::move(sent->body);
}

template <class T>
Result<T> decode(Result<std::string> body, const std::string& url,
                 Result<T> (*from_json)(std::string_view)) {
  if (!body.ok()) return std::move(body).error();
  auto decoded = from_json(*body);
  if (!decoded.ok()) {
    return std::move(decoded).error().context("bad response from " + ctx::url_for_message(url));
  }
  return decoded;
}

std::string serialized(const auto& request) {
  std::string out;
  request.serialize(out);
  return out;
}

}  // namespace

std::string percent_encode_segment(std::string_view text) {
  return schema::mcp::percent_encode_id(text);
}

Result<ClaimAnswer> parse_claim_response(std::string_view body) {
  auto response = schema::ClaimResponse::from_json(body);
  if (!response.ok()) return std::move(response).error().context("bad claim response");
  if (auto usable = credential_usable(response->credential); !usable.ok())
    return std::move(usable).error().context("bad claim response");
  ClaimAnswer out{std::move(*response), std::nullopt};
  out.workspace = out.response.workspace;
  return out;
}

Result<schema::InviteLanding> open_invite(std::string_view api, std::string_view id,
                                          std::string_view token) {
  Call call;
  VQ_ASSIGN(call.url, session_url(api, "/v1/invites/{id}/open", id));
  call.server = api;
  call.body = serialized(schema::InviteOpenRequest{std::string(token)});
  return decode<schema::InviteLanding>(perform(call), call.url, &schema::InviteLanding::from_json);
}

Result<ClaimAnswer> claim(std::string_view api, std::string_view token,
                          std::string_view public_key) {
  Call call;
  call.url = std::string(api) + "/v1" + "/sessions/claim";
  call.server = api;
  call.body = serialized(schema::ClaimRequest{std::string(token), std::string(public_key),
                                              std::string(kVersion), lib::platform()});
  call.reading = "reading claim response";
  VQ_ASSIGN(std::string body, perform(call));
  return parse_claim_response(body);
}

Result<schema::SessionWait> wait_lobby(std::string_view api, std::string_view session,
                                       std::string_view credential) {
  Call call;
  call.method = "GET";
  VQ_ASSIGN(call.url, session_url(api, "/v1/sessions/{id}/wait", session));
  call.server = api;
  call.bearer = credential;
  call.timeout = kWaitTimeout;
  return decode<schema::SessionWait>(perform(call), call.url, &schema::SessionWait::from_json);
}

Result<schema::CallLink> fetch_call_link(std::string_view api, std::string_view session,
                                         std::string_view credential, std::string_view consent_text,
                                         std::string_view consent_digest) {
  Call call;
  VQ_ASSIGN(call.url, session_url(api, "/v1/sessions/{id}/call-link", session));
  call.server = api;
  call.bearer = credential;
  call.body =
      serialized(schema::CallLinkRequest{std::string(consent_text), std::string(consent_digest)});
  return decode<schema::CallLink>(perform(call), call.url, &schema::CallLink::from_json);
}

Result<schema::ReattachResponse> reattach(std::string_view url, std::string_view public_key) {
  Call call;
  call.url = std::string(url);
  call.server = url;
  call.body = serialized(
      schema::ReattachRequest{std::string(public_key), std::string(kVersion), lib::platform()});
  call.reading = "reading reattach response";
  VQ_ASSIGN(std::string body, perform(call));
  auto decoded = schema::ReattachResponse::from_json(body);
  if (!decoded.ok()) return std::move(decoded).error().context("bad reattach response");
  if (auto usable = credential_usable(decoded->credential); !usable.ok())
    return std::move(usable).error().context("bad reattach response");
  return decoded;
}

Result<schema::RecordLink> fetch_record_link(std::string_view api, std::string_view session,
                                             std::string_view credential) {
  Call call;
  VQ_ASSIGN(call.url, session_url(api, "/v1/sessions/{id}/record-link", session));
  call.server = api;
  call.bearer = credential;
  return decode<schema::RecordLink>(perform(call), call.url, &schema::RecordLink::from_json);
}

Result<schema::WorkspaceCredential> fetch_workspace_access(std::string_view api,
                                                           std::string_view session,
                                                           std::string_view credential) {
  Call call;
  VQ_ASSIGN(call.url, session_url(api, "/v1/sessions/{id}/workspace", session));
  call.server = api;
  call.bearer = credential;
  return decode<schema::WorkspaceCredential>(perform(call), call.url,
                                             &schema::WorkspaceCredential::from_json);
}

}  // namespace vq::session::resolve
