// The console on Windows. A stream is a terminal when its handle is a console; text goes to a
// console as UTF-16 (whatever its code page) and to anything else as the bytes given. Colour
// and cursor sequences are handed to the console's own terminal processing, which is switched
// on for the process's consoles; a console that has none gets the text without them.
#include "platform/terminal.hpp"

#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/win.hpp"

namespace vq::platform {
namespace {

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetFileType(h) == FILE_TYPE_CHAR &&
         ::GetConsoleMode(h, &mode);
}

// Drops the escape sequences ("ESC [ ... final byte") of text meant for a console that cannot
// show them.
std::string without_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      i = j;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

class WinTerminal final : public Terminal {
 public:
  WinTerminal(int in_fd, int out_fd, int err_fd) : fds_{in_fd, out_fd, err_fd} {
    for (int i = 1; i < 3; ++i) {
      HANDLE h = handle(static_cast<Stream>(i));
      DWORD mode = 0;
      if (!is_console(h) || !::GetConsoleMode(h, &mode)) continue;
      sequences_[i] = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                      ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }

  bool is_terminal(Stream stream) const override { return is_console(handle(stream)); }

  std::optional<unsigned> columns(Stream stream) const override {
    if (!is_terminal(stream)) return std::nullopt;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    HANDLE h = handle(stream);
    // Standard input's handle is no screen buffer: the console's output is asked instead.
    win32::Handle owned;
    if (stream == Stream::In) {
      owned = win32::Handle(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
      h = owned.get();
    }
    if (!::GetConsoleScreenBufferInfo(h, &info)) return std::nullopt;
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width <= 0) return std::nullopt;
    return static_cast<unsigned>(width);
  }

  Result<void> write(Stream stream, std::string_view text) override {
    HANDLE h = handle(stream);
    if (is_console(h)) {
      const int i = static_cast<int>(stream);
      const std::wstring wide =
          win32::widen(sequences_[i] ? std::string(text) : without_sequences(text));
      std::size_t done = 0;
      while (done < wide.size()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
        if (!::WriteConsoleW(h, wide.data() + done, chunk, &n, nullptr)) {
          return win32::last_error();
        }
        done += n;
      }
      return ok();
    }
    while (!text.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
      if (!::WriteFile(h, text.data(), chunk, &n, nullptr)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) {
          return Error::with(BrokenPipe{}, std::strerror(EPIPE));
        }
        return win32::system_error(err);
      }
      text.remove_prefix(n);
    }
    return ok();
  }

  std::optional<std::string> read_line() override {
    HANDLE h = handle(Stream::In);
    std::string line;
    if (is_console(h)) {
      // The console hands over whole lines; what follows the first line waits here.
      for (;;) {
        const std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
          line = pending_.substr(0, nl);
          pending_.erase(0, nl + 1);
          break;
        }
        wchar_t buf[1024];
        DWORD n = 0;
        if (!::ReadConsoleW(h, buf, 1024, &n, nullptr) || n == 0) {
          if (pending_.empty()) return std::nullopt;
          line = std::exchange(pending_, std::string());
          break;
        }
        // Ctrl-Z at the start of a line is the end of input.
        if (pending_.empty() && buf[0] == 0x1a) return std::nullopt;
        pending_ += win32::narrow(std::wstring_view(buf, n));
      }
    } else {
      // Byte by byte, so nothing after the line is taken from the handle.
      for (;;) {
        char c = 0;
        DWORD n = 0;
        if (!::ReadFile(h, &c, 1, &n, nullptr) || n == 0) {
          if (line.empty()) return std::nullopt;
          break;
        }
        if (c == '\n') break;
        line.push_back(c);
      }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  HANDLE handle(Stream stream) const { return win32::handle_of(fds_[static_cast<int>(stream)]); }

  int fds_[3];
  bool sequences_[3] = {false, false, false};
  std::string pending_;
};

}  // namespace

Terminal& real_terminal() {
  static WinTerminal terminal(0, 1, 2);
  return terminal;
}

bool is_terminal(Stream stream) {
  return is_console(win32::handle_of(static_cast<int>(stream)));
}

std::unique_ptr<Terminal> terminal_on_fds(int in_fd, int out_fd, int err_fd) {
  return std::make_unique<WinTerminal>(in_fd, out_fd, err_fd);
}

}  // namespace vq::platform
