#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/files.hpp"

namespace vq::platform {

Result<void> system_random(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    // Blocks only until the kernel's pool is first initialised, early in boot.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno).context("read the system random source");
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace vq::platform
