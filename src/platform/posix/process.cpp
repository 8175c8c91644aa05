#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

extern char** environ;

namespace vq::platform {
namespace {

// Owns the spawn attribute objects for the duration of one call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

Error errno_error(int code) {
  return Error(std::strerror(code));
}

}  // namespace

Result<Child> spawn_detached(const DetachedCommand& command) {
  if (command.stderr_fd < 0) return Error("no descriptor for standard error");
  SpawnSetup s;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return errno_error(rc);
  s.actions_ok = true;
  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return errno_error(rc);
  s.attr_ok = true;

  // Standard error first: the log descriptor may itself be 0 or 1.
  int rc = posix_spawn_file_actions_adddup2(&s.actions, command.stderr_fd, STDERR_FILENO);
  if (rc == 0)
    rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0)
    rc = posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Whatever the caller or a library left open without O_CLOEXEC stays behind.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  if (rc != 0) return errno_error(rc);

  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  sigset_t empty;
  sigemptyset(&empty);
  rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &empty);
  if (rc == 0)
    rc = posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return errno_error(rc);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return errno_error(rc);
  return Child{static_cast<int>(pid)};
}

std::optional<std::string> current_executable() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vq::platform
