// Where a session's recorder listens, computed the same way by every process of the session.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vq::ipc {

// Where a session's recorder listens: the path of its socket, or the name of its named pipe.
// Copied by value.
struct Endpoint {
  std::string path;

  const std::string& text() const { return path; }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Socket paths must fit the kernel's sun_path (terminating NUL included).
inline constexpr std::size_t kMaxSocketPath = 107;

// The session's pipe name: the id's ASCII letters, digits, "-" and "_" in order (everything else
// dropped), at most the first 24 of them.
std::string pipe_name(std::string_view session_id);

// The session's endpoint: `dir`/"vantorque-{pipe name}.sock" made absolute. When that path is too
// long for a socket, a short stand-in in this user's private temporary folder
// (`default_fallback_dir()`, or `fallback_dir`) is used instead, named by a hash of the long
// path, so every process computes the same one. Where pipes are no files (Windows) the folders
// play no part: the endpoint is the named pipe "\\.\pipe\vantorque-{pipe name}".
Endpoint endpoint_path(const std::filesystem::path& dir, std::string_view session_id);
Endpoint endpoint_path(const std::filesystem::path& dir, std::string_view session_id,
                       const std::filesystem::path& fallback_dir);

// "/tmp/vantorque-{uid}": the same in every process of this user. Another user may have planted
// it, so the server checks it is a folder of ours and the client checks who serves the socket.
std::filesystem::path default_fallback_dir();

// The lock file whose holder is the endpoint's only server; empty where pipes are no files
// (Windows: the pipe's name itself admits one server).
std::filesystem::path lock_path(const Endpoint& endpoint);

}  // namespace vq::ipc
