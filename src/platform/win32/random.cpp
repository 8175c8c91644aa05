#include "platform/random.hpp"

#include "platform/win32/win.hpp"
// After windows.h, which it needs.
#include <ntsecapi.h>

#include <algorithm>

namespace vq::platform {

Result<void> SystemRandom::fill(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    if (!RtlGenRandom(out.data() + done, n)) {
      return Error("read the system random source: the system gave no random bytes");
    }
    done += n;
  }
  return ok();
}

}  // namespace vq::platform
