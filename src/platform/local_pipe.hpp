// The local stream between the program's processes, under the session pipe's protocol
// (ipc/transport): a Unix domain socket in a private folder on POSIX, a named pipe in byte mode
// on Windows. This layer moves bytes and tells when a stream may be read; lines, answers and
// queues are the transport's.
//
// A server's streams, its listener and its waker belong to one loop thread (PipePoller); only
// PipeWaker::wake() may be called from any thread, and write_some where
// kPipeWritesFromAnyThread says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace vq::platform {

using PipeClock = std::chrono::steady_clock;

#if defined(_WIN32)
// Endpoints are names in the system's pipe namespace: no folder holds them.
inline constexpr bool kPipesAreFiles = false;
inline constexpr std::string_view kPipeNamespace = R"(\\.\pipe\)";
// A server's writes complete on the loop's thread: only that thread may call write_some.
inline constexpr bool kPipeWritesFromAnyThread = false;
#else
// Endpoints are socket files in a folder.
inline constexpr bool kPipesAreFiles = true;
inline constexpr std::string_view kPipeNamespace = "";
// write_some on a server's stream may be called from any thread, one at a time (while the loop
// reads it), as long as the stream is not closed meanwhile.
inline constexpr bool kPipeWritesFromAnyThread = true;
#endif

// The user's runtime folder (XDG_RUNTIME_DIR) when it names a folder of this user's that nobody
// else may write to, so that no other user can make a name in it first; none otherwise, and
// where pipes are no files.
std::optional<std::filesystem::path> user_runtime_folder(const EnvLookup& env);

// The system's temporary folder, shared by every user: only a folder made fresh there, under a
// random name, is this user's own.
std::filesystem::path shared_temp_folder();

// True when `error` says the endpoint exists but cannot take another connection now (a full
// backlog, every pipe instance busy): worth another try.
bool is_pipe_busy(const Error& error);

// What one non-blocking step of a server's stream did.
struct PipeIo {
  enum Status { kDone, kWouldBlock, kEnd, kFailed };
  Status status = kDone;
  std::size_t bytes = 0;  // kDone: how many were read or taken for writing (never 0)
};

class PipeListener;
class PipePoller;

// One connected stream: a client's end (connect) or one of a server's (PipeListener::accept).
class PipeStream {
 public:
  // Connects to the endpoint before the deadline; a busy endpoint fails at once (see
  // is_pipe_busy), as does a missing one. A stream whose server runs as another user is
  // refused (EACCES).
  static Result<PipeStream> connect(const std::string& endpoint, PipeClock::time_point deadline);

  // Client side, waiting until the deadline (ETIMEDOUT). Every byte, or the error.
  Result<void> write_all(std::string_view bytes, PipeClock::time_point deadline);
  // At most `size` bytes as soon as some are there; 0 at the end of the stream.
  Result<std::size_t> read(char* data, std::size_t size, PipeClock::time_point deadline);

  // Server side, never waiting (the poller tells when to try again).
  PipeIo read_some(char* data, std::size_t size);
  PipeIo write_some(std::string_view bytes);
  // Whether everything taken by write_some has left for the peer.
  bool flushed() const;
  // From now on the peer's writes fail (or are never read): what it wrote before stays
  // readable, then the stream ends.
  void shut_read();

  bool is_open() const;
  void close();

  PipeStream() = default;
  PipeStream(PipeStream&& other) noexcept;
  PipeStream& operator=(PipeStream&& other) noexcept;
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  ~PipeStream();

  struct Served;  // what a server's stream keeps beside the handle (Windows)

 private:
  friend class PipeListener;
  friend class PipePoller;
  explicit PipeStream(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // the descriptor, or the system handle
  Served* served_ = nullptr;
};

// The listening side of an endpoint: this process is its only server while it lives.
class PipeListener {
 public:
  // Starts listening. POSIX: the socket's folder is created (or checked) private, `lock` (a
  // lock file) decides who serves, a stale socket of a server that is gone is replaced and the
  // socket is owner-only before anyone can connect. Windows: the first instance of the pipe
  // name is created (refused when the name exists), readable by this user alone. EADDRINUSE
  // when another server has the endpoint.
  static Result<PipeListener> listen(const std::string& endpoint,
                                     const std::filesystem::path& lock);

  // The next connection a peer of this user made (those of another user are dropped); none
  // when nobody waits. `retry` is set when the system is out of resources for now (the peers
  // stay queued).
  std::optional<PipeStream> accept(bool& retry);
  // New connections fail from now on; the ones already made can still be accepted.
  void stop_connecting();
  bool is_open() const;
  // Stops listening; the endpoint stays this server's.
  void close();
  // close(), and gives the endpoint up: the socket goes when it is still the one this listener
  // made, then the lock. Destroying the listener does the same.
  void give_up();

  PipeListener();
  PipeListener(PipeListener&&) noexcept;
  PipeListener& operator=(PipeListener&&) noexcept;
  ~PipeListener();

  struct State;

 private:
  friend class PipePoller;
  std::unique_ptr<State> state_;
};

// Wakes a poller's wait from any thread; harmless once the poller is gone.
class PipeWaker {
 public:
  void wake();

  struct State;
  explicit PipeWaker(std::unique_ptr<State> state);
  ~PipeWaker();

 private:
  friend class PipePoller;
  std::unique_ptr<State> state_;
};

// The readiness of one server's listener and streams.
class PipePoller {
 public:
  static Result<PipePoller> create();

  std::shared_ptr<PipeWaker> waker() const { return waker_; }
  // Streams are watched from accept until they close (remove before closing).
  void add(PipeStream& stream, std::uint64_t tag);
  void remove(PipeStream& stream);

  struct Ready {
    bool listener = false;               // a connection waits to be accepted
    std::vector<std::uint64_t> streams;  // tags of streams worth a read_some
  };
  // Waits at most `timeout_ms` (-1: as long as it takes) for a wake, a connection to
  // `listener` (when not null) or a stream to read (when `streams`).
  Ready wait(int timeout_ms, PipeListener* listener, bool streams);

  PipePoller();
  PipePoller(PipePoller&&) noexcept;
  PipePoller& operator=(PipePoller&&) noexcept;
  ~PipePoller();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::shared_ptr<PipeWaker> waker_;
};

}  // namespace vq::platform
