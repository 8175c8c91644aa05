#include "org/context.hpp"

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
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

OrgResult<nlohmann::json> call_api(const OrgContext& context, std::string_view method,
                                   std::string_view path, const QueryPairs& query,
                                   const std::optional<nlohmann::json>& body,
                                   const std::optional<std::string>& idempotency_key,
                                   const std::vector<http::Header>& headers) {
  const std::string url = context.api + std::string(path);
  auto client = session::resolve::http_client(kCallTimeout);
  if (!client.ok()) return network(describe(client.error()));

  http::Request request{std::string(method), url};
  if (!query.empty()) {
    request.url += url.find('?') == std::string::npos ? '?' : '&';
    request.url += encode_query(query);
  }
  auto bearer = bearer_header(url, context.token);
  if (!bearer.ok())
    return network("could not reach " + context.api + ": " + describe(bearer.error()));
  request.headers.push_back(std::move(bearer).value());
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = vq::json::to_compact(*body);
  }
  if (idempotency_key) request.headers.push_back({"idempotency-key", *idempotency_key});
  for (const auto& header : headers) request.headers.push_back(header);

  auto sent = client->send(request);
  if (!sent.ok()) {
    const auto* transport = sent.error().find<http::TransportError>();
    // An answer cut off in its body: the status line came, the rest did not.
    if (transport && transport->kind == http::TransportError::Kind::kReceive)
      return network(describe(sent.error()));
    return network("could not reach " + context.api + ": " + describe(sent.error()));
  }
  const std::string text = utf8::lossy(sent->body);
  if (!sent->success()) {
    auto failure = http::ApiFailure::from_body(sent->status, text);
    return OrgError{failure.code.value_or("http_" + std::to_string(sent->status)),
                    std::move(failure.message), sent->status};
  }
  if (utf8::trim(text).empty()) return nlohmann::json(nullptr);
  auto parsed = vq::json::parse(text);
  if (!parsed.ok()) return OrgError::make("bad_response", url + ": " + parsed.error().message());
  return std::move(parsed).value();
}

OrgResult<nlohmann::json> post_with_retry(const OrgContext& context, std::string_view path,
                                          const nlohmann::json& body, const std::string& key) {
  auto first = call_api(context, "POST", path, {}, body, key);
  if (first.ok() || first.error().code != "network") return first;
  return call_api(context, "POST", path, {}, body, key);
}

}  // namespace vq::org
