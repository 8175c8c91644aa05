#include "org/login_records.hpp"

#include "org/creds.hpp"

namespace vq::org {

namespace {

bool same_org(const session::LoginInfo& a, const session::LoginInfo& b) {
  return a.org_id && b.org_id && *a.org_id == *b.org_id;
}

// A main login leans on two rules other logins lack (its account defaults to its api, and a
// file login without a token uses org_token); moving it makes both explicit.
void move_to_others(session::UserConfig& config, session::LoginInfo old) {
  std::optional<std::string> taken;
  if (old.storage == "file") taken = std::exchange(config.org_token, std::nullopt);
  if (old.storage == "file") {
    old.account.reset();
  } else if (!old.account) {
    old.account = old.api;
  }
  if (!old.token) old.token = taken;
  config.other_logins.push_back(std::move(old));
}

}  // namespace

std::vector<std::string> replaced_key_ids(const session::UserConfig& config, std::string_view api) {
  std::vector<std::string> ids;
  if (config.login && config.login->api == api && config.login->key_id) {
    ids.push_back(*config.login->key_id);
  }
  for (const auto& other : config.other_logins) {
    if (other.api == api && other.key_id) ids.push_back(*other.key_id);
  }
  return ids;
}

Result<StoredLogin> store_login_record(const session::DataHome& home, session::UserConfig& config,
                                       std::string_view api, const LoginIdentity& identity,
                                       std::string_view token, platform::CredentialStore* store) {
  VQ_ASSIGN(creds::Stored stored, creds::store_token(api, identity.key_id, token,
                                                     store != nullptr ? *store : creds::store()));
  session::LoginInfo record;
  record.api = std::string(api);
  record.org_id = identity.org_id;
  record.org_name = identity.org_name;
  record.email = identity.email;
  record.key_id = identity.key_id;
  record.storage = stored.storage;
  record.token = stored.token;
  record.account = stored.account;

  std::optional<std::string> replaced;
  if (!config.other_logins.empty() && record.org_id) {
    for (auto it = config.other_logins.begin(); it != config.other_logins.end(); ++it) {
      if (it->api == api && same_org(*it, record)) {
        replaced = it->key_id;
        config.other_logins.erase(it);
        break;
      }
    }
  }
  std::optional<session::LoginInfo> main = std::exchange(config.login, std::nullopt);
  if (!main) {
    config.login = record;
  } else if (main->api != api) {
    config.login = std::move(main);
    config.other_logins.push_back(record);
  } else {
    if (main->org_id && record.org_id) {
      if (*main->org_id == *record.org_id) {
        if (main->key_id) replaced = main->key_id;
        config.org_token.reset();
      } else {
        move_to_others(config, std::move(*main));
      }
    } else if (main->org_id || main->key_id) {
      move_to_others(config, std::move(*main));
    } else {
      config.org_token.reset();
    }
    config.login = record;
  }
  VQ_TRY(config.save(session::paths::config_file(home)));

  StoredLogin out{stored.storage, replaced, record};
  if (config.login && config.login->api == api) {
    out.record = *config.login;
  } else {
    for (const auto& other : config.other_logins) {
      if (other.api == api) out.record = other;
    }
  }
  return out;
}

}  // namespace vq::org
