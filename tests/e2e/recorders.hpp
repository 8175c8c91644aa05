// Stopping the recorders an end-to-end test left running: they outlive the command that started
// them, and each names its process in its session's status.json; and what a process's memory
// came to.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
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

// One value of a process's /proc status ("VmHWM", "VmRSS") in MiB; -1 when it cannot be read.
inline double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":"))
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024;
  }
  return -1;
}

}  // namespace vq::e2e
