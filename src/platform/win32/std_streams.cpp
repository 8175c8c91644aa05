// The standard streams' system handles, read and written as they are: the C runtime's
// descriptors would translate line ends in text mode.
#include "platform/std_streams.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/sync/wait.hpp"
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

Result<std::size_t> read_standard_input_within(char* into, std::size_t size,
                                               std::chrono::milliseconds idle) {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  // Only a pipe can stay open without a byte; a file or the null device answers at once.
  if (h == nullptr || h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_PIPE) {
    return read_standard_input(into, size);
  }
  // An anonymous pipe cannot be waited on, so it is looked into: at once when the writer was
  // first, then after pauses that grow to 20 ms.
  std::optional<Result<std::size_t>> read;
  const wait::SteadyClock& clock = wait::real_clock();
  wait::poll_until(
      clock, clock.after(idle),
      wait::Backoff::doubling(std::chrono::milliseconds(1), std::chrono::milliseconds(20)), [&] {
        DWORD available = 0;
        if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
          const DWORD err = ::GetLastError();
          if (err == ERROR_BROKEN_PIPE) {
            read.emplace(std::size_t{0});
          } else {
            // A handle the system calls a pipe but cannot look into (a socket; a POSIX pipe
            // under Wine) is read as a file is, without the bound.
            read.emplace(read_standard_input(into, size));
          }
        } else if (available > 0) {
          read.emplace(read_standard_input(into, std::min<std::size_t>(size, available)));
        }
        return read.has_value();
      });
  if (read) return std::move(*read);
  return io_error(ETIMEDOUT);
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
