#include "org/api.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/contexts.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_record.hpp"
#include "base/text/utf8.hpp"
#include "org/error.hpp"
#include "session/loopback.hpp"

namespace vq::org {

namespace http = session::http;

namespace {

constexpr std::uint64_t kMaxLoginAnswerBytes = std::uint64_t{1} << 20;

struct Sent {
  std::uint16_t status = 0;
  std::string body;
};

std::string could_not_reach(std::string_view url) {
  return "could not reach " + ctx::url_for_message(url);
}

Result<Sent> send(http::Request request, std::chrono::seconds timeout) {
  VQ_ASSIGN(http::Client client, session::resolve::http_client(timeout));
  // The answers of the login side are a few small JSON records.
  request.max_body = kMaxLoginAnswerBytes;
  auto sent = client.send(request);
  // An answer cut off (or none at all) is a backend that could not be reached as well.
  if (!sent.ok()) return std::move(sent).error().context(could_not_reach(request.url));
  return Sent{sent->status, std::move(sent->body)};
}

template <class T>
Result<Answer<T>> post_json(std::string url, const json::Value& body) {
  // The PKCE verifier, the device code and the issued key travel in these bodies: they obey
  // the rule of every token-carrying request.
  if (!session::sink_api_allowed(url)) {
    return Error("refusing to log in over unencrypted HTTP to " + ctx::url_for_message(url) +
                 "; the API must use https (plain http only to this machine)");
  }
  http::Request request("POST", url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::to_compact(body);
  VQ_ASSIGN(Sent sent, send(std::move(request), kLoginTimeout));
  if (sent.status < 200 || sent.status > 299) {
    return Answer<T>{api_failure(sent.status, sent.body)};
  }
  auto decoded = json::read_json<T>(sent.body);
  if (!decoded.ok()) {
    return std::move(decoded).error().context("answer of " + ctx::url_for_message(url));
  }
  return Answer<T>{std::move(decoded).value()};
}

}  // namespace

http::ApiFailure api_failure(std::uint16_t status, std::string_view body) {
  http::ApiFailure failure = http::ApiFailure::from_body(status, body);
  if (failure.code) return failure;
  // A body with only one of the two members still says what it says.
  auto parsed = json::parse(body);
  if (!parsed.ok() || !parsed->is_object()) return failure;
  if (auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
    failure.code = utf8::replace_controls(error->get_ref<const std::string&>());
  }
  if (auto message = parsed->find("message"); message != parsed->end() && message->is_string()) {
    failure.message = utf8::replace_controls(message->get_ref<const std::string&>());
  } else if (failure.code) {
    // The code is all the body says; not the body's JSON as a message.
    failure.message = *failure.code;
  }
  return failure;
}

Result<http::Header> bearer_header(std::string_view url, std::string_view token) {
  if (!http::header_value_ok(token)) {
    return Error("the org token holds control characters, so it cannot be sent");
  }
  if (!session::sink_api_allowed(url)) {
    return Error("an org token is sent only over https, or over http to this machine");
  }
  return http::Header{"Authorization", "Bearer " + std::string(token)};
}

Result<Answer<CliLoginStarted>> start_login(std::string_view api, const LoginStartRequest& body) {
  return post_json<CliLoginStarted>(std::string(api) + "/v1/cli/logins", body.to_value());
}

Result<Answer<CliToken>> request_token(std::string_view api, const TokenRequest& body) {
  return post_json<CliToken>(std::string(api) + "/v1/cli/token", body.to_value());
}

Result<Answer<Whoami>> fetch_whoami(std::string_view api, std::string_view token) {
  const std::string url = std::string(api) + "/public/v1/whoami";
  http::Request request("GET", url);
  auto header = bearer_header(url, token);
  if (!header.ok()) return std::move(header).error().context(could_not_reach(url));
  request.headers.push_back(std::move(header).value());
  auto sent = send(std::move(request), kWhoamiTimeout);
  if (!sent.ok()) return std::move(sent).error();
  if (sent->status < 200 || sent->status > 299) {
    // The backend may repeat the key in its message.
    http::ApiFailure failure = api_failure(sent->status, sent->body);
    failure.message = redact_secret(std::move(failure.message), token);
    if (failure.code) failure.code = redact_secret(std::move(*failure.code), token);
    return Answer<Whoami>{std::move(failure)};
  }
  auto decoded = json::read_json<Whoami>(sent->body);
  if (!decoded.ok()) return std::move(decoded).error().context("whoami answer");
  return Answer<Whoami>{std::move(decoded).value()};
}

Result<std::uint16_t> revoke_key(std::string_view api, std::string_view token) {
  const std::string url = std::string(api) + "/public/v1/logout";
  http::Request request("POST", url);
  auto header = bearer_header(url, token);
  if (!header.ok()) return std::move(header).error().context(could_not_reach(url));
  request.headers.push_back(std::move(header).value());
  VQ_ASSIGN(Sent sent, send(std::move(request), kLogoutTimeout));
  return sent.status;
}

}  // namespace vq::org
