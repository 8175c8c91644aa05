#include "cli/doctor/connection.hpp"

#include "base/contexts.hpp"
#include "session/config.hpp"
#include "session/http.hpp"

namespace vq::cli::doctor {

DoctorCheck check_backend(std::string_view api, std::chrono::milliseconds timeout) {
  const std::string shown = ctx::url_for_message(api);
  auto client = session::resolve::http_client(timeout);
  if (!client.ok()) return DoctorCheck("backend", DoctorLevel::Fail, "no HTTP client");
  auto answer = client->send(session::http::Request(std::string(api) + "/healthz"));
  if (!answer.ok()) {
    return DoctorCheck("backend", DoctorLevel::Fail,
                       shown + " unreachable: " + answer.error().to_string())
        .with_fix("Check your internet connection, VPN or proxy, then run `vantorque doctor` "
                  "again.");
  }
  if (answer->success()) return DoctorCheck("backend", DoctorLevel::Ok, shown + " reachable");
  return DoctorCheck("backend", DoctorLevel::Warn,
                     shown + "/healthz: HTTP " + session::http::status_text(answer->status))
      .with_fix("The backend answered with an error; try again in a minute.");
}

std::vector<DoctorCheck> connection_checks(const session::DataHome& home,
                                           const std::optional<std::string>& explicit_api,
                                           const DoctorEnv& denv) {
  // An unreadable or broken config.toml is the empty configuration here: doctor reports on
  // the way to the backend whatever the file holds.
  auto loaded = session::UserConfig::load(session::paths::config_file(home));
  const session::UserConfig config = loaded.ok() ? std::move(loaded).value() : session::UserConfig{};
  const std::string api = session::config::api_base(
      config, explicit_api ? std::optional<std::string_view>(*explicit_api) : std::nullopt,
      denv.env);
  std::vector<DoctorCheck> checks;
  checks.push_back(check_backend(api, denv.connection_timeout));
  return checks;
}

}  // namespace vq::cli::doctor
