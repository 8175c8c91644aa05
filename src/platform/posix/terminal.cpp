#include "platform/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vq::platform {
namespace {

class PosixTerminal final : public Terminal {
 public:
  PosixTerminal(int in_fd, int out_fd, int err_fd) : fds_{in_fd, out_fd, err_fd} {}

  bool is_terminal(Stream stream) const override { return ::isatty(fd(stream)) == 1; }

  std::optional<unsigned> columns(Stream stream) const override {
    if (!is_terminal(stream)) return std::nullopt;
    struct winsize ws {};
    if (::ioctl(fd(stream), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
    return ws.ws_col;
  }

  Result<void> write(Stream stream, std::string_view text) override {
    const int f = fd(stream);
    while (!text.empty()) {
      ssize_t n = ::write(f, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE) return Error::with(BrokenPipe{}, std::strerror(errno));
        return Error(std::strerror(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }

  std::optional<std::string> read_line() override {
    // Byte by byte, so nothing after the line is taken from the descriptor.
    std::string line;
    for (;;) {
      char c = 0;
      ssize_t n = ::read(fds_[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (line.empty()) return std::nullopt;
        return line;
      }
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

 private:
  int fd(Stream stream) const { return fds_[static_cast<int>(stream)]; }
  int fds_[3];
};

}  // namespace

Terminal& real_terminal() {
  static PosixTerminal terminal(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  return terminal;
}

bool is_terminal(Stream stream) {
  const int fd = stream == Stream::In    ? STDIN_FILENO
                 : stream == Stream::Out ? STDOUT_FILENO
                                         : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

std::unique_ptr<Terminal> terminal_on_fds(int in_fd, int out_fd, int err_fd) {
  return std::make_unique<PosixTerminal>(in_fd, out_fd, err_fd);
}

}  // namespace vq::platform
