// What the end-to-end tests share: the built executable and reading the files it leaves.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace vq::e2e {

// The `vantorque` the build made: in VQ_TEST_BINARY_DIR, or beside the running test binary
// when a test is run by hand.
inline std::filesystem::path vantorque_binary() {
  if (const char* dir = std::getenv("VQ_TEST_BINARY_DIR")) {
    return std::filesystem::path(dir) / "vantorque";
  }
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vantorque";
}

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `text` with the terminal's line breaks taken out: every run of spaces and line ends one space.
inline std::string unwrapped(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == '\n' || c == ' ';
    if (!space || (!out.empty() && out.back() != ' ')) out.push_back(space ? ' ' : c);
  }
  return out;
}

struct Ran {
  int code = -1;  // -1 when it could not be started or did not exit
  std::string out, err;
};

// One way to start a program in every test.
using testkit::env_entries;
using testkit::ExecArgs;
using testkit::spawn;
using testkit::SpawnOptions;
using testkit::wait_exit;

// Waits for the program started as `pid` (none when it is not positive) and reads what it wrote
// to `out` and `err`.
inline Ran wait_and_read(pid_t pid, const std::filesystem::path& out,
                         const std::filesystem::path& err) {
  Ran r;
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Runs `words` (as `spawn` does) with exactly `env`, in `cwd` when given, with `input` on
// standard input and both outputs captured, and waits for its end.
inline Ran run_program(const std::vector<std::string>& words,
                       const std::map<std::string, std::string>& env,
                       const std::filesystem::path& cwd = {}, const std::string& input = {}) {
  testkit::TempDir tmp;
  const std::filesystem::path in = tmp.path() / "in", out = tmp.path() / "out",
                              err = tmp.path() / "err";
  std::ofstream(in, std::ios::binary) << input;
  return wait_and_read(
      spawn(words, env_entries(env), {.cwd = cwd, .in = in, .out = out, .err = err}), out, err);
}

// Whether `done` holds within `limit`, asked every 200 ms.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace vq::e2e
