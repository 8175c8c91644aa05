// Where an organisation token lives: in the operating system's credential store under the
// service "vantorque" and an account derived from the stored login, or, when the store is
// switched off or fails, in config.toml itself. A process-wide cache remembers what the store
// answered, absences too, so the store is asked at most once per account and process.
//
// A store that is missing, locked or refusing reads as "no token" and stores fall back to the
// file. A store that does not answer at all (a session bus that hangs) also reads as "no
// token", but a store into it fails: the key may or may not have reached it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "platform/env.hpp"
#include "session/config.hpp"

namespace vq::org::creds {

inline constexpr std::string_view kService = "vantorque";

// False exactly when VANTORQUE_KEYRING holds "file" in any ASCII case.
bool keychain_enabled(const platform::EnvLookup& env = platform::process_env());

// The process's store: the Secret Service, or the file store when switched off.
platform::CredentialStore& store();
// Puts `store` in the place of the process's store (tests); null gives the real one back.
// Also empties the cache.
void use_store_for_tests(platform::CredentialStore* store);

// The login's `account`, else its `api` for the main login or a login without `org_id`, else
// "{api}#{org_id}".
std::string keychain_account(const session::LoginInfo& login, bool is_main);

// Cache first, then the store (nothing when switched off); the answer is cached. Each store
// has its own answers in the cache.
std::optional<std::string> read_keychain_token(std::string_view account,
                                               platform::CredentialStore& from = store());
void cache_token(std::string_view account, std::optional<std::string> token,
                 platform::CredentialStore& of = store());

// The token of one stored login: its own `token`; for a main login with storage "file" the
// top-level `org_token`; else the store; else, for the main login, `org_token`.
std::optional<std::string> login_token(const session::UserConfig& config,
                                       const session::LoginInfo& login, bool is_main,
                                       platform::CredentialStore& from = store());

struct Stored {
  std::string storage;                 // "keychain" or "file"
  std::optional<std::string> account;  // with "keychain"
  std::optional<std::string> token;    // with "file": the token the record keeps
};

// Puts a new login's token away under "{api}#{key_id}" (12 random hexadecimal digits without
// a key id); falls back to the file when the store is off or refuses. Fails only when the store
// did not answer, with "could not store the key: {why}; ..." naming the bus.
Result<Stored> store_token(std::string_view api, const std::optional<std::string>& key_id,
                           std::string_view token, platform::CredentialStore& into = store());

// Deletes the entry; a missing entry is no failure. The caller records the absence in the
// cache, whatever the answer.
Result<void> forget_token(std::string_view account, platform::CredentialStore& from = store());

}  // namespace vq::org::creds
