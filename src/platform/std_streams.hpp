// The process's standard streams as plain bytes, for byte protocols (the MCP servers' JSON-RPC
// lines, a hook's input) and the recorder's log, where the terminal's text handling
// (terminal.hpp) has no place: nothing is converted, and a console gets the bytes as they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "platform/terminal.hpp"

namespace vq::platform {

// One read of standard input: up to `size` bytes, 0 at its end (a closed pipe included).
// Interrupted reads are repeated; the bare OS error on failure.
Result<std::size_t> read_standard_input(char* into, std::size_t size);
// The same read, for a writer that may never write nor close: when no byte (and no end) comes
// within `idle`, it fails with ETIMEDOUT. Input already waiting is read without delay. Input
// that cannot be watched (a file; on Windows a pipe the system cannot look into) is read as
// read_standard_input reads it.
Result<std::size_t> read_standard_input_within(char* into, std::size_t size,
                                               std::chrono::milliseconds idle);

// Writes all of `bytes` to standard output or standard error (`stream` In is refused with
// EBADF). The bare OS error on failure, EPIPE when the reader went away.
Result<void> write_standard(Stream stream, std::string_view bytes);

}  // namespace vq::platform
