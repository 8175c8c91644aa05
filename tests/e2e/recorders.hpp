// Stopping the recorders an end-to-end test left running: they outlive the command that started
// them, and each names its process in its session's status.json.
#pragma once

#include <signal.h>

#include <chrono>
#include <thread>

#include "recorder/status/status.hpp"
#include "session/paths.hpp"

namespace vq::e2e {

// Kills, without a finish, every recorder whose status file a session of `home` holds.
inline void kill_recorders(const session::DataHome& home) {
  for (const auto& id : session::paths::list_sessions(home)) {
    auto status = recorder::read_daemon_status(session::paths::session_dir(home, id));
    if (!status || status->pid <= 0) continue;
    const auto pid = static_cast<pid_t>(status->pid);
    if (::kill(pid, SIGKILL) != 0) continue;
    // Gone once the system says so: a recorder still dying keeps its socket listening, and a
    // start then takes it for the running one.
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace vq::e2e
