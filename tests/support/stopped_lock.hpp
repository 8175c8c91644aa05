// A process that took an exclusive flock on a file and was stopped before it let go: what a
// hung or suspended writer leaves for everyone else waiting on that lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace vq::testkit {

class StoppedLockHolder {
 public:
  // Returns once the child holds the lock of `file` (which must exist) and has stopped itself.
  explicit StoppedLockHolder(const std::filesystem::path& file) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "r", 1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    holds_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  StoppedLockHolder(const StoppedLockHolder&) = delete;
  StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;
  ~StoppedLockHolder() { release(); }

  bool holds() const { return holds_; }

  // Kills the holder, which frees the lock.
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    holds_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

}  // namespace vq::testkit
