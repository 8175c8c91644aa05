#include "platform/std_streams.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"

namespace vq::platform {

Result<std::size_t> read_standard_input(char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return io_error(errno);
  }
}

Result<void> write_standard(Stream stream, std::string_view bytes) {
  if (stream == Stream::In) return io_error(EBADF);
  const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace vq::platform
