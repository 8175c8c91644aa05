// `vantorque logout`: removes one stored login and its credential on this machine first, then
// asks the backend to revoke the key; revoking is best effort and only reported.
#include "base/contexts.hpp"
#include "cli/commands.hpp"
#include "cli/login/common.hpp"
#include "cli/ui/ui.hpp"
#include "org/api.hpp"
#include "org/creds.hpp"
#include "org/token_sources.hpp"
#include "platform/credential_store.hpp"

namespace vq::cli::login {

namespace vorg = ::vq::org;
namespace creds = ::vq::org::creds;
namespace st = ui::styles;

namespace {

// A key the credential store kept: under which account, and why it could not be removed.
struct LeftInStore {
  std::string account;
  std::string why;
};

// Deletes the login's entry from the credential store; what stays there when that cannot be
// done (the store is switched off, locked or not answering).
std::optional<LeftInStore> forget(const std::string& account, platform::CredentialStore& store) {
  if (!creds::keychain_enabled()) {
    return LeftInStore{account, "VANTORQUE_KEYRING=file keeps the keyring out of reach"};
  }
  auto forgot = creds::forget_token(account, store);
  creds::cache_token(account, std::nullopt, store);
  if (!forgot.ok()) return LeftInStore{account, forgot.error().to_string()};
  return std::nullopt;
}

}  // namespace

Result<int> logout(const LoginOptions& options, const LogoutArgs& args) {
  const session::DataHome& home = options.home;
  const Ui& ui = options.ui;
  platform::CredentialStore& store = options.store;
  const auto config_path = session::paths::config_file(home);
  VQ_ASSIGN(session::UserConfig config, session::UserConfig::load(config_path));
  const std::string api = session::config::api_base(config, nonempty(args.api));
  const std::optional<std::string> org = nonempty(args.org);

  const bool main_exists = config.login && config.login->api == api;
  std::optional<std::string> token;
  std::optional<LeftInStore> left;
  bool logged_in = true;
  if (main_exists && (!org || config.login->matches(*org))) {
    session::LoginInfo main = *config.login;
    token = creds::login_token(config, main, true, store);
    if (main.storage != "file") left = forget(creds::keychain_account(main, true), store);
    config.org_token.reset();
    config.login.reset();
    for (auto it = config.other_logins.begin(); it != config.other_logins.end(); ++it) {
      if (it->api != api) continue;
      session::LoginInfo promoted = *it;
      config.other_logins.erase(it);
      // The main-login account rule must still find its token.
      if (promoted.storage == "file") {
        promoted.account.reset();
      } else if (!promoted.account) {
        promoted.account = promoted.org_id ? promoted.api + "#" + *promoted.org_id : promoted.api;
      }
      config.login = std::move(promoted);
      break;
    }
    VQ_TRY(config.save(config_path));
  } else if (org) {
    auto it = config.other_logins.begin();
    while (it != config.other_logins.end() && !(it->api == api && it->matches(*org))) ++it;
    if (it == config.other_logins.end()) {
      logged_in = false;
    } else {
      session::LoginInfo entry = *it;
      config.other_logins.erase(it);
      token = creds::login_token(config, entry, false, store);
      if (entry.account || entry.storage == "keychain") {
        left = forget(creds::keychain_account(entry, false), store);
      }
      VQ_TRY(config.save(config_path));
    }
  } else {
    bool from_store = false;
    if (!config.login && config.org_token) {
      token = std::exchange(config.org_token, std::nullopt);
    } else {
      token = creds::read_keychain_token(api, store);
      from_store = true;
    }
    if (!token) {
      logged_in = false;
    } else {
      auto kept = forget(api, store);
      // Only a token that came from the store leaves something there.
      if (from_store) left = std::move(kept);
      VQ_TRY(config.save(config_path));
    }
  }

  // With the store switched off a key found elsewhere says nothing of what the store holds.
  if (!creds::keychain_enabled() && token) left.reset();

  if (!logged_in) {
    const std::string where = org ? "an org called " + *org + " at " + ctx::url_for_message(api)
                                  : ctx::url_for_message(api);
    print_line(ui, false,
               ui::glyph(ui, ui::GlyphKind::Bullet) + " Not logged in to " + where + ".");
    return 0;
  }

  std::optional<std::string> reason;
  bool revoked = false;
  if (token && vorg::is_org_api_key(*token)) {
    auto status = vorg::revoke_key(api, *token);
    if (!status.ok()) {
      reason = status.error().to_string();
    } else if ((*status >= 200 && *status <= 299) || *status == 401) {
      revoked = true;
    } else {
      reason = "the server answered HTTP " + std::to_string(*status);
    }
  }
  print_line(
      ui, false,
      ui::glyph(ui, ui::GlyphKind::Ok) + " Logged out of " + ctx::url_for_message(api) + ".");
  auto warn = [&](const std::string& text) {
    print_line(ui, false,
               "  " + ui::glyph(ui, ui::GlyphKind::Warn) + " " + ui::wrap(ui, text, 4, 4));
  };
  const std::string store_name = std::string(platform::credential_store_name());
  if (left && !token) {
    // Without its token nothing could be revoked, and the store still holds a working key.
    warn("Could not revoke the key or remove it from this machine: " + left->why +
         ". It is still in the " + store_name + " under " + left->account +
         "; revoke it in Settings › API keys.");
  } else if (left && reason) {
    warn("Could not revoke the key on the server (" + *reason +
         ") or remove it from this machine (" + left->why + "). It is still in the " + store_name +
         " under " + left->account + "; revoke it in Settings › API keys.");
  } else if (left) {
    warn("The key is revoked, but could not be removed from this machine (" + left->why +
         "); it is still in the " + store_name + " under " + left->account + ".");
  } else if (reason) {
    warn("Could not revoke the key on the server (" + *reason +
         "). Revoke it in Settings › API keys.");
  } else if (revoked) {
    print_line(ui, false,
               "  " + ui::paint(st::dim, "The key is revoked and removed from this machine."));
  }
  return 0;
}

Result<int> run_logout(const session::DataHome& home, const LogoutArgs& args) {
  return logout(login_options(home), args);
}

}  // namespace vq::cli::login
