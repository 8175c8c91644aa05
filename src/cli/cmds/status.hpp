// `vantorque status`: one session as the candidate or a script sees it. Only reads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "cli/cmds/status_view.hpp"

namespace vq::cli::cmds {

// The --json document: seventeen keys, sorted, from the same inputs as the human view.
nlohmann::json status_document(const StatusInputs& inputs);

}  // namespace vq::cli::cmds
