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

#include "cli/doctor/check.hpp"
#include "cli/doctor/doctor.hpp"
#include "session/paths.hpp"

namespace vq::cli::doctor {

// `backend`: GET {api}/healthz; ok on 2xx, warn on another status, fail without an answer.
DoctorCheck check_backend(std::string_view api, std::chrono::milliseconds timeout);

// `backend`, `org login` and one `stored login` per revoked other key, in that order.
std::vector<DoctorCheck> connection_checks(const session::DataHome& home,
                                           const std::optional<std::string>& explicit_api,
                                           const DoctorEnv& denv);

}  // namespace vq::cli::doctor
