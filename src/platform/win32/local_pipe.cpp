// The local stream as a Windows named pipe in byte mode.
//
// A server has one instance of its pipe listening at a time and makes the next one as it
// accepts a client, so connections are accepted in the order clients made them (a client that
// finds no free instance meanwhile is told the pipe is busy, and retries). The server's reads
// and writes are overlapped with completion routines, which run on the loop's thread while it
// waits (alertably) in PipePoller::wait: every piece of a stream's state is touched by that
// thread alone.
#include "platform/local_pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.hpp"
#include "platform/win32/win.hpp"

namespace vq::platform {

namespace fs = std::filesystem;
using win32::Handle;

namespace {

constexpr DWORD kBufferSize = 65536;  // each instance's input and output buffer

HANDLE handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

DWORD remaining_ms(PipeClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PipeClock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<DWORD>(left);
}

// Whether the process `pid` runs as the current user.
bool runs_as_us(ULONG pid) {
  win32::OwnerOnly* me = win32::OwnerOnly::get();
  if (me == nullptr) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  const std::vector<unsigned char> user = win32::token_user(process.get());
  return !user.empty() && ::EqualSid(const_cast<unsigned char*>(user.data()), me->user()) != FALSE;
}

// One overlapped read or write of a client's handle, waited for until the deadline. The event
// (with its low bit set) keeps the completion to the caller.
Result<DWORD> client_io(HANDLE pipe, bool write, void* data, DWORD size,
                        PipeClock::time_point deadline) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return win32::last_error();
  OVERLAPPED ov{};
  ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event.get()) | 1);
  const BOOL done = write ? ::WriteFile(pipe, data, size, nullptr, &ov)
                          : ::ReadFile(pipe, data, size, nullptr, &ov);
  if (!done && ::GetLastError() != ERROR_IO_PENDING) return win32::last_error();
  if (::WaitForSingleObject(event.get(), remaining_ms(deadline)) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &ov);
    DWORD n = 0;
    // The cancelled call may have completed all the same: then it counts.
    if (::GetOverlappedResult(pipe, &ov, &n, TRUE)) return n;
    return io_error(ETIMEDOUT);
  }
  DWORD n = 0;
  if (!::GetOverlappedResult(pipe, &ov, &n, FALSE)) return win32::last_error();
  return n;
}

}  // namespace

// Endpoints are no files here: no folder holds them.
std::optional<fs::path> user_runtime_folder(const EnvLookup&) {
  return std::nullopt;
}

fs::path shared_temp_folder() {
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

bool is_pipe_busy(const Error& error) {
  return io_error_code(error) == EAGAIN;  // ERROR_PIPE_BUSY
}

// ---- Streams ----

// A server's stream reads what the pipe holds at once (so a connection is read to what its
// client wrote by now before a later connection is served, as a socket is), and while it holds
// nothing keeps a read of one byte under way, whose completion says that more came.
struct PipeStream::Served {
  OVERLAPPED read_ov{};  // hEvent: this
  OVERLAPPED write_ov{};
  Handle event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));  // for reads at once
  char in = 0;           // the byte of the read under way
  std::size_t have = 0;  // 1 when `in` holds a byte not yet handed out
  bool reading = false;  // the one-byte read is under way
  bool writing = false;  // a write is under way
  bool ended = false;
  bool failed = false;
  bool write_failed = false;
  bool cut = false;
  std::string out;                              // what the write under way sends
  std::vector<std::uint64_t>* ready = nullptr;  // the poller's, while watched
  std::uint64_t tag = 0;

  // A read that could not be made: the client's end is closed, or the stream is broken.
  PipeIo read_failed(DWORD error) {
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      ended = true;
      return {PipeIo::kEnd, 0};
    }
    failed = true;
    return {PipeIo::kFailed, 0};
  }

  static void CALLBACK read_done(DWORD error, DWORD bytes, OVERLAPPED* ov) {
    auto* s = static_cast<Served*>(ov->hEvent);
    s->reading = false;
    if (error == 0 || error == ERROR_MORE_DATA) {
      s->have = bytes;
    } else if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      s->ended = true;
    } else if (error != ERROR_OPERATION_ABORTED) {
      s->failed = true;
    }
    if (s->ready != nullptr) s->ready->push_back(s->tag);
  }

  static void CALLBACK write_done(DWORD error, DWORD, OVERLAPPED* ov) {
    auto* s = static_cast<Served*>(ov->hEvent);
    s->writing = false;
    if (error != 0) s->write_failed = true;
  }
};

Result<PipeStream> PipeStream::connect(const std::string& endpoint,
                                       PipeClock::time_point /*deadline*/) {
  // Opening a pipe instance does not wait: it is free, busy, or not there. The server may not
  // act as the caller (identification only).
  const std::wstring name = win32::widen(endpoint);
  HANDLE pipe = ::CreateFileW(
      name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return win32::last_error();
  PipeStream stream(reinterpret_cast<std::intptr_t>(pipe));
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server) || !runs_as_us(server)) {
    return io_error(EACCES).context("the pipe " + endpoint + " is served by another user");
  }
  return stream;
}

Result<void> PipeStream::write_all(std::string_view bytes, PipeClock::time_point deadline) {
  while (!bytes.empty()) {
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    VQ_ASSIGN(DWORD n,
              client_io(handle(handle_), true, const_cast<char*>(bytes.data()), size, deadline));
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(n);
  }
  return ok();
}

Result<std::size_t> PipeStream::read(char* data, std::size_t size, PipeClock::time_point deadline) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, kBufferSize));
  Result<DWORD> n = client_io(handle(handle_), false, data, want, deadline);
  if (!n) {
    // The server closed its end: the end of the stream.
    if (io_error_code(n.error()) == EPIPE) return std::size_t{0};
    return std::move(n).error();
  }
  return static_cast<std::size_t>(*n);
}

PipeIo PipeStream::read_some(char* data, std::size_t size) {
  Served& s = *served_;
  HANDLE pipe = handle(handle_);
  DWORD avail = 0;
  BOOL peeked = ::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr);
  if (s.reading && (!peeked || avail > 0)) {
    // More is there, or the client has gone: the byte under way has come (it goes first), its
    // completion routine just has not run yet. Let it.
    for (int i = 0; i < 200 && s.reading; ++i) ::SleepEx(i < 100 ? 0 : 1, TRUE);
    if (s.reading) return {PipeIo::kWouldBlock, 0};
    peeked = ::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr);
  }
  if (s.have > 0 && size > 0) {
    data[0] = s.in;
    s.have = 0;
    return {PipeIo::kDone, 1};
  }
  if (s.failed) return {PipeIo::kFailed, 0};
  if (s.reading) return {PipeIo::kWouldBlock, 0};
  if (s.ended || !peeked) {
    s.ended = true;  // the client closed its end (or broke it), and nothing is left
    return {PipeIo::kEnd, 0};
  }
  if (avail > 0) {
    // Completes at once: the bytes are there. The event's low bit keeps it from the routines.
    OVERLAPPED ov{};
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(s.event.get()) | 1);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, avail));
    DWORD n = 0;
    if ((!::ReadFile(pipe, data, want, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) ||
        !::GetOverlappedResult(pipe, &ov, &n, TRUE)) {
      return s.read_failed(::GetLastError());
    }
    if (n > 0) return {PipeIo::kDone, n};
  }
  // After the cut, what the pipe held was all there is.
  if (s.cut) return {PipeIo::kEnd, 0};
  s.read_ov = OVERLAPPED{};
  s.read_ov.hEvent = &s;
  if (!::ReadFileEx(pipe, &s.in, 1, &s.read_ov, &Served::read_done)) {
    return s.read_failed(::GetLastError());
  }
  s.reading = true;
  return {PipeIo::kWouldBlock, 0};
}

PipeIo PipeStream::write_some(std::string_view bytes) {
  Served& s = *served_;
  if (s.write_failed) return {PipeIo::kFailed, 0};
  if (s.writing) return {PipeIo::kWouldBlock, 0};
  s.out.assign(bytes.substr(0, kBufferSize));
  s.write_ov = OVERLAPPED{};
  s.write_ov.hEvent = &s;
  if (!::WriteFileEx(handle(handle_), s.out.data(), static_cast<DWORD>(s.out.size()), &s.write_ov,
                     &Served::write_done)) {
    s.write_failed = true;
    return {PipeIo::kFailed, 0};
  }
  s.writing = true;
  return {PipeIo::kDone, s.out.size()};
}

bool PipeStream::flushed() const {
  return served_ == nullptr || !served_->writing;
}

void PipeStream::shut_read() {
  // A pipe has no half-close: its later writes are never read, and the answers it waits for
  // never come, so its sender spools them. What it wrote before is read to the end.
  Served& s = *served_;
  s.cut = true;
  if (s.reading) ::CancelIoEx(handle(handle_), &s.read_ov);
}

bool PipeStream::is_open() const {
  return handle_ != -1;
}

void PipeStream::close() {
  if (handle_ == -1) return;
  HANDLE pipe = handle(handle_);
  if (served_ != nullptr) {
    // The completion routines of what is under way still write to the state: let them run
    // (they are queued once the calls are cancelled) before it goes.
    if (served_->reading || served_->writing) ::CancelIoEx(pipe, nullptr);
    for (int i = 0; i < 100 && (served_->reading || served_->writing); ++i) ::SleepEx(50, TRUE);
    if (served_->reading || served_->writing) {
      served_ = nullptr;  // never answered: leaked rather than freed under the system's feet
    } else {
      delete served_;
      served_ = nullptr;
    }
  }
  ::CloseHandle(pipe);
  handle_ = -1;
}

// ---- Listener ----

struct PipeListener::State {
  std::wstring name;
  // A named object of this session's namespace, made by the pipe's one server: not every
  // system refuses a second first instance of a pipe name.
  Handle guard;
  Handle pipe;   // the instance that waits for a client
  Handle event;  // set when a client connected to it
  OVERLAPPED ov{};
  bool waiting = false;    // its connect is under way
  bool connected = false;  // a client has it
  bool connecting = true;  // new instances are made
  bool open = true;

  // Makes the next instance and starts its wait for a client.
  Result<void> next_instance(bool first) {
    DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    win32::OwnerOnly* owner = win32::OwnerOnly::get();
    HANDLE p = ::CreateNamedPipeW(
        name.c_str(), mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0,
        owner != nullptr ? owner->attributes() : nullptr);
    if (p == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // The name is another server's.
      if (first && error == ERROR_ACCESS_DENIED) return io_error(EADDRINUSE);
      return win32::system_error(error);
    }
    pipe = Handle(p);
    ov = OVERLAPPED{};
    ::ResetEvent(event.get());
    ov.hEvent = event.get();
    connected = waiting = false;
    if (::ConnectNamedPipe(p, &ov)) {
      connected = true;
    } else {
      const DWORD error = ::GetLastError();
      if (error == ERROR_IO_PENDING) {
        waiting = true;
      } else if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
        // A client came before the wait (ERROR_NO_DATA: and has written and closed already;
        // what it wrote is still there to read).
        connected = true;
      } else {
        pipe.reset();
        return win32::system_error(error);
      }
    }
    if (connected) ::SetEvent(event.get());
    return ok();
  }

  // Whether the waiting instance has a client by now.
  void poll() {
    if (!waiting || !HasOverlappedIoCompleted(&ov)) return;
    waiting = false;
    DWORD n = 0;
    if (::GetOverlappedResult(pipe.get(), &ov, &n, FALSE) ||
        ::GetLastError() == ERROR_PIPE_CONNECTED || ::GetLastError() == ERROR_NO_DATA) {
      connected = true;
    } else {
      pipe.reset();  // a client that failed to connect: the next instance takes its place
    }
  }

  void drop_instance() {
    if (waiting) {
      ::CancelIoEx(pipe.get(), &ov);
      DWORD n = 0;
      ::GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
      waiting = false;
    }
    connected = false;
    pipe.reset();
  }
};

PipeListener::PipeListener() = default;
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
  if (this != &other) {
    give_up();
    state_ = std::move(other.state_);
  }
  return *this;
}
PipeListener::~PipeListener() {
  give_up();
}

Result<PipeListener> PipeListener::listen(const std::string& endpoint, const fs::path&) {
  auto state = std::make_unique<State>();
  state->name = win32::widen(endpoint);
  std::wstring guard = L"Local\\" + state->name;
  std::replace(guard.begin() + 6, guard.end(), L'\\', L'_');
  state->guard = Handle(::CreateMutexW(nullptr, FALSE, guard.c_str()));
  if (!state->guard.valid()) return win32::last_error();
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return io_error(EADDRINUSE);
  state->event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->event.valid()) return win32::last_error();
  VQ_TRY(state->next_instance(true));
  PipeListener listener;
  listener.state_ = std::move(state);
  return listener;
}

std::optional<PipeStream> PipeListener::accept(bool& retry) {
  retry = false;
  if (!is_open()) return std::nullopt;
  State& s = *state_;
  if (!s.pipe.valid()) {
    if (!s.connecting) return std::nullopt;
    if (!s.next_instance(false)) {
      retry = true;
      return std::nullopt;
    }
  }
  s.poll();
  if (!s.connected) {
    if (!s.pipe.valid() && s.connecting && !s.next_instance(false)) retry = true;
    return std::nullopt;
  }
  PipeStream stream(reinterpret_cast<std::intptr_t>(s.pipe.release()));
  stream.served_ = new PipeStream::Served();
  s.connected = false;
  if (s.connecting && !s.next_instance(false)) retry = true;
  return stream;
}

void PipeListener::stop_connecting() {
  if (!is_open()) return;
  State& s = *state_;
  s.connecting = false;
  s.poll();
  // A client that has the instance already is still accepted; otherwise nobody can connect.
  if (!s.connected) s.drop_instance();
}

bool PipeListener::is_open() const {
  return state_ && state_->open;
}

void PipeListener::close() {
  if (!is_open()) return;
  state_->drop_instance();
  state_->open = false;
}

void PipeListener::give_up() {
  close();
  state_.reset();
}

// ---- Poller ----

struct PipeWaker::State {
  Handle event;  // auto-reset
};

PipeWaker::PipeWaker(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeWaker::~PipeWaker() = default;

void PipeWaker::wake() {
  ::SetEvent(state_->event.get());
}

struct PipePoller::State {
  std::vector<std::uint64_t> ready;  // streams whose read completed, filled by the routines
};

PipePoller::PipePoller() = default;
PipePoller::PipePoller(PipePoller&&) noexcept = default;
PipePoller& PipePoller::operator=(PipePoller&&) noexcept = default;
PipePoller::~PipePoller() = default;

Result<PipePoller> PipePoller::create() {
  auto waker = std::make_unique<PipeWaker::State>();
  waker->event = Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!waker->event.valid()) return win32::last_error();
  PipePoller poller;
  poller.state_ = std::make_unique<State>();
  poller.waker_ = std::make_shared<PipeWaker>(std::move(waker));
  return poller;
}

void PipePoller::add(PipeStream& stream, std::uint64_t tag) {
  if (stream.served_ == nullptr) return;
  stream.served_->ready = &state_->ready;
  stream.served_->tag = tag;
}

void PipePoller::remove(PipeStream& stream) {
  if (stream.served_ != nullptr) stream.served_->ready = nullptr;
}

PipePoller::Ready PipePoller::wait(int timeout_ms, PipeListener* listener, bool streams) {
  Ready ready;
  HANDLE handles[2];
  DWORD count = 0;
  handles[count++] = waker_->state_->event.get();
  PipeListener::State* ls =
      listener != nullptr && listener->is_open() ? listener->state_.get() : nullptr;
  if (ls != nullptr && ls->pipe.valid()) handles[count++] = ls->event.get();
  // Completions that came while the loop was busy are news already.
  const bool news = streams && !state_->ready.empty();
  const DWORD timeout = news ? 0 : timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  const DWORD got = ::WaitForMultipleObjectsEx(count, handles, FALSE, timeout, TRUE);
  if (count == 2 && got == WAIT_OBJECT_0 + 1) ready.listener = true;
  if (streams) ready.streams = std::exchange(state_->ready, {});
  return ready;
}

}  // namespace vq::platform
