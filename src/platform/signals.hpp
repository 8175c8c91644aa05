// Process-wide signal dispositions.
#pragma once

namespace vq::platform {

// Makes writes to a closed pipe fail with EPIPE instead of killing the process, so a command
// piped into a pager that quits ends quietly. Called once at start-up.
void ignore_sigpipe();

}  // namespace vq::platform
