#include "cli/doctor/connection.hpp"

#include "base/contexts.hpp"
#include "base/text/utf8.hpp"
#include "org/keycheck.hpp"
#include "session/config.hpp"
#include "session/http.hpp"

namespace vq::cli::doctor {
namespace {

constexpr std::string_view kReconnect =
    "then reconnect the vantorque MCP server (Claude Code: `/mcp`, vantorque, Reconnect).";

std::string rejected_fix(const ::vq::org::TokenSource& source) {
  switch (source.kind) {
    case ::vq::org::TokenSource::Kind::Flag:
      return "Pass a working org API key with --token (or drop it and run `vantorque login`), " +
             std::string(kReconnect);
    case ::vq::org::TokenSource::Kind::Env:
      return "Set " + source.env_name +
             " to a working org API key (or unset it and run `vantorque login`), " +
             std::string(kReconnect);
    case ::vq::org::TokenSource::Kind::Stored:
      break;
  }
  return "Run `vantorque login`, " + std::string(kReconnect);
}

bool set_and_not_blank(const platform::EnvLookup& env, const char* name) {
  const std::optional<std::string> value = env(name);
  return value && !utf8::trim(*value).empty();
}

}  // namespace

DoctorCheck check_backend(std::string_view api, std::chrono::milliseconds timeout) {
  const std::string shown = ctx::url_for_message(api);
  auto client = session::resolve::http_client(timeout);
  if (!client.ok()) return DoctorCheck("backend", DoctorLevel::Fail, "no HTTP client");
  auto answer = client->send(session::http::Request(std::string(api) + "/healthz"));
  if (!answer.ok()) {
    return DoctorCheck("backend", DoctorLevel::Fail,
                       shown + " unreachable: " + answer.error().to_string())
        .with_fix(
            "Check your internet connection, VPN or proxy, then run `vantorque doctor` "
            "again.");
  }
  if (answer->success()) return DoctorCheck("backend", DoctorLevel::Ok, shown + " reachable");
  return DoctorCheck("backend", DoctorLevel::Warn,
                     shown + "/healthz: HTTP " + session::http::status_text(answer->status))
      .with_fix("The backend answered with an error; try again in a minute.");
}

std::variant<::vq::org::ResolvedToken, ::vq::org::OrgError> find_token_for_check(
    const session::UserConfig& config, std::string_view api, const platform::EnvLookup& env) {
  bool lookup = set_and_not_blank(env, "VANTORQUE_TOKEN") ||
                set_and_not_blank(env, "VANTORQUE_ORG_TOKEN") ||
                (config.org_token && !config.org_token->empty()) ||
                (config.login && config.login->api == api);
  for (const session::LoginInfo& other : config.other_logins) lookup = lookup || other.api == api;
  if (!lookup)
    return ::vq::org::OrgError::make("not_logged_in",
                                     "not logged in to " + ctx::url_for_message(api));
  return ::vq::org::resolve_org_token(config, api, ::vq::org::TokenOptions{}, env);
}

DoctorCheck check_org_login(
    const std::variant<::vq::org::ResolvedToken, ::vq::org::OrgError>& token, std::string_view api,
    std::chrono::milliseconds timeout) {
  constexpr const char* kName = "org login";
  if (const auto* failure = std::get_if<::vq::org::OrgError>(&token)) {
    return DoctorCheck(kName, DoctorLevel::Info,
                       failure->message + " (only org commands and `vantorque mcp` need one)");
  }
  const ::vq::org::ResolvedToken& resolved = std::get<::vq::org::ResolvedToken>(token);
  const std::string source = ::vq::org::token_source_text(resolved.source);
  const std::string shown = ctx::url_for_message(api);
  // A static token is no API key: the whoami check would only reject it.
  if (!::vq::org::is_org_api_key(resolved.token)) {
    return DoctorCheck(kName, DoctorLevel::Info,
                       "a static org token from " + source + " (not an API key; not checked)");
  }
  const ::vq::org::KeyCheck verdict = ::vq::org::check_org_key(api, resolved.token, timeout);
  switch (verdict.kind) {
    case ::vq::org::KeyCheck::Kind::Valid:
      return DoctorCheck(kName, DoctorLevel::Ok,
                         "key from " + source + " accepted by " + shown +
                             (verdict.org ? " (org " + *verdict.org + ")" : std::string()));
    case ::vq::org::KeyCheck::Kind::Rejected: {
      const std::string_view message = utf8::trim(verdict.message);
      std::string detail = "key from " + source + " rejected by " + shown + " (HTTP " +
                           std::to_string(verdict.status);
      if (!message.empty()) detail += ": " + std::string(message);
      return DoctorCheck(kName, DoctorLevel::Warn, detail + ")")
          .with_fix(rejected_fix(resolved.source));
    }
    case ::vq::org::KeyCheck::Kind::Unreachable:
      break;
  }
  return DoctorCheck(kName, DoctorLevel::Info,
                     "could not check the key from " + source + " (" + verdict.message + ")");
}

std::optional<DoctorCheck> check_stored_login(const session::LoginInfo& login,
                                              std::string_view token,
                                              std::chrono::milliseconds timeout) {
  const ::vq::org::KeyCheck verdict = ::vq::org::check_org_key(login.api, token, timeout);
  if (verdict.kind != ::vq::org::KeyCheck::Kind::Rejected) return std::nullopt;
  const std::string org_id = login.org_id.value_or("");
  const std::string org = login.org_name ? *login.org_name + " (" + org_id + ")" : org_id;
  const std::string api = ctx::url_for_message(login.api);
  return DoctorCheck("stored login", DoctorLevel::Warn,
                     "the key stored for org " + org + " at " + api + " is rejected (HTTP " +
                         std::to_string(verdict.status) + ")")
      .with_fix("Remove it with `vantorque logout --api " + api + " --org " + org_id +
                "`, or log in to that org again.");
}

std::vector<DoctorCheck> connection_checks(const session::DataHome& home,
                                           const std::optional<std::string>& explicit_api,
                                           const DoctorEnv& denv) {
  // An unreadable or broken config.toml is the empty configuration here: doctor reports on
  // the way to the backend whatever the file holds.
  auto loaded = session::UserConfig::load(session::paths::config_file(home));
  const session::UserConfig config =
      loaded.ok() ? std::move(loaded).value() : session::UserConfig{};
  const std::string api = session::config::api_base(
      config, explicit_api ? std::optional<std::string_view>(*explicit_api) : std::nullopt,
      denv.env);
  std::vector<DoctorCheck> checks;
  checks.push_back(check_backend(api, denv.connection_timeout));
  const auto token = find_token_for_check(config, api, denv.env);
  checks.push_back(check_org_login(token, api, denv.connection_timeout));
  std::optional<std::string> checked_key;
  if (const auto* resolved = std::get_if<::vq::org::ResolvedToken>(&token))
    checked_key = resolved->token;
  for (const auto& [login, key] : ::vq::org::find_other_stored_key(config, checked_key)) {
    if (auto check = check_stored_login(login, key, denv.connection_timeout))
      checks.push_back(std::move(*check));
  }
  return checks;
}

}  // namespace vq::cli::doctor
