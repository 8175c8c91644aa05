#include "platform/std_streams.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/files.hpp"

namespace vq::platform {

Result<std::size_t> read_standard_input(char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return io_error(errno);
  }
}

Result<std::size_t> read_standard_input_within(char* into, std::size_t size,
                                               std::chrono::milliseconds idle) {
  const auto give_up = std::chrono::steady_clock::now() + idle;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) break;  // a byte, the end or an error: the read tells which
    if (ready == 0) return io_error(ETIMEDOUT);
    if (errno != EINTR) return io_error(errno);
  }
  return read_standard_input(into, size);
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
