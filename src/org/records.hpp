// The records of the login API and of the public whoami endpoint: the scopes an organisation
// API key can carry, the key and whoami answers, the login start and token answers, and the two
// request bodies. Answers are read by the typed record reader (object or array form, exact
// messages with the position); request bodies are JSON values whose members come out sorted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/json/json_record.hpp"
#include "base/time.hpp"

namespace vq::org {

// The twelve permissions of an organisation API key, in their wire order.
enum class ApiScope : std::uint8_t {
  AssessmentsRead,
  InvitesWrite,
  SessionsRead,
  ScorecardsRead,
  CandidatesRead,
  JobsRead,
  MembersRead,
  AssessmentsWrite,
  JobsWrite,
  DecisionsWrite,
  ReferralsRead,
  ReferralsWrite,
};

inline constexpr std::array<std::string_view, 12> kApiScopeNames = {
    "assessments:read", "invites:write",   "sessions:read",  "scorecards:read",
    "candidates:read",  "jobs:read",       "members:read",   "assessments:write",
    "jobs:write",       "decisions:write", "referrals:read", "referrals:write",
};

std::string_view as_str(ApiScope scope);
json::Value to_value(ApiScope scope);

struct ApiKey {
  std::string id;
  std::string name;
  std::vector<ApiScope> scopes;
  std::string prefix;
  time::Instant created_at;
  std::optional<std::string> created_by;
  std::optional<time::Instant> last_used_at;
  std::optional<time::Instant> revoked_at;
  std::optional<std::string> connection;
  std::optional<time::Instant> expires_at;

  static const json::Record<ApiKey>& json_record();
  // Members sorted by name; absent created_by, last_used_at, revoked_at, expires_at as null,
  // an absent connection left out.
  json::Value to_value() const;
};

struct Whoami {
  std::string org;
  std::optional<std::string> org_name;
  std::optional<std::string> role;
  bool staff = false;
  std::vector<ApiScope> scopes;
  ApiKey key;

  static const json::Record<Whoami>& json_record();
};

struct CliLoginStarted {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;

  static const json::Record<CliLoginStarted>& json_record();
};

struct CliOrg {
  std::string id;
  std::string name;
  static const json::Record<CliOrg>& json_record();
};

struct CliUser {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  static const json::Record<CliUser>& json_record();
};

// The token answer. `token` is a secret.
struct CliToken {
  std::string token;
  std::string key_id;
  std::vector<ApiScope> scopes;
  CliOrg org;
  CliUser user;

  static const json::Record<CliToken>& json_record();
};

struct LoginStartRequest {
  std::string client;
  std::string code_challenge;
  std::optional<std::uint16_t> redirect_port;

  json::Value to_value() const;
};

// `code_verifier`, `device_code` and `code` are secrets of this login.
struct TokenRequest {
  std::string grant_type;
  std::string device_code;
  std::string code_verifier;
  std::optional<std::string> code;
  std::vector<std::string> replaces;

  json::Value to_value() const;
};

inline constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr std::string_view kAuthorizationCodeGrant = "authorization_code";

}  // namespace vq::org

template <>
struct vq::json::EnumNames<vq::org::ApiScope> {
  static constexpr auto names = vq::org::kApiScopeNames;
};
