// The standard streams' system handles, read and written as they are: the C runtime's
// descriptors would translate line ends in text mode.
#include "platform/std_streams.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/files.hpp"
#include "platform/win32/win.hpp"

namespace vq::platform {

Result<std::size_t> read_standard_input(char* into, std::size_t size) {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(h, into, want, &n, nullptr)) {
    const DWORD err = ::GetLastError();
    // The writer closed its end: the end of the input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return win32::system_error(err);
  }
  return static_cast<std::size_t>(n);
}

Result<void> write_standard(Stream stream, std::string_view bytes) {
  if (stream == Stream::In) return io_error(EBADF);
  HANDLE h = ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return io_error(EBADF);
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return win32::last_error();
    bytes.remove_prefix(n);
  }
  return ok();
}

}  // namespace vq::platform
