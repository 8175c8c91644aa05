// Whether the organisation token in use is a working organisation API key: one GET of the
// public whoami endpoint, the start-up gate of `vantorque mcp` built on it (a token that is no
// key and a rejected key are fatal, an unreachable backend only warns), and the other keys
// kept on this machine that `doctor` checks one by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "org/error.hpp"
#include "org/token_sources.hpp"
#include "session/config.hpp"

namespace vq::org {

// How long the start-up gate of `vantorque mcp` waits for its key check: the server serves after
// at most this much, whatever the backend does.
inline constexpr std::chrono::seconds kKeyCheckTimeout{5};

struct KeyCheck {
  enum class Kind { Valid, Rejected, Unreachable };
  Kind kind = Kind::Unreachable;
  std::optional<std::string> org;  // Valid: the answer's "org" when it is a string
  std::uint16_t status = 0;        // Rejected: 401 or 403
  std::string message;             // Rejected: the failure's message; Unreachable: what went wrong
};

// GET {api}/public/v1/whoami with the key; never fails, every failure is a verdict.
KeyCheck check_org_key(std::string_view api, std::string_view key,
                       std::chrono::nanoseconds timeout);

// What the start-up gate needs of an open organisation context.
struct McpKey {
  std::string api;
  std::string token;
  TokenSource source;
};

struct OrgMcpState {
  std::variant<McpKey, OrgError> key;       // the context's key, or the error that replaced it
  std::string session_id;                   // "ses_" and 32 lowercase hexadecimal digits
  std::optional<std::string> client_label;  // filled from the client's initialize
};

struct McpKeyCheck {
  enum class Kind { Ok, Warning, Fatal };
  Kind kind = Kind::Ok;
  std::string text;
};

// "ses_" and the first 16 bytes of the seed's SHA-256 in lowercase hexadecimal.
std::string session_id_from_seed(std::string_view seed);

// Replaces a token that is not an organisation API key by the OrgError "not_an_api_key";
// gives the server a session id made from the process id and the time.
OrgMcpState prepare_mcp_server(std::variant<McpKey, OrgError> key);

// The gate: Fatal for an OrgError or a rejected key, Warning when the key cannot be checked.
McpKeyCheck check_key_for_mcp(const OrgMcpState& state, std::chrono::nanoseconds timeout);

// The other organisation API keys kept on this machine, each as its stored login and token:
// the main login, then the other logins, without `org_id` skipped, and none equal to
// `key_in_use`.
std::vector<std::pair<session::LoginInfo, std::string>> find_other_stored_key(
    const session::UserConfig& config, const std::optional<std::string>& key_in_use);

}  // namespace vq::org
