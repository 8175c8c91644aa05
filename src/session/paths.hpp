// The data home and every path derived from it. The processes of a session (commands, the
// recorder, hooks, the MCP server) find each other's files through these operations, so each
// path is computed in exactly one place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace vq::session {

// The user's home and the data home under which every file of the program lives. `root` is
// absolute: it is made so once, when the DataHome is built, so that the daemon, hook commands
// and self-tests all receive the same folder whatever directory they run in.
struct DataHome {
  std::filesystem::path user_home;
  std::filesystem::path root;

  // `root` from a non-empty VANTORQUE_HOME, else ".vantorque" under the user home.
  static DataHome from_env();
  static DataHome from_env(const platform::EnvLookup& env);
  // `root` is `dir` (the --home option), made absolute but otherwise as given.
  static DataHome with_root(std::filesystem::path dir);
  static DataHome with_root(std::filesystem::path dir, const platform::EnvLookup& env);
};

namespace paths {

// USERPROFILE when set (even empty), else HOME, else ".".
std::filesystem::path user_home();
std::filesystem::path user_home(const platform::EnvLookup& env);

std::filesystem::path config_file(const DataHome& home);
std::filesystem::path sessions_dir(const DataHome& home);
std::filesystem::path session_dir(const DataHome& home, std::string_view session_id);
std::filesystem::path state_file(const DataHome& home, std::string_view session_id);
std::filesystem::path spool_dir(const DataHome& home);
std::filesystem::path spool_file(const DataHome& home, std::string_view session_id);
// A line that could not be spooled for want of room leaves an empty file beside the spool file,
// named with the spool file's extension replaced by this, then "{unix nanos}-{bytes}-{hex}".
inline constexpr std::string_view kLostMarkInfix = "lost-";
// The same for a line given up because another process kept the spool file locked (older
// versions; a line is written to a spool file of its own now).
inline constexpr std::string_view kLockedOutMarkInfix = "lockedout-";
// The data home's log of envelopes that reached neither a recorder nor a spool file.
std::filesystem::path delivery_log(const DataHome& home);
// The folder of the sessions' control sockets and their lock files.
std::filesystem::path run_dir(const DataHome& home);

// The name the session's recorder listens on and every client connects to, from the ipc
// transport's rule for the run/ folder. Every caller takes the endpoint from here.
std::string control_endpoint(const DataHome& home, std::string_view session_id);
// The endpoint the session's server listens on: control_endpoint, with the folder of a socket
// whose path would be too long chosen private and noted for the other processes of the session
// (ipc::serving_endpoint).
Result<std::string> serving_endpoint(const DataHome& home, std::string_view session_id);
// For a session that has ended: the folder serving_endpoint chose for its socket goes, when it
// was made for the session alone, and the note naming it (ipc::remove_fallback_folder).
Result<void> remove_socket_folder(const DataHome& home, std::string_view session_id);

// Points "current" at the session (its bytes, no line end), atomically. Ids not in the
// session-id form are refused.
Result<void> set_current(const DataHome& home, std::string_view session_id);
// The current session: the trimmed id in "current" when it is in the session-id form and
// its state.json is a regular file; otherwise none.
std::optional<std::string> current_session(const DataHome& home);
// Why "current" cannot be read when something is there that cannot be (a FIFO, a folder, a link,
// a file far larger than any id): an error that names it and what to do. None when it reads or
// is missing. The lookups above take such a pointer for none.
std::optional<Error> current_unreadable(const DataHome& home);
// The trimmed id in "current" when it is in the session-id form, whatever its session
// directory holds; otherwise none.
std::optional<std::string> current_pointer(const DataHome& home);
// Whether anything but a folder is at the session's state.json (a link followed): a record
// that may not read, but that is no reason to take the session for absent.
bool record_present(const DataHome& home, std::string_view session_id);
// Removes "current" when it names exactly this session; never fails.
void clear_current(const DataHome& home, std::string_view session_id);
// The names of the session directories that hold a regular state.json, oldest first (by the
// directory's modification time, then by name).
std::vector<std::string> list_sessions(const DataHome& home);

// The id as a file name: ASCII letters, digits, "-" and "_" kept, every other character
// (a whole UTF-8 character) one "_"; "_" for the empty id.
std::string sanitize_name(std::string_view id);

// Refuses a folder given in a device or extended form that names no folder of a drive or share
// ("\\.\pipe\x"), before any step takes it: "{what} {path} is in the \\.\ form but ...".
// Every other path passes; absolute_dir reads those forms as the folders they name.
Result<void> check_folder_form(const std::filesystem::path& path, std::string_view what);

// `path` joined to the working directory when relative and canonicalised when it exists;
// never fails (a path that cannot be canonicalised comes back absolute as it is). On Windows a
// path in the extended-length form is first the ordinary one it names, and its names lose the
// dots and blanks that Windows drops from a name.
std::filesystem::path absolute_dir(const std::filesystem::path& path);

// Whether `id` has the session-id form: at least 5 bytes, "ses_" first, then only ASCII
// letters, digits, "-" and "_".
bool is_session_id(std::string_view id);
// Refuses an id from outside that is not in the session-id form, before any path, URL or
// command line is built from it: "invalid session id {quoted id}".
Result<void> check_session_id(std::string_view id);

}  // namespace paths
}  // namespace vq::session
