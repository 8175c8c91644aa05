#include "platform/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <thread>

#include "platform/files.hpp"

namespace vq::platform {

namespace {

[[noreturn]] void exit_quietly(int) {
  ::_exit(0);
}

}  // namespace

void exit_quietly_on_faults() {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction fault {};
  fault.sa_handler = exit_quietly;
  sigemptyset(&fault.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &fault, nullptr);
}

Result<void> discard_standard_error() {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return io_error(errno);
  const int rc = ::dup2(null_fd, STDERR_FILENO);
  const int saved = errno;
  if (null_fd != STDERR_FILENO) ::close(null_fd);
  if (rc < 0) return io_error(saved);
  return ok();
}

namespace {

// SIGHUP: the terminal was closed.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// What each stop signal did before the watcher: a process started to ignore hang-ups keeps
// ignoring them once the watcher is gone.
struct sigaction g_previous[std::size(kStopSignals)] = {};

// The write end of the live watcher's pipe; the handler may only make async-signal-safe calls.
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

void restore_previous() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

struct StopSignals::State {
  File read_end;
  File write_end;
  File quit_read;
  File quit_write;
  std::thread thread;
};

Result<StopSignals> StopSignals::watch(std::function<void()> on_signal) {
  int fds[2], quit[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return io_error(errno);
  auto state = std::make_unique<State>();
  state->read_end = File(fds[0]);
  state->write_end = File(fds[1]);
  if (::pipe2(quit, O_CLOEXEC) != 0) return io_error(errno);
  state->quit_read = File(quit[0]);
  state->quit_write = File(quit[1]);

  int expected = -1;
  if (!g_signal_pipe.compare_exchange_strong(expected, state->write_end.fd())) {
    return io_error(EBUSY);
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction before {};
    ::sigaction(kStopSignals[i], nullptr, &before);
    g_previous[i] = before;
  }
  for (int sig : kStopSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      const int code = errno;
      restore_previous();
      g_signal_pipe.store(-1);
      return io_error(code);
    }
  }
  State* raw = state.get();
  state->thread = std::thread([raw, on_signal = std::move(on_signal)] {
    for (;;) {
      pollfd p[2] = {{raw->read_end.fd(), POLLIN, 0}, {raw->quit_read.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      unsigned char bytes[16];
      ssize_t n = ::read(raw->read_end.fd(), bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) on_signal();
    }
  });
  return StopSignals(std::move(state));
}

StopSignals::StopSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}
StopSignals::StopSignals(StopSignals&&) noexcept = default;
StopSignals& StopSignals::operator=(StopSignals&& other) noexcept {
  if (this != &other) {
    StopSignals dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSignals::~StopSignals() {
  if (!state_) return;
  restore_previous();
  g_signal_pipe.store(-1);
  const char byte = 0;
  (void)!::write(state_->quit_write.fd(), &byte, 1);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace vq::platform
