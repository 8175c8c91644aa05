// How a new login fits among the stored ones in config.toml: the key ids it replaces (sent to
// the backend), and storing its token and record, with the main login kept, replaced or moved
// among the other logins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/credential_store.hpp"
#include "session/config.hpp"
#include "session/paths.hpp"

namespace vq::org {

// Who the new login is; everything may be unknown (a stored static token).
struct LoginIdentity {
  std::optional<std::string> org_id = std::nullopt;
  std::optional<std::string> org_name = std::nullopt;
  std::optional<std::string> email = std::nullopt;
  std::optional<std::string> key_id = std::nullopt;
};

// The key ids of the stored logins at `api`: the main login first, then the others in order.
std::vector<std::string> replaced_key_ids(const session::UserConfig& config, std::string_view api);

struct StoredLogin {
  std::string storage;                      // "keychain" or "file"
  std::optional<std::string> replaced_key;  // the key id of the login this one took the place of
  session::LoginInfo record;                // the record now kept for the API base
};

// Puts the token away, fits the new record into `config` and saves config.toml.
// The token goes to `store` (the process's when none is given).
Result<StoredLogin> store_login_record(const session::DataHome& home, session::UserConfig& config,
                                       std::string_view api, const LoginIdentity& identity,
                                       std::string_view token,
                                       platform::CredentialStore* store = nullptr);

}  // namespace vq::org
