// `vantorque logout`: removes one stored login and its credential on this machine first, then
// asks the backend to revoke the key; revoking is best effort and only reported.
#include "cli/commands.hpp"
#include "cli/login/common.hpp"
#include "cli/ui/ui.hpp"
#include "org/api.hpp"
#include "org/creds.hpp"
#include "org/token_sources.hpp"

namespace vq::cli::login {

namespace vorg = ::vq::org;
namespace creds = ::vq::org::creds;
namespace st = ui::styles;

namespace {

void forget(const std::string& account) {
  if (!creds::keychain_enabled()) return;
  creds::forget_token(account);
  creds::cache_token(account, std::nullopt);
}

}  // namespace

Result<int> run_logout(const session::DataHome& home, const CliArgs& args) {
  VQ_TRY(args.reject_unknown({"api", "org"}));
  const Ui ui = Ui::detect();
  const auto config_path = session::paths::config_file(home);
  VQ_ASSIGN(session::UserConfig config, session::UserConfig::load(config_path));
  const std::string api = session::config::api_base(config, args.value("api"));
  const std::optional<std::string> org = args.value("org");

  const bool main_exists = config.login && config.login->api == api;
  std::optional<std::string> token;
  bool logged_in = true;
  if (main_exists && (!org || config.login->matches(*org))) {
    session::LoginInfo main = *config.login;
    token = creds::login_token(config, main, true);
    if (main.storage != "file") forget(creds::keychain_account(main, true));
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
      token = creds::login_token(config, entry, false);
      if (entry.account || entry.storage == "keychain") {
        forget(creds::keychain_account(entry, false));
      }
      VQ_TRY(config.save(config_path));
    }
  } else {
    if (!config.login && config.org_token) {
      token = std::exchange(config.org_token, std::nullopt);
    } else {
      token = creds::read_keychain_token(api);
    }
    if (!token) {
      logged_in = false;
    } else {
      forget(api);
      VQ_TRY(config.save(config_path));
    }
  }

  if (!logged_in) {
    const std::string where = org ? "an org called " + *org + " at " + api : api;
    print_line(false, ui::glyph(ui, ui::GlyphKind::Bullet) + " Not logged in to " + where + ".");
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
  print_line(false, ui::glyph(ui, ui::GlyphKind::Ok) + " Logged out of " + api + ".");
  if (reason) {
    const ui::Styled text = "Could not revoke the key on the server (" + *reason +
                            "). Revoke it in Settings › API keys.";
    print_line(false, "  " + ui::glyph(ui, ui::GlyphKind::Warn) + " " + ui::wrap(ui, text, 4, 4));
  } else if (revoked) {
    print_line(false,
               "  " + ui::paint(st::dim, "The key is revoked and removed from this machine."));
  }
  return 0;
}

}  // namespace vq::cli::login
