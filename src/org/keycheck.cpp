#include "org/keycheck.hpp"

#include <nlohmann/json.hpp>

#include "base/contexts.hpp"
#include "base/crypto.hpp"
#include "base/json/json_reader.hpp"
#include "base/time.hpp"
#include "org/api.hpp"
#include "org/error.hpp"
#include "session/http.hpp"

namespace vq::org {

namespace http = session::http;

KeyCheck check_org_key(std::string_view api, std::string_view key,
                       std::chrono::nanoseconds timeout) {
  auto unreachable = [](std::string message) {
    return KeyCheck{KeyCheck::Kind::Unreachable, std::nullopt, 0, std::move(message)};
  };
  auto client = session::resolve::http_client(timeout);
  if (!client.ok()) return unreachable(client.error().to_string());
  const std::string url = std::string(api) + "/public/v1/whoami";
  auto header = bearer_header(url, key);
  if (!header.ok()) return unreachable(header.error().to_string());
  http::Request request("GET", url);
  request.headers.push_back(std::move(header).value());
  auto sent = client->send(request);
  if (!sent.ok()) {
    return unreachable("could not reach " + ctx::url_for_message(api) + ": " +
                       sent.error().to_string());
  }
  const std::string& body = sent->body;
  if (sent->success()) {
    KeyCheck valid{KeyCheck::Kind::Valid, std::nullopt, 0, {}};
    auto value = json::parse(body);
    if (value.ok() && value->is_object()) {
      auto it = value->find("org");
      if (it != value->end() && it->is_string()) valid.org = it->get<std::string>();
    }
    return valid;
  }
  if (sent->status == 401 || sent->status == 403) {
    // The backend may repeat the key in its message, which doctor and the MCP gate show.
    return KeyCheck{KeyCheck::Kind::Rejected, std::nullopt, sent->status,
                    redact_secret(api_failure(sent->status, body).message, key)};
  }
  return unreachable(ctx::url_for_message(url) + " answered HTTP " + std::to_string(sent->status));
}

std::string session_id_from_seed(std::string_view seed) {
  const auto digest = crypto::sha256(seed);
  return "ses_" + crypto::hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

OrgMcpState prepare_mcp_server(std::variant<McpKey, OrgError> key) {
  if (const auto* k = std::get_if<McpKey>(&key); k && !is_org_api_key(k->token)) {
    key = OrgError::make("not_an_api_key",
                         "this token is not an org API key (" + std::string(kOrgKeyPrefix) +
                             "…): run `vantorque login`, or make a key under Settings → API "
                             "keys");
  }
  const std::int64_t nanos = std::max<std::int64_t>(0, time::unix_nanos(time::now_utc()));
  const std::string seed = std::to_string(::getpid()) + ":" + std::to_string(nanos);
  return OrgMcpState{std::move(key), session_id_from_seed(seed), std::nullopt};
}

McpKeyCheck check_key_for_mcp(const OrgMcpState& state, std::chrono::nanoseconds timeout) {
  if (const auto* error = std::get_if<OrgError>(&state.key)) {
    if (error->code == "not_logged_in") {
      return McpKeyCheck{McpKeyCheck::Kind::Fatal,
                         "vantorque mcp: " + error->message +
                             " (no --token, VANTORQUE_TOKEN, VANTORQUE_ORG_TOKEN or stored "
                             "login). Run `vantorque login` (or set VANTORQUE_TOKEN to an org "
                             "API key), then reconnect the vantorque MCP server."};
    }
    return McpKeyCheck{McpKeyCheck::Kind::Fatal, "vantorque mcp: " + error->message};
  }
  const auto& key = std::get<McpKey>(state.key);
  KeyCheck check = check_org_key(key.api, key.token, timeout);
  switch (check.kind) {
    case KeyCheck::Kind::Valid:
      return McpKeyCheck{McpKeyCheck::Kind::Ok, {}};
    case KeyCheck::Kind::Rejected:
      return McpKeyCheck{McpKeyCheck::Kind::Fatal,
                         "vantorque mcp: " + rejected_key_message(key.source, key.api, check.status,
                                                                  check.message)};
    case KeyCheck::Kind::Unreachable:
      break;
  }
  return McpKeyCheck{McpKeyCheck::Kind::Warning,
                     "vantorque mcp: warning: could not check the org API key from " +
                         token_source_text(key.source) + " (" + check.message +
                         "); serving anyway"};
}

std::vector<std::pair<session::LoginInfo, std::string>> find_other_stored_key(
    const session::UserConfig& config, const std::optional<std::string>& key_in_use) {
  std::vector<const session::LoginInfo*> candidates;
  if (config.login) candidates.push_back(&*config.login);
  for (const auto& other : config.other_logins) candidates.push_back(&other);
  std::vector<std::pair<session::LoginInfo, std::string>> out;
  for (const auto* candidate : candidates) {
    if (!candidate->org_id) continue;
    StoredLookup lookup = find_stored_login(config, candidate->api, candidate->org_id);
    const auto* found = lookup.found();
    if (found == nullptr || !is_org_api_key(found->token)) continue;
    if (key_in_use && found->token == *key_in_use) continue;
    out.emplace_back(found->login, found->token);
  }
  return out;
}

}  // namespace vq::org
