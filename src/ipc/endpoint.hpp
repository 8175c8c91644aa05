// Where a session's recorder listens, computed the same way by every process of the session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/env.hpp"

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
// long for a socket, a short stand-in named by a hash of the long path is used instead, in the
// folder that the session's server chose and noted (`fallback_note`): without a note nobody
// serves the session, and the long path is given, which no client can reach. Where pipes are no
// files (Windows) the folders play no part: the endpoint is the named pipe
// "\\.\pipe\vantorque-{pipe name}".
Endpoint endpoint_path(const std::filesystem::path& dir, std::string_view session_id);
// The same with the stand-in's folder given.
Endpoint endpoint_path(const std::filesystem::path& dir, std::string_view session_id,
                       const std::filesystem::path& fallback_dir);

// The endpoint a server of the session listens on, choosing the stand-in's folder when the
// socket's path is too long: the folder already noted when it is still a private folder of this
// user's, else the user's runtime folder's "vantorque" folder (XDG_RUNTIME_DIR), else a folder
// made fresh for this user alone under a random name in the shared temporary folder; a folder of
// a fixed name there could be made first by anyone. The choice is noted for the session's other
// processes. Errors: "create {folder}", "write {note}" and the like.
Result<Endpoint> serving_endpoint(const std::filesystem::path& dir, std::string_view session_id,
                                  const platform::EnvLookup& env = platform::process_env());

// The user's runtime folder's "vantorque" folder when the runtime folder is the user's alone
// (platform::user_runtime_folder) and the session's stand-in fits there: the first choice of
// serving_endpoint for a socket whose path is too long. Nothing is made.
std::optional<std::filesystem::path> runtime_socket_folder(const std::filesystem::path& dir,
                                                           std::string_view session_id,
                                                           const platform::EnvLookup& env);

// The file beside the socket's own path that names the stand-in's folder:
// `dir`/"vantorque-{pipe name}.folder".
std::filesystem::path fallback_note(const std::filesystem::path& dir, std::string_view session_id);

// Removes what the session's server left in the stand-in's folder once the session has ended:
// the socket and its lock, then the folder itself when it is one made fresh for the session and
// held nothing else, then the note. A folder that is no longer this user's alone is left as it
// is (only the note goes), and everything stays while a server of the session holds the lock.
// Nothing to do without a note, and where pipes are no files. Errors: "read {path}", "remove
// {path}", "lock {path}".
Result<void> remove_fallback_folder(const std::filesystem::path& dir, std::string_view session_id);

// The lock file whose holder is the endpoint's only server; empty where pipes are no files
// (Windows: the pipe's name itself admits one server).
std::filesystem::path lock_path(const Endpoint& endpoint);

}  // namespace vq::ipc
