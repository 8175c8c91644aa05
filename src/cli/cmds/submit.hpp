// `vantorque submit` and `vantorque abort`: end a session through its running recorder, or in
// this process when no recorder answers, and print the outcome.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "recorder/control/control.hpp"
#include "session/paths.hpp"

namespace vq::cli::cmds {

// Sends one control operation to the session's recorder and waits up to 600 s for its answer
// behind a spinner (animated only when neither --json nor a redirected output forbids it).
Result<recorder::ControlResult> send_control_op(const session::DataHome& home,
                                                std::string_view session_id,
                                                const recorder::ControlOp& op,
                                                std::string_view spinner_text, bool json);

// Prints the finish outcome (the record as JSON, or the receipt screen); 0 when it is ok,
// else 1.
int print_finish_outcome(const recorder::ControlResult& result, bool json);

}  // namespace vq::cli::cmds
