#include "org/token_sources.hpp"

#include "base/contexts.hpp"
#include "base/text/utf8.hpp"
#include "org/creds.hpp"

namespace vq::org {

namespace {

// The variable when set, valid UTF-8 and not blank.
std::optional<std::string> variable(const platform::EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !utf8::valid(*value) || utf8::trim(*value).empty()) return std::nullopt;
  return value;
}

session::LoginInfo legacy_record(std::string_view api) {
  session::LoginInfo login;
  login.api = std::string(api);
  return login;
}

StoredLookup found_or_not(const session::UserConfig& config, const session::LoginInfo& login,
                          bool is_main, platform::CredentialStore& store) {
  if (auto token = creds::login_token(config, login, is_main, store)) {
    return StoredLookup{StoredLookup::Found{login, *token}};
  }
  return StoredLookup{StoredLookup::NotFound{}};
}

}  // namespace

bool is_org_api_key(std::string_view token) {
  return token.size() >= kOrgKeyPrefix.size() &&
         token.substr(0, kOrgKeyPrefix.size()) == kOrgKeyPrefix;
}

StoredLookup find_stored_login(const session::UserConfig& config, std::string_view api,
                               const std::optional<std::string>& org,
                               platform::CredentialStore* given_store) {
  platform::CredentialStore& store = given_store != nullptr ? *given_store : creds::store();
  const bool main_counts = config.login && config.login->api == api;
  if (org) {
    if (main_counts && config.login->matches(*org))
      return found_or_not(config, *config.login, true, store);
    for (const auto& other : config.other_logins) {
      if (other.api == api && other.matches(*org)) return found_or_not(config, other, false, store);
    }
    return StoredLookup{StoredLookup::NotFound{}};
  }
  if (main_counts) return found_or_not(config, *config.login, true, store);
  std::vector<const session::LoginInfo*> at_api;
  for (const auto& other : config.other_logins) {
    if (other.api == api) at_api.push_back(&other);
  }
  if (at_api.size() == 1) return found_or_not(config, *at_api.front(), false, store);
  if (at_api.size() > 1) {
    StoredLookup::Ambiguous ambiguous;
    for (const auto* login : at_api) ambiguous.labels.push_back(login_label(*login));
    return StoredLookup{std::move(ambiguous)};
  }
  if (!config.login && config.org_token && !config.org_token->empty()) {
    return StoredLookup{StoredLookup::Found{legacy_record(api), *config.org_token}};
  }
  if (auto token = creds::read_keychain_token(api, store)) {
    return StoredLookup{StoredLookup::Found{legacy_record(api), *token}};
  }
  return StoredLookup{StoredLookup::NotFound{}};
}

std::string login_label(const session::LoginInfo& login) {
  if (login.org_name) return *login.org_name;
  if (login.org_id) return *login.org_id;
  return "(unknown org)";
}

std::variant<ResolvedToken, OrgError> resolve_org_token(const session::UserConfig& config,
                                                        std::string_view api,
                                                        const TokenOptions& options,
                                                        const platform::EnvLookup& env) {
  if (options.token) {
    // A blank --token is a slip of the command line, never a token that could work.
    std::string token(utf8::trim(*options.token));
    if (token.empty()) return OrgError::make("usage", "--token needs a token");
    return ResolvedToken{std::move(token), TokenSource{TokenSource::Kind::Flag, {}, options.org}};
  }
  for (const char* name : {"VANTORQUE_TOKEN", "VANTORQUE_ORG_TOKEN"}) {
    if (auto value = variable(env, name)) {
      return ResolvedToken{std::string(utf8::trim(*value)),
                           TokenSource{TokenSource::Kind::Env, name, options.org}};
    }
  }
  StoredLookup lookup = find_stored_login(config, api, options.org, options.store);
  if (const auto* found = lookup.found()) {
    std::optional<std::string> org = found->login.org_name;
    if (!org) org = found->login.org_id;
    if (!org) org = options.org;
    return ResolvedToken{found->token, TokenSource{TokenSource::Kind::Stored, {}, org}};
  }
  if (const auto* ambiguous = std::get_if<StoredLookup::Ambiguous>(&lookup.result)) {
    std::string labels;
    for (const auto& label : ambiguous->labels) {
      if (!labels.empty()) labels += ", ";
      labels += label;
    }
    return OrgError::make("usage", "logged in to several orgs at " + ctx::url_for_message(api) +
                                       " (" + labels + "); pass --org with one of them");
  }
  if (options.org) {
    return OrgError::make("not_logged_in", "not logged in to an org called " + *options.org +
                                               " at " + ctx::url_for_message(api) +
                                               "; run `vantorque login` while signed in to it");
  }
  return OrgError::make("not_logged_in", "not logged in to " + ctx::url_for_message(api));
}

std::optional<std::string> token_for_export(const session::UserConfig& config, std::string_view api,
                                            const std::optional<std::string>& explicit_token,
                                            const platform::EnvLookup& env) {
  if (explicit_token) return explicit_token;
  for (const char* name : {"VANTORQUE_TOKEN", "VANTORQUE_ORG_TOKEN"}) {
    if (auto value = variable(env, name)) return value;
  }
  StoredLookup lookup = find_stored_login(config, api, std::nullopt);
  if (const auto* found = lookup.found()) return found->token;
  return std::nullopt;
}

std::string token_source_text(const TokenSource& source) {
  std::string text;
  switch (source.kind) {
    case TokenSource::Kind::Flag:
      text = "--token";
      break;
    case TokenSource::Kind::Env:
      text = source.env_name;
      break;
    case TokenSource::Kind::Stored:
      text = "the stored login (`vantorque login`)";
      break;
  }
  if (source.org) text += " for org " + *source.org;
  return text;
}

std::string rejected_key_message(const TokenSource& source, std::string_view api,
                                 std::uint16_t status, std::string_view message) {
  const std::string_view trimmed = utf8::trim(message);
  std::string detail = "HTTP " + std::to_string(status);
  if (!trimmed.empty()) detail += ": " + std::string(trimmed);
  constexpr std::string_view tail =
      "then reconnect the vantorque MCP server (Claude Code: `/mcp`, vantorque, Reconnect)";
  std::string hint;
  switch (source.kind) {
    case TokenSource::Kind::Flag:
      hint = "Pass a working org API key with --token (or drop it and run `vantorque login`), " +
             std::string(tail) + ".";
      break;
    case TokenSource::Kind::Env:
      hint = "Set " + source.env_name +
             " to a working org API key (or unset it and run `vantorque login`), " +
             std::string(tail) + ".";
      break;
    case TokenSource::Kind::Stored:
      hint = "Run `vantorque login`, " + std::string(tail) + ".";
      break;
  }
  return "the org API key from " + token_source_text(source) + " was rejected by " +
         std::string(api) + " (" + detail + "). " + hint;
}

}  // namespace vq::org
