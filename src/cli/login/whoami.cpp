// `vantorque whoami`: which organisation, key, role and scopes the organisation token in use
// stands for, asked of the public whoami endpoint.
#include <nlohmann/json.hpp>

#include "base/contexts.hpp"
#include "base/text/utf8.hpp"
#include "base/time.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/commands.hpp"
#include "cli/login/common.hpp"
#include "cli/org/report.hpp"
#include "cli/ui/ui.hpp"
#include "org/api.hpp"
#include "org/token_sources.hpp"

namespace vq::cli::login {

namespace vorg = ::vq::org;
namespace st = ui::styles;
using nlohmann::json;

namespace {

std::string scopes_text(const std::vector<vorg::ApiScope>& scopes) {
  std::string out;
  for (auto scope : scopes) {
    if (!out.empty()) out += ", ";
    out += vorg::as_str(scope);
  }
  return out;
}

void print_row(const Ui& ui, std::string_view label, const ui::Styled& value) {
  print_line(ui, false, row(label, value, 10));
}

}  // namespace

Result<int> whoami(const LoginOptions& login, const WhoamiArgs& args) {
  const session::DataHome& home = login.home;
  const Ui& ui = login.ui;
  platform::Terminal& terminal = *ui.terminal;
  VQ_ASSIGN(session::UserConfig config,
            session::UserConfig::load(session::paths::config_file(home)));
  const std::string api = session::config::api_base(config, nonempty(args.api));
  // The address as every output shows it: a login written into it stays unseen.
  const std::string shown = ctx::url_for_message(api);
  const bool json_out = args.json;

  vorg::TokenOptions options;
  if (args.token) options.token = *args.token;
  options.org = nonempty(args.org);
  options.store = &login.store;
  auto resolved = vorg::resolve_org_token(config, api, options);
  if (auto* failure = std::get_if<vorg::OrgError>(&resolved)) {
    return org::render_org_error(json_out, *failure, terminal);
  }
  const std::string& token = std::get<vorg::ResolvedToken>(resolved).token;

  std::optional<session::LoginInfo> stored;
  vorg::StoredLookup lookup = vorg::find_stored_login(config, api, options.org, &login.store);
  if (const auto* found = lookup.found(); found && found->token == token) stored = found->login;

  if (!vorg::is_org_api_key(token)) {
    if (json_out) {
      cmds::print_json(json{{"api", shown}, {"kind", "org_token"}}, terminal);
    } else {
      print_line(ui, false,
                 ui::glyph(ui, ui::GlyphKind::Bullet) + " A static org token for " + shown +
                     " (from the server's config; nothing to look up).");
    }
    return 0;
  }

  auto answer = vorg::fetch_whoami(api, token);
  if (!answer.ok()) {
    return org::render_org_error(
        json_out, vorg::OrgError::make("network", answer.error().to_string()), terminal);
  }
  if (auto* failure = std::get_if<session::http::ApiFailure>(&*answer)) {
    const std::string code = failure->code.value_or("http_" + std::to_string(failure->status));
    // One text for a rejected key, wherever the key came from.
    const std::string message = failure->status == 401
                                    ? "the stored token no longer works at " + shown + " (revoked?)"
                                    : "whoami failed: " + failure->message;
    return org::render_org_error(json_out, vorg::OrgError{code, message, failure->status},
                                 terminal);
  }
  const auto& who = std::get<vorg::Whoami>(*answer);

  if (json_out) {
    cmds::print_json(json{{"api", shown},
                          {"email", stored ? or_null(stored->email) : json()},
                          {"key", who.key.to_value()},
                          {"org", json{{"id", who.org}, {"name", or_null(who.org_name)}}},
                          {"role", or_null(who.role)},
                          {"staff", who.staff},
                          {"storage", stored ? json(stored->storage) : json()}},
                     terminal);
    return 0;
  }
  print_line(ui, false,
             ui::glyph(ui, ui::GlyphKind::Ok) + " " +
                 ui::paint(st::emphasis, one_line(who.org_name.value_or(who.org))));
  if (stored && stored->email) print_row(ui, "User", one_line(*stored->email));
  print_row(ui, "Org", one_line(who.org));
  if (who.role) {
    print_row(ui, "Role",
              who.staff ? one_line(*who.role) + ui::paint(st::dim, " (platform staff)")
                        : ui::Styled(one_line(*who.role)));
  }
  print_row(
      ui, "Key",
      one_line(who.key.name) + " " + ui::paint(st::dim, "(" + one_line(who.key.prefix) + "…)"));
  print_row(ui, "Scopes", scopes_text(who.key.scopes));
  ui::Styled created = cmds::format_date(who.key.created_at);
  if (who.key.last_used_at) {
    created += ui::paint(st::dim, ", last used " + cmds::format_ago(*who.key.last_used_at));
  }
  print_row(ui, "Created", created);
  print_row(ui, "API", shown);
  if (stored)
    print_row(ui, "Stored in", ui::token_store_label(stored->storage != "keychain", home));
  return 0;
}

Result<int> run_whoami(const session::DataHome& home, const WhoamiArgs& args) {
  return whoami(login_options(home), args);
}

}  // namespace vq::cli::login
