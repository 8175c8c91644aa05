// The doctor's last checks, skipped with --offline: whether the backend answers, whether the
// organisation key that org commands and `vantorque mcp` would use works, and whether another
// stored key has been revoked. Each request has the doctor's connection time-out; nothing is
// written anywhere.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <variant>

#include "cli/doctor/check.hpp"
#include "cli/doctor/doctor.hpp"
#include "org/error.hpp"
#include "org/token_sources.hpp"
#include "platform/env.hpp"
#include "session/config.hpp"
#include "session/paths.hpp"

namespace vq::cli::doctor {

// `backend`: GET {api}/healthz; ok on 2xx, warn on another status, fail without an answer.
DoctorCheck check_backend(std::string_view api, std::chrono::milliseconds timeout);

// The token the org commands would use for `api`, looked up only when something could give
// one (a non-blank VANTORQUE_TOKEN or VANTORQUE_ORG_TOKEN, an `org_token`, a login for this
// API base); otherwise "not_logged_in" without asking the credential store.
std::variant<::vq::org::ResolvedToken, ::vq::org::OrgError> find_token_for_check(
    const session::UserConfig& config, std::string_view api, const platform::EnvLookup& env);

// `org login` for the token result: info without a token or for a static token, else the key
// check's verdict against `api`.
DoctorCheck check_org_login(
    const std::variant<::vq::org::ResolvedToken, ::vq::org::OrgError>& token, std::string_view api,
    std::chrono::milliseconds timeout);

// `stored login` when the backend rejects this other stored key; none when it accepts it or
// cannot be asked.
std::optional<DoctorCheck> check_stored_login(const session::LoginInfo& login,
                                              std::string_view token,
                                              std::chrono::milliseconds timeout);

// `backend`, `org login` and one `stored login` per revoked other key, in that order.
std::vector<DoctorCheck> connection_checks(const session::DataHome& home,
                                           const std::optional<std::string>& explicit_api,
                                           const DoctorEnv& denv);

}  // namespace vq::cli::doctor
