// What a session is started from: the `start` argument told apart as an invite or a manifest
// file, the checks a manifest must pass before a session is started from it, reading a local
// manifest file, and the small texts the session API calls and start messages share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace vq::schema {
struct Manifest;
struct ObserverSpec;
}

namespace vq::session::resolve {

// One finding of the manifest checks.
struct ManifestIssue {
  std::string message;
  bool error = false;  // true for an error, false for a warning

  friend bool operator==(const ManifestIssue&, const ManifestIssue&) = default;
};

// What keeps an observer entry's configuration from being used (an origin pattern the browser
// refuses, say), judged by the observer's own code above this component; none when it can be
// used.
using ObserverConfigCheck = std::function<std::optional<std::string>(const schema::ObserverSpec&)>;

// Every finding about a parsed manifest, in the order the checks run: schema, time limit,
// minimum CLI version, the observer entries (with `config_check`, an error "observer {id}:
// {problem}" for each configuration it refuses), single-member groups, workspace, vertical,
// sink. Ids, group names, workspace.dir and sink.api appear in quoted form. An empty list is a
// clean manifest. Never fails.
std::vector<ManifestIssue> validate_manifest(const schema::Manifest& manifest,
                                             const ObserverConfigCheck& config_check = {});

// A manifest is a few KiB; a file far larger is no manifest and is refused before it is held.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 20;

// The file's bytes as text: a read failure, more than kMaxManifestBytes, or bytes that are not
// UTF-8, fail with the context "read {path}".
Result<std::string> read_manifest_text(const std::filesystem::path& path);

// Reads, parses and checks a manifest file for `start`: "read {path}" around a read failure,
// "{path}: {rendered TOML error}" for a parse failure, "{path}: {message}" for the first error
// finding; warnings are dropped. {path} is the path as the caller gave it.
Result<schema::Manifest> load_manifest_file(const std::filesystem::path& path,
                                            const ObserverConfigCheck& config_check = {});

// What the `start` argument names.
struct SessionRef {
  // An invite: the token, the session or invite id it belongs to, and the API base that an
  // invite link names itself.
  struct Invite {
    std::string token;  // never empty
    std::optional<std::string> session;
    std::optional<std::string> api;
    friend bool operator==(const Invite&, const Invite&) = default;
  };
  // A manifest file for a local session: the trimmed argument as a path.
  struct ManifestFile {
    std::filesystem::path path;
    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
  };
  std::variant<Invite, ManifestFile> value;

  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

// Tells the argument apart, in this order: an http(s) link with "#token" (its API base is the
// path before "/start/", else the origin), a name ending in ".toml" or an existing path (a
// manifest file), "<session>#<token>", a single word (a bare token). Errors: "empty session
// reference", "{s} has no #token part", "expected <session>#<token>, got {s}", "{s} is neither
// an invite nor a manifest file", {s} the trimmed argument.
Result<SessionRef> parse_session_ref(std::string_view argument);

// Whether the text has the session-id form (paths::is_session_id).
bool is_session_id(std::string_view text);

// The path template with every "{id}" replaced by `id` as it is.
std::string api_path(std::string_view path_template, std::string_view id);

// "vantorque start {argument}": the command that resumes a session.
std::string start_command(std::string_view argument);

}  // namespace vq::session::resolve
