// Stopping the recorders an end-to-end test left running: they outlive the command that started
// them, and each names its process in its session's status.json.
#pragma once

#include <signal.h>

#include "recorder/status/status.hpp"
#include "session/paths.hpp"

namespace vq::e2e {

// Kills, without a finish, every recorder whose status file a session of `home` holds.
inline void kill_recorders(const session::DataHome& home) {
  for (const auto& id : session::paths::list_sessions(home)) {
    auto status = recorder::read_daemon_status(session::paths::session_dir(home, id));
    if (status && status->pid > 0) ::kill(static_cast<pid_t>(status->pid), SIGKILL);
  }
}

}  // namespace vq::e2e
