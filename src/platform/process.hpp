// Starting processes and facts about the running one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vq::platform {

// A program to start detached from the caller.
struct DetachedCommand {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // the arguments after the program name
  int stderr_fd = -1;             // becomes the child's standard error (not closed here)
};

struct Child {
  int pid = 0;
};

// Starts the command in a session of its own (no controlling terminal, its own process group,
// so the caller's Ctrl-C and hang-up do not reach it), with standard input and output on
// /dev/null and standard error on `stderr_fd`. The child inherits no other descriptor, and
// signal dispositions and mask are reset to the defaults. Working directory and environment
// are the caller's. The child is not waited for.
Result<Child> spawn_detached(const DetachedCommand& command);

// The absolute path of the running executable; none when the system cannot tell.
std::optional<std::string> current_executable();

}  // namespace vq::platform
