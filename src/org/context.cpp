#include "org/context.hpp"

#include "base/contexts.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "org/api.hpp"
#include "session/config.hpp"

namespace vq::org {
namespace {

namespace http = session::http;

OrgError network(std::string message) {
  return OrgError::make("network", std::move(message));
}

// The transport's own words, the outermost first.
std::string describe(const Error& error) {
  return error.to_string();
}

}  // namespace

OrgResult<OrgContext> open_org_context(const session::DataHome& home,
                                       const OrgContextOptions& options,
                                       const platform::EnvLookup& env) {
  auto config = session::UserConfig::load(session::paths::config_file(home));
  if (!config.ok()) return OrgError::make("config", config.error().to_string());
  OrgContext context;
  context.api = session::config::api_base(
      *config, options.api ? std::optional<std::string_view>(*options.api) : std::nullopt, env);
  VQ_ASSIGN(ResolvedToken resolved,
            OrgResult<ResolvedToken>(resolve_org_token(*config, context.api, options.token, env)));
  context.token = std::move(resolved.token);
  context.source = std::move(resolved.source);
  context.json = options.json;
  return context;
}

namespace {

OrgResult<nlohmann::json> call_once(const OrgContext& context, std::string_view method,
                                    std::string_view path, const QueryPairs& query,
                                    const std::optional<nlohmann::json>& body,
                                    const std::optional<std::string>& idempotency_key,
                                    const std::vector<http::Header>& headers,
                                    std::optional<std::size_t> max_answer_bytes) {
  const std::string url = context.api + std::string(path);
  const std::string unreachable = "could not reach " + ctx::url_for_message(context.api) + ": ";
  auto client = session::resolve::http_client(kCallTimeout);
  if (!client.ok()) return network(describe(client.error()));

  http::Request request{std::string(method), url};
  if (!query.empty()) {
    request.url += url.find('?') == std::string::npos ? '?' : '&';
    request.url += encode_query(query);
  }
  auto bearer = bearer_header(url, context.token);
  if (!bearer.ok()) return network(unreachable + describe(bearer.error()));
  request.headers.push_back(std::move(bearer).value());
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = vq::json::to_compact(*body);
  }
  if (idempotency_key) request.headers.push_back({"idempotency-key", *idempotency_key});
  for (const auto& header : headers) request.headers.push_back(header);

  request.max_body = max_answer_bytes.value_or(http::kMaxAnswerBytes);
  auto sent = client->send(request);
  if (!sent.ok()) {
    if (sent.error().find<http::AnswerTooLarge>() != nullptr) {
      return OrgError::make(std::string(kAnswerTooLarge),
                            "the answer of " + std::string(method) + " " + std::string(path) +
                                " is larger than " + std::to_string(*request.max_body >> 20) +
                                " MiB; ask for less (a smaller `limit`)");
    }
    // No answer, an empty one or one cut off in its body: the backend was not reached whole.
    return network(unreachable + describe(sent.error()));
  }
  const std::string text = utf8::lossy(sent->body);
  if (!sent->success()) {
    auto failure = api_failure(sent->status, text);
    return OrgError{failure.code.value_or("http_" + std::to_string(sent->status)),
                    std::move(failure.message), sent->status};
  }
  if (utf8::trim(text).empty()) return nlohmann::json(nullptr);
  auto parsed = vq::json::parse(text);
  if (!parsed.ok())
    return OrgError::make("bad_response",
                          ctx::url_for_message(url) + ": " + parsed.error().message());
  return std::move(parsed).value();
}

}  // namespace

OrgResult<nlohmann::json> call_api(const OrgContext& context, std::string_view method,
                                   std::string_view path, const QueryPairs& query,
                                   const std::optional<nlohmann::json>& body,
                                   const std::optional<std::string>& idempotency_key,
                                   const std::vector<http::Header>& headers,
                                   std::optional<std::size_t> max_answer_bytes) {
  auto result =
      call_once(context, method, path, query, body, idempotency_key, headers, max_answer_bytes);
  // A backend's message may repeat the key it was sent.
  if (!result.ok()) return redact_secret(std::move(result).error(), context.token);
  return result;
}

OrgResult<nlohmann::json> post_with_retry(const OrgContext& context, std::string_view path,
                                          const nlohmann::json& body, const std::string& key) {
  auto first = call_api(context, "POST", path, {}, body, key);
  if (first.ok() || first.error().code != "network") return first;
  return call_api(context, "POST", path, {}, body, key);
}

}  // namespace vq::org
