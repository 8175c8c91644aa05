// What the end-to-end tests share: the built executable and reading the files it leaves.
#pragma once

#include <fcntl.h>
#include <spawn.h>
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

struct Ran {
  int code = -1;  // -1 when it could not be started or did not exit
  std::string out, err;
};

// Starts `words` (the program first: a path, or a name found on this process's PATH) with
// exactly `env` as its environment, in `cwd` when given, standard input read from `in` and the
// outputs written to `out` and `err`; -1 when it cannot be started. The child is not waited for.
// The words and the environment as the null-ended arrays exec takes, pointing into strings of
// its own (so it is neither copied nor moved).
struct ExecArgs {
  ExecArgs(const std::vector<std::string>& words, const std::map<std::string, std::string>& env)
      : args(words) {
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    for (auto& w : args) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  std::vector<std::string> args, env_strings;
  std::vector<char*> argv, envp;
};

inline pid_t spawn_program(const std::vector<std::string>& words,
                           const std::map<std::string, std::string>& env,
                           const std::filesystem::path& cwd, const std::filesystem::path& in,
                           const std::filesystem::path& out, const std::filesystem::path& err) {
  ExecArgs exec(words, env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, exec.argv[0], &fa, nullptr, exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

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

// Runs `words` as spawn_program does, with `input` on standard input and both outputs captured,
// and waits for its end.
inline Ran run_program(const std::vector<std::string>& words,
                       const std::map<std::string, std::string>& env,
                       const std::filesystem::path& cwd = {}, const std::string& input = {}) {
  testkit::TempDir tmp;
  const std::filesystem::path in = tmp.path() / "in", out = tmp.path() / "out",
                              err = tmp.path() / "err";
  std::ofstream(in, std::ios::binary) << input;
  return wait_and_read(spawn_program(words, env, cwd, in, out, err), out, err);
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
