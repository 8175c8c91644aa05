// A program run on a pseudo-terminal of its own, as an interactive shell is: the test types
// into the terminal and reads everything the program writes to it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/spawn.hpp"

namespace vq::testkit {

// The size of a pseudo-terminal, in characters.
struct TerminalSize {
  unsigned short cols = 120;
  unsigned short rows = 24;
};

class PtyProcess {
 public:
  // Starts `argv` (the program first: a path, or a name found on the PATH of `env`) with exactly
  // `env` ("NAME=value"), in `cwd` when given, in a new session whose controlling terminal is the
  // pseudo-terminal, with default signal dispositions and an empty mask. `ok()` tells whether it
  // started.
  PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& cwd = {}, TerminalSize size = {}) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave_name = ::ptsname(master_);
    std::vector<std::string> args = argv, vars = env;
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& v : vars) cenv.push_back(v.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::setsid();
    int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(126);
    ::ioctl(slave, TIOCSCTTY, 0);
    winsize ws{size.rows, size.cols, 0, 0};
    ::ioctl(slave, TIOCSWINSZ, &ws);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // The program is looked up on the PATH it is given, not the test's.
    environ = cenv.data();
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ~PtyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  bool ok() const { return master_ >= 0 && pid_ > 0; }

  // Types `text` into the terminal.
  bool type(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(master_, text.data(), text.size());
      if (n < 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what the program wrote until `needle` has appeared `count` times in all output so
  // far, or `timeout` passes; true when it did.
  bool wait_for(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (occurrences(needle) >= count) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return occurrences(needle) >= count;  // the program closed the terminal
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    return wait_for(needle, 1, timeout);
  }

  // Everything the program writes until it ends (or `limit` passes), then its exit code: -1 for
  // a signal or when it did not end in time.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    wait_for("\x01never\x01", 1, limit);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::size_t occurrences(std::string_view needle) const {
    std::size_t n = 0;
    for (std::size_t at = output_.find(needle); at != std::string::npos;
         at = output_.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }

  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string output_;
};

}  // namespace vq::testkit
