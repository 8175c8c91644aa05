// Stop requests on Windows are the console's events: Ctrl-C and Ctrl-Break, and the closing of
// the console window, the user's logoff or the system's shutdown. The system calls the handler
// on a thread of its own; for the closing events it ends the process once the handler returns,
// so the handler holds on until the watcher goes (the program has stopped) or the system's own
// limit runs out.
#include "platform/signals.hpp"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/files.hpp"
#include "platform/win32/win.hpp"

namespace vq::platform {

namespace {

[[noreturn]] void exit_quietly(int) {
  ::_exit(0);
}

LONG WINAPI exit_on_exception(EXCEPTION_POINTERS*) {
  ::_exit(0);
}

}  // namespace

void exit_quietly_on_faults() {
  // No error dialog and no crash report; the abort handler ends the process before the
  // runtime could print its message.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(exit_on_exception);
  for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, exit_quietly);
}

Result<void> discard_standard_error() {
  HANDLE h = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::last_error();
  VQ_ASSIGN(File null_device, win32::adopt(h, _O_WRONLY | _O_BINARY));
  // The C runtime's descriptor 2 and the system's standard error handle both go there.
  if (::_dup2(null_device.fd(), 2) != 0) return io_error(errno);
  ::SetStdHandle(STD_ERROR_HANDLE, win32::handle_of(2));
  return ok();
}

namespace {

// The live watcher's semaphore and the event set when it goes.
std::atomic<HANDLE> g_requests{nullptr};
std::atomic<HANDLE> g_gone{nullptr};

BOOL WINAPI on_console_event(DWORD type) {
  HANDLE requests = g_requests.load();
  if (requests == nullptr) return FALSE;
  ::ReleaseSemaphore(requests, 1, nullptr);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    if (HANDLE gone = g_gone.load(); gone != nullptr) ::WaitForSingleObject(gone, INFINITE);
  }
  return TRUE;
}

}  // namespace

// Windows has no SIGPIPE: a write to a closed pipe fails by itself.
void ignore_sigpipe() {}

struct StopSignals::State {
  win32::Handle requests;
  win32::Handle quit;
  win32::Handle gone;
  std::thread thread;
};

Result<StopSignals> StopSignals::watch(std::function<void()> on_signal) {
  auto state = std::make_unique<State>();
  state->requests = win32::Handle(::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr));
  state->quit = win32::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state->gone = win32::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->requests.valid() || !state->quit.valid() || !state->gone.valid()) {
    return win32::last_error();
  }
  HANDLE expected = nullptr;
  if (!g_requests.compare_exchange_strong(expected, state->requests.get())) {
    return io_error(EBUSY);
  }
  g_gone.store(state->gone.get());
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    Error error = win32::last_error();
    g_requests.store(nullptr);
    g_gone.store(nullptr);
    return error;
  }
  State* raw = state.get();
  state->thread = std::thread([raw, on_signal = std::move(on_signal)] {
    HANDLE both[2] = {raw->requests.get(), raw->quit.get()};
    for (;;) {
      const DWORD rc = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
      if (rc != WAIT_OBJECT_0) return;
      on_signal();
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
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  g_requests.store(nullptr);
  ::SetEvent(state_->quit.get());
  if (state_->thread.joinable()) state_->thread.join();
  // A closing event waiting in the handler lets the system end the process now.
  ::SetEvent(state_->gone.get());
  g_gone.store(nullptr);
}

}  // namespace vq::platform
