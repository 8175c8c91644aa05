// The recorder as the end-to-end tests run it: `vantorque daemon` for one session of a data home,
// started apart with both outputs added to a log, and waited for until its control channel
// listens.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.hpp"
#include "session/paths.hpp"
#include "support/spawn.hpp"

namespace vq::testkit {

struct DaemonRun {
  std::filesystem::path exe;  // the `vantorque` under test
  session::DataHome home;
  std::string session;
  std::vector<std::string> env;  // exactly the recorder's environment
  std::filesystem::path log;     // where its outputs are added
};

// Starts the recorder; its pid, or -1 (a failure of the test) when it cannot start.
inline pid_t spawn_daemon(const DaemonRun& run) {
  return spawn(
      {run.exe.string(), "daemon", "--session", run.session, "--home", run.home.root.string()},
      run.env, run.log);
}

// Starts the recorder into `pid` and waits up to 15 s for its control channel; the test fails
// (fatally, for this call) when it cannot start, ends first or does not listen in time, with the
// log in the message.
inline void start_daemon(const DaemonRun& run, pid_t& pid) {
  const auto log = [&] {
    std::ifstream in(run.log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  pid = spawn_daemon(run);
  ASSERT_GT(pid, 0);
  const ipc::Endpoint endpoint{session::paths::control_endpoint(run.home, run.session)};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!ipc::is_listening(endpoint)) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no recorder within 15 s\n" << log();
    ASSERT_FALSE(wait_exit(pid, std::chrono::seconds(0))) << "the recorder ended\n" << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vq::testkit
