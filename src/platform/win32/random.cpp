#include "platform/random.hpp"
#include "platform/win32/win.hpp"

// After <windows.h>, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

namespace vq::platform {

Result<void> system_random(std::span<std::uint8_t> out) {
  // The system's preferred generator, without opening a provider of its own.
  constexpr std::size_t kMaxChunk = std::numeric_limits<ULONG>::max();
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(out.size() - done, kMaxChunk);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(n),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return io_error(EIO).context("read the system random source (status " +
                                   std::to_string(static_cast<unsigned long>(status)) + ")");
    }
    done += n;
  }
  return ok();
}

}  // namespace vq::platform
