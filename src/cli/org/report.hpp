// The organisation error report: an OrgError as a report on standard error (one JSON line with
// --json) and the exit code it means: 2 wrong use, 3 not authorised, 4 not found, 5 the API
// failed.
#pragma once

#include "org/error.hpp"

namespace vq::cli::org {

// The exit code of a failure: "usage" or 400/422 give 2, "not_logged_in" or 401/403 give 3,
// 404 gives 4, anything else 5.
int org_exit_code(const ::vq::org::OrgError& failure);

// Writes the report and gives the exit code.
int render_org_error(bool json, const ::vq::org::OrgError& failure);

}  // namespace vq::cli::org
