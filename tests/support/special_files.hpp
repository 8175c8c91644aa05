// Files whose kind or rights only some systems have, for tests of code that must not read them
// or must go on without them.
#pragma once

#include <filesystem>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vq::testkit {

// Makes a FIFO at `path`; false where the system has none (Windows) or it cannot be made.
inline bool make_fifo(const std::filesystem::path& path) {
#if defined(_WIN32)
  (void)path;
  return false;
#else
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

// Opens the FIFO at `path` for writing without waiting and closes it again, which gives a
// reader blocked on it its end of file.
inline void release_fifo_reader(const std::filesystem::path& path) {
#if defined(_WIN32)
  (void)path;
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
#endif
}

// Whether this process reads files whatever their mode (root on POSIX systems). Where files
// carry no mode bits, a file cannot be made unreadable by its mode at all: true as well.
inline bool reads_every_file() {
#if defined(_WIN32)
  return true;
#else
  return ::geteuid() == 0;
#endif
}

}  // namespace vq::testkit
