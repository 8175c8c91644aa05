// The console the process talks through: which standard streams are terminals, how wide the
// terminal window is, the environment that decides glyphs and colour, and raw reads and
// writes. Abstract so tests can hand in a fake; real_terminal() is the process's own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace vq::platform {

enum class Stream { In, Out, Err };

// Payload of a write failure because the reader went away (EPIPE); callers that must stay
// silent on it look for it with Error::find<BrokenPipe>().
struct BrokenPipe {};

class Terminal {
 public:
  explicit Terminal(EnvLookup env = process_env()) : env_(std::move(env)) {}
  virtual ~Terminal() = default;

  virtual bool is_terminal(Stream stream) const = 0;
  // Columns of the terminal window behind the stream; none when it is no terminal.
  virtual std::optional<unsigned> columns(Stream stream) const = 0;
  // An environment variable; none when unset (an empty value is set).
  std::optional<std::string> env(const char* name) const { return env_(name); }
  // Writes all of text. A vanished reader fails with a BrokenPipe payload.
  virtual Result<void> write(Stream stream, std::string_view text) = 0;
  // One line from standard input without its line feed; none at end of input or on error.
  virtual std::optional<std::string> read_line() = 0;

 private:
  EnvLookup env_;
};

// The process's own standard streams and environment.
Terminal& real_terminal();

// Whether the process's own standard stream is a terminal, asked directly: for a process that
// needs this one fact and nothing else of the console (a hook).
bool is_terminal(Stream stream);

// A terminal over the given descriptors (not owned) with the process environment; for
// pseudo-terminals and tests.
std::unique_ptr<Terminal> terminal_on_fds(int in_fd, int out_fd, int err_fd);

}  // namespace vq::platform
