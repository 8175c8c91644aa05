// The `start` command's front: its screens around the steps of `start` (src/start), and the
// end of a start that records.
#pragma once

#include "base/error.hpp"
#include "session/paths.hpp"
#include "start/args.hpp"

namespace vq::cli::start {

// The handler: 0 once the session records (or already recorded), every other outcome an error
// (an Exit with its code, or a plain error main reports with 1).
Result<int> run(const session::DataHome& home, const vq::start::StartArgs& args);

}  // namespace vq::cli::start
