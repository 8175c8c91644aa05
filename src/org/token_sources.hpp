// Where a command finds its organisation token, in order: --token, VANTORQUE_TOKEN,
// VANTORQUE_ORG_TOKEN, then a login stored in config.toml; how a stored login is chosen among
// several; how the token's origin is named in messages; and the message for a rejected key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "org/error.hpp"
#include "platform/credential_store.hpp"
#include "platform/env.hpp"
#include "session/config.hpp"

namespace vq::org {

// Every organisation API key the backend issues begins with this text; any other token is a
// static organisation token.
inline constexpr std::string_view kOrgKeyPrefix = "vqk_";

// At least four characters and beginning with the organisation key prefix.
bool is_org_api_key(std::string_view token);

struct TokenSource {
  enum class Kind { Flag, Env, Stored };
  Kind kind = Kind::Stored;
  std::string env_name;            // with Env: "VANTORQUE_TOKEN" or "VANTORQUE_ORG_TOKEN"
  std::optional<std::string> org;  // the organisation named with it, if any

  friend bool operator==(const TokenSource&, const TokenSource&) = default;
};

struct StoredLookup {
  struct NotFound {};
  struct Ambiguous {
    std::vector<std::string> labels;  // in file order
  };
  struct Found {
    session::LoginInfo login;  // the legacy record when the token came without one
    std::string token;
  };
  std::variant<NotFound, Ambiguous, Found> result;

  const Found* found() const { return std::get_if<Found>(&result); }
};

// Chooses the stored login for `api` (and `org`, an organisation id or name) and reads its
// token through the credential store (the process's unless one is given).
StoredLookup find_stored_login(const session::UserConfig& config, std::string_view api,
                               const std::optional<std::string>& org,
                               platform::CredentialStore* store = nullptr);

// `org_name` (also empty), else `org_id`, else "(unknown org)".
std::string login_label(const session::LoginInfo& login);

// The options of a command that take part: --token (given, maybe empty) and --org.
struct TokenOptions {
  std::optional<std::string> token = std::nullopt;
  std::optional<std::string> org = std::nullopt;
  platform::CredentialStore* store = nullptr;  // where stored logins are read; none: the process's
};

struct ResolvedToken {
  std::string token;
  TokenSource source;
};

// The token and where it came from; OrgError "usage" (several logins) or "not_logged_in".
std::variant<ResolvedToken, OrgError> resolve_org_token(
    const session::UserConfig& config, std::string_view api, const TokenOptions& options,
    const platform::EnvLookup& env = platform::process_env());

// The token of `export`: `explicit_token` unchanged, else the variables untrimmed, else the
// stored login of the API base; none otherwise.
std::optional<std::string> token_for_export(
    const session::UserConfig& config, std::string_view api,
    const std::optional<std::string>& explicit_token,
    const platform::EnvLookup& env = platform::process_env());

// "--token", the variable's name or "the stored login (`vantorque login`)", with
// " for org {org}" when the source names one.
std::string token_source_text(const TokenSource& source);

// "the org API key from {source} was rejected by {api} ({detail}). {hint}"
std::string rejected_key_message(const TokenSource& source, std::string_view api,
                                 std::uint16_t status, std::string_view message);

}  // namespace vq::org
