#include "org/creds.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "base/text/utf8.hpp"
#include "session/lib.hpp"

namespace vq::org::creds {

namespace {

struct Cache {
  std::mutex mutex;
  std::map<std::pair<const platform::CredentialStore*, std::string>, std::optional<std::string>>
      answers;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::mutex store_mutex;
platform::CredentialStore* test_store = nullptr;

}  // namespace

bool keychain_enabled(const platform::EnvLookup& env) {
  auto value = env("VANTORQUE_KEYRING");
  return !(value && utf8::equals_ascii_nocase(*value, "file"));
}

platform::CredentialStore& store() {
  std::lock_guard lock(store_mutex);
  if (test_store != nullptr) return *test_store;
  static const std::unique_ptr<platform::CredentialStore> real =
      keychain_enabled() ? platform::system_credential_store() : platform::file_store();
  return *real;
}

void use_store_for_tests(platform::CredentialStore* replacement) {
  {
    std::lock_guard lock(store_mutex);
    test_store = replacement;
  }
  std::lock_guard lock(cache().mutex);
  cache().answers.clear();
}

std::string keychain_account(const session::LoginInfo& login, bool is_main) {
  if (login.account) return *login.account;
  if (is_main || !login.org_id) return login.api;
  return login.api + "#" + *login.org_id;
}

void cache_token(std::string_view account, std::optional<std::string> token,
                 platform::CredentialStore& of) {
  std::lock_guard lock(cache().mutex);
  cache().answers.insert_or_assign({&of, std::string(account)}, std::move(token));
}

std::optional<std::string> read_keychain_token(std::string_view account,
                                               platform::CredentialStore& from) {
  {
    std::lock_guard lock(cache().mutex);
    if (auto it = cache().answers.find({&from, std::string(account)}); it != cache().answers.end())
      return it->second;
  }
  if (!keychain_enabled()) return std::nullopt;
  std::optional<std::string> answer;
  // The lock is not held while the store is asked: two first readers may both ask it.
  if (auto read = from.read(kService, account); read.ok() && *read && utf8::valid(**read)) {
    answer = **read;
  }
  cache_token(account, answer, from);
  return answer;
}

std::optional<std::string> login_token(const session::UserConfig& config,
                                       const session::LoginInfo& login, bool is_main,
                                       platform::CredentialStore& from) {
  auto org_token = [&]() -> std::optional<std::string> {
    if (config.org_token && !config.org_token->empty()) return config.org_token;
    return std::nullopt;
  };
  if (login.token && !login.token->empty()) return login.token;
  if (is_main && login.storage == "file") return org_token();
  if (auto found = read_keychain_token(keychain_account(login, is_main), from)) return found;
  if (is_main) return org_token();
  return std::nullopt;
}

Result<Stored> store_token(std::string_view api, const std::optional<std::string>& key_id,
                           std::string_view token, platform::CredentialStore& into) {
  const std::string suffix = key_id ? *key_id : session::lib::random_hex(6);
  const std::string account = std::string(api) + "#" + suffix;
  if (keychain_enabled()) {
    auto stored = into.store(kService, account, token);
    if (stored.ok()) {
      cache_token(account, std::string(token), into);
      return Stored{"keychain", account, std::nullopt};
    }
    // A store that hangs may have taken the key after all: it is not put in the clear too.
    if (stored.error().find<platform::StoreDidNotAnswer>() != nullptr) {
      return Error("could not store the key: " + stored.error().to_string() +
                   "; set VANTORQUE_KEYRING=file to keep it in config.toml instead");
    }
  }
  return Stored{"file", std::nullopt, std::string(token)};
}

Result<void> forget_token(std::string_view account, platform::CredentialStore& from) {
  return from.forget(kService, account);
}

}  // namespace vq::org::creds
