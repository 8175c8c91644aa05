// `vantorque whoami`: which organisation, key, role and scopes the organisation token in use
// stands for, asked of the public whoami endpoint.
#include <nlohmann/json.hpp>

#include "base/contexts.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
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

void print_row(std::string_view label, const ui::Styled& value) {
  print_line(false, row(label, value, 10));
}

}  // namespace

Result<int> run_whoami(const session::DataHome& home, const CliArgs& args) {
  const Ui ui = Ui::detect();
  VQ_ASSIGN(session::UserConfig config,
            session::UserConfig::load(session::paths::config_file(home)));
  const std::string api = session::config::api_base(config, args.value("api"));
  // The address as every output shows it: a login written into it stays unseen.
  const std::string shown = ctx::url_for_message(api);
  const bool json_out = args.has("json");

  vorg::TokenOptions options;
  if (auto it = args.options.find("token"); it != args.options.end()) {
    options.token = it->second.back();
  }
  options.org = args.value("org");
  auto resolved = vorg::resolve_org_token(config, api, options);
  if (auto* failure = std::get_if<vorg::OrgError>(&resolved)) {
    return org::render_org_error(json_out, *failure);
  }
  const auto& [token, source] = std::get<vorg::ResolvedToken>(resolved);

  std::optional<session::LoginInfo> stored;
  vorg::StoredLookup lookup = vorg::find_stored_login(config, api, options.org);
  if (const auto* found = lookup.found(); found && found->token == token) stored = found->login;

  if (!vorg::is_org_api_key(token)) {
    if (json_out) {
      cmds::print_json(json{{"api", shown}, {"kind", "org_token"}});
    } else {
      print_line(false, ui::glyph(ui, ui::GlyphKind::Bullet) + " A static org token for " + shown +
                            " (from the server's config; nothing to look up).");
    }
    return 0;
  }

  auto answer = vorg::fetch_whoami(api, token);
  if (!answer.ok()) {
    return org::render_org_error(json_out,
                                 vorg::OrgError::make("network", answer.error().to_string()));
  }
  if (auto* failure = std::get_if<session::http::ApiFailure>(&*answer)) {
    const std::string code = failure->code.value_or("http_" + std::to_string(failure->status));
    const std::string message = failure->status == 401
                                    ? "the stored token no longer works at " + shown + " (revoked?)"
                                    : "whoami failed: " + failure->message;
    return org::render_org_error(json_out, vorg::OrgError{code, message, failure->status});
  }
  const auto& who = std::get<vorg::Whoami>(*answer);

  if (json_out) {
    cmds::print_json(json{{"api", shown},
                          {"email", stored ? or_null(stored->email) : json()},
                          {"key", who.key.to_value()},
                          {"org", json{{"id", who.org}, {"name", or_null(who.org_name)}}},
                          {"role", or_null(who.role)},
                          {"staff", who.staff},
                          {"storage", stored ? json(stored->storage) : json()}});
    return 0;
  }
  print_line(false, ui::glyph(ui, ui::GlyphKind::Ok) + " " +
                        ui::paint(st::emphasis, one_line(who.org_name.value_or(who.org))));
  if (stored && stored->email) print_row("User", one_line(*stored->email));
  print_row("Org", one_line(who.org));
  if (who.role) {
    print_row("Role", who.staff ? one_line(*who.role) + ui::paint(st::dim, " (platform staff)")
                                : ui::Styled(one_line(*who.role)));
  }
  print_row("Key", one_line(who.key.name) + " " +
                       ui::paint(st::dim, "(" + one_line(who.key.prefix) + "…)"));
  print_row("Scopes", scopes_text(who.key.scopes));
  ui::Styled created = cmds::format_date(who.key.created_at);
  if (who.key.last_used_at) {
    created += ui::paint(st::dim, ", last used " + cmds::format_ago(*who.key.last_used_at));
  }
  print_row("Created", created);
  print_row("API", shown);
  if (stored) print_row("Stored in", ui::token_store_label(stored->storage != "keychain", home));
  return 0;
}

}  // namespace vq::cli::login
