// The steps of `start`, from what the candidate typed to a session that records, resumable at
// every step by running the same command again: which session, its consent, its workspace, its
// observers, its recorder and their self-test. What the steps show and ask goes to a Screen.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "start/args.hpp"
#include "start/screen.hpp"

namespace vq::start {

// The data home the daemon, the hook commands and the self-test must all use, as one absolute
// path in VANTORQUE_HOME: a --home option or a relative variable would otherwise send a hook
// run in another directory, or by another program, to another home.
void pin_data_home(const session::DataHome& home);

// How a start that did not fail ended.
struct Started {
  session::SessionRecord record;
  bool already_recording = false;  // its recorder answered, and nothing else was done
};

// Runs the steps the session still needs, with `exe` as the program the record, the recorder
// and the hooks run. Every failure ends the command: an Exit with its code, or a plain error.
Result<Started> run_steps(const session::DataHome& home, const StartArgs& args,
                          const std::filesystem::path& exe, Screen& screen);

}  // namespace vq::start
