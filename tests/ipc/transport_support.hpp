// What the transport's tests share: session ids of this process, a raw client and the reading
// of what arrived.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/transport.hpp"
#include "platform/files.hpp"
#include "platform/local_pipe.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vq::ipc::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::TempDir;

// A session id of this process alone: named pipes are one namespace for the whole machine,
// and other test binaries run at the same time.
inline std::string session_id(std::string_view name) {
  return "ses_" + std::string(name) + "_" + std::to_string(platform::current_process_id());
}

inline int error_code_of(const Result<void>& r) {
  return r ? 0 : platform::io_error_code(r.error());
}

// A server whose consumer answers each line itself, as the recorder's does.
inline Limits answering() {
  Limits limits;
  limits.consumer_answers = true;
  return limits;
}

// Waits for the next line, failing the test rather than hanging.
inline std::string next_line(Server& server) {
  auto line = server.lines().recv_for(5s);
  EXPECT_TRUE(line.has_value()) << "no line within 5 s";
  return line.value_or("");
}

// A raw client that connects, for writing bytes the transport's own client never would.
inline platform::PipeStream raw_connect(const Endpoint& endpoint) {
  auto stream = platform::PipeStream::connect(endpoint.path, std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(stream) << stream.error().to_string();
  return stream ? std::move(*stream) : platform::PipeStream();
}

// The same, retrying while the endpoint is busy (a full backlog, every pipe instance taken), as
// the transport's own client does: for many clients connecting at once.
inline platform::PipeStream raw_connect_retrying(const Endpoint& endpoint,
                                                 std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto stream = platform::PipeStream::connect(endpoint.path, deadline);
    if (stream) return std::move(*stream);
    if (!platform::is_pipe_busy(stream.error()) || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << stream.error().to_string();
      return platform::PipeStream();
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Reads one two-byte answer; empty when the stream ended or failed first.
inline std::string read_answer(platform::PipeStream& stream,
                               std::chrono::steady_clock::duration patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string got;
  char buf[2];
  while (got.size() < 2) {
    auto n = stream.read(buf, 2 - got.size(), deadline);
    if (!n || *n == 0) return "";
    got.append(buf, *n);
  }
  return got;
}

// Writes `bytes` (in pieces of `chunk`) on one connection, reads the first `answers` answers
// (or to the stream's end), and closes it. A client that closes with answers unread resets the
// connection, and the server then never sees a last line that ends without a line feed.
inline void raw_send(const Endpoint& endpoint, const std::string& bytes,
                     std::size_t chunk = 1 << 20, std::size_t answers = 0) {
  platform::PipeStream stream = raw_connect(endpoint);
  ASSERT_TRUE(stream.is_open());
  for (std::size_t off = 0; off < bytes.size(); off += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - off);
    auto sent = stream.write_all(std::string_view(bytes).substr(off, n),
                                 std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(sent) << sent.error().to_string();
    if (chunk < bytes.size()) std::this_thread::sleep_for(1ms);
  }
  std::size_t read_answers = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (read_answers < answers) {
    char buf[64];
    auto got = stream.read(buf, sizeof buf, deadline);
    if (!got || *got == 0) break;
    read_answers += static_cast<std::size_t>(std::count(buf, buf + *got, '\n'));
  }
}

// The lines that each sender wrote, in the order they arrived, keyed by the sender's number; a
// line reads "{sender}:{index}:{padding}".
inline std::map<int, std::vector<int>> arrival_by_sender(const std::vector<std::string>& lines) {
  std::map<int, std::vector<int>> out;
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    out[std::stoi(line.substr(0, colon))].push_back(std::stoi(line.substr(colon + 1)));
  }
  return out;
}

}  // namespace vq::ipc::testing
