// config.toml: the API base a user chose and the logins of organisation members, read whole
// and written whole in a fixed order. A missing file is the empty configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "session/paths.hpp"

namespace vq::session {

// One stored login.
struct LoginInfo {
  std::string api;  // the API base the login belongs to
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;
  std::optional<std::string> email;
  std::optional<std::string> key_id;
  std::string storage;  // "keychain" (entry named by `account`) or "file" (token in `token`)
  std::optional<std::string> token;
  std::optional<std::string> account;

  // Whether the login answers to an organisation name or id: `org_id` equal byte for byte, or
  // `org_name` equal to the trimmed name ignoring the case of ASCII letters.
  bool matches(std::string_view name) const;

  friend bool operator==(const LoginInfo&, const LoginInfo&) = default;
};

// The whole of config.toml.
struct UserConfig {
  std::optional<std::string> api;
  std::optional<std::string> org_token;
  std::optional<LoginInfo> login;
  std::vector<LoginInfo> other_logins;

  // Far above any configuration of a few logins: a larger file is refused, never held whole.
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 20;

  // Reads the file (at most kMaxBytes); a missing file is the empty configuration. Errors:
  // "read {path}" around the OS error (a larger file's "larger than 1 MiB" included), "parse
  // {path}" around the reader's message with its position. The message never quotes the file's
  // lines, so a token cannot leak into an error report.
  static Result<UserConfig> load(const std::filesystem::path& path);
  // The record from TOML text; a failure carries the reader's positioned message.
  static Result<UserConfig> from_toml(std::string_view text);

  // The TOML text in the fixed order: `api`, `org_token`, then [login], then one
  // [[other_logins]] per entry; only present keys; an empty record is the empty text.
  std::string to_toml() const;
  // Writes `to_toml()` through the atomic write (file born 0600).
  Result<void> save(const std::filesystem::path& path) const;

  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

namespace config {

// The backend used when nothing else names one.
inline constexpr std::string_view kDefaultApiBase = "https://api.vantorque.dev";

// The API base: the explicit --api value, else a non-empty VANTORQUE_API, else `api` of
// config.toml (even empty), else the default; every trailing "/" removed.
std::string api_base(const UserConfig& config, std::optional<std::string_view> explicit_api);
std::string api_base(const UserConfig& config, std::optional<std::string_view> explicit_api,
                     const platform::EnvLookup& env);

}  // namespace config
}  // namespace vq::session
