// How an organisation command's failure ends it: a report on standard error (one compact JSON
// line with --json) and the exit code a script can act on.
#pragma once

#include "org/error.hpp"
#include "platform/terminal.hpp"

namespace vq::cli::org {

// 2 for wrong use and for a 400 or 422 answer, 3 for no login and for a 401 or 403 answer, 4
// for a 404 answer, 5 for everything else (the API failed).
int org_exit_code(const ::vq::org::OrgError& failure);

// Writes the report and gives the exit code. `json` is whether --json is on the command line:
// then {"error":{"code":..,"message":..,"status":..}} and nothing else; otherwise the error
// report with the failure's message as headline and the organisation hint under it.
int render_org_error(bool json, const ::vq::org::OrgError& failure,
                     platform::Terminal& terminal = platform::real_terminal());

}  // namespace vq::cli::org
