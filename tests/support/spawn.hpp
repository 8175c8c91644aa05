// Starting a program from a test: its words, exactly the environment given, its folder and where
// its standard streams go; and waiting for its end with a limit. The one way the tests start a
// program that needs nothing more (a terminal of its own is support/pty.hpp).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vq::testkit {

// The words and the environment as the null-ended arrays exec takes, pointing into strings of
// its own (so it is neither copied nor moved).
struct ExecArgs {
  ExecArgs(const std::vector<std::string>& words, std::vector<std::string> env)
      : args(words), env_strings(std::move(env)) {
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

// "NAME=value" entries of an environment, in the map's order.
inline std::vector<std::string> env_entries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Where a started program runs and where its standard streams go. An empty path is the test's
// own stream.
struct SpawnOptions {
  std::filesystem::path cwd{};  // empty: the test's folder
  std::filesystem::path in = "/dev/null";
  std::filesystem::path out = "/dev/null";
  std::optional<std::filesystem::path> err{};  // none: the same file as `out`
  bool append = false;                         // add to `out` and `err` instead of replacing them
  bool own_group = false;                      // in a process group of its own
  bool expect_start = false;                   // a program that cannot start fails the test
};

// Starts `words` (the program first: a path, or a name found on this process's PATH) with
// exactly `env` ("NAME=value") as its environment; its pid, or -1 when it cannot be started.
// The child is not waited for.
inline pid_t spawn(const std::vector<std::string>& words, const std::vector<std::string>& env,
                   const SpawnOptions& how) {
  ExecArgs exec(words, env);
  const int mode = O_WRONLY | O_CREAT | (how.append ? O_APPEND : O_TRUNC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!how.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, how.cwd.c_str());
  if (!how.in.empty()) posix_spawn_file_actions_addopen(&fa, 0, how.in.c_str(), O_RDONLY, 0);
  if (!how.out.empty()) posix_spawn_file_actions_addopen(&fa, 1, how.out.c_str(), mode, 0600);
  if (!how.err) {
    if (!how.out.empty()) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (!how.err->empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, how.err->c_str(), mode, 0600);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (how.own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, exec.argv[0], &fa, &attr, exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (how.expect_start) {
    EXPECT_EQ(rc, 0) << "cannot start " << words[0];
  }
  return rc == 0 ? pid : -1;
}

// As a recorder or a hook is started in the end-to-end tests: standard input on /dev/null, both
// outputs added to `log`, and a program that cannot start fails the test.
inline pid_t spawn(const std::vector<std::string>& words, const std::vector<std::string>& env,
                   const std::filesystem::path& log = "/dev/null") {
  SpawnOptions how;
  how.out = log;
  how.append = true;
  how.expect_start = true;
  return spawn(words, env, how);
}

// The exit code, -1 for a signal, or none when the process did not end in time.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 || std::chrono::steady_clock::now() > give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether `name` is a program in one of the system's usual folders.
inline bool program_exists(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace vq::testkit
