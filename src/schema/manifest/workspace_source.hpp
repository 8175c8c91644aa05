// The task folder of an assessment and where its starting files come from: a git repository,
// a downloaded archive, a local folder, or nothing (an empty folder).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json/json_record.hpp"

namespace vq::toml {
class Value;
}

namespace vq::schema {

struct WorkspaceSource {
  enum class Kind : std::uint8_t { Git, Archive, Path, None };
  // The kind names, in kind order (also the order messages list them in).
  static constexpr std::array<std::string_view, 4> kKindNames = {"git", "archive", "path", "none"};

  struct Git {
    std::string url;
    std::optional<std::string> rev;
    friend bool operator==(const Git&, const Git&) = default;
  };
  struct Archive {
    std::string url;
    std::optional<std::string> sha256;  // the digest the downloaded file must have
    friend bool operator==(const Archive&, const Archive&) = default;
  };
  struct Path {
    std::string path;
    friend bool operator==(const Path&, const Path&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };

  // Alternatives in kind order, so index() is the kind's index.
  std::variant<Git, Archive, Path, None> value = None{};

  Kind kind() const { return static_cast<Kind>(value.index()); }
  std::string_view kind_name() const { return kKindNames[value.index()]; }

  // The kind index of an exact kind name, or "unknown variant `{}`, expected one of `git`,
  // `archive`, `path`, `none`".
  static Result<std::size_t> variant_from_str(std::string_view name);

  // Reads the value of the TOML key `source`: a one-entry table naming the kind. Failures carry
  // a toml::Fault.
  static Result<WorkspaceSource> deserialize_toml(const toml::Value& value);
  // Reads the JSON form: a one-member object {"kind": fields}, the fields as an object or an
  // array in order.
  static bool deserialize(json::Reader& reader, WorkspaceSource& out);
  // {"kind": {fields}}; unset optional fields as null; none as {}.
  static void serialize(json::Writer& writer, const WorkspaceSource& source);

  friend bool operator==(const WorkspaceSource&, const WorkspaceSource&) = default;
};

struct Workspace {
  WorkspaceSource source;
  std::string dir;  // the task folder's name

  // Reads the value of the manifest's TOML key `workspace`. Failures carry a toml::Fault.
  static Result<Workspace> deserialize_toml(const toml::Value& value);
  // The JSON reader (object or two-element array form).
  static bool visit_map(json::Reader& reader, Workspace& out);
  static const json::Record<Workspace>& json_record();

  friend bool operator==(const Workspace&, const Workspace&) = default;
};

// Whether `dir` is a task folder name that stays under the folder it is made in and means the
// same folder on every system: one or more names joined by "/" or "\\" (a "." after the first
// name is dropped), no "..", not absolute, and no name that Windows refuses or silently changes (a
// control character, one of <>:"|?*, a trailing dot or blank, a device name such as CON, NUL, AUX,
// PRN, COM1 to COM9 or LPT1 to LPT9 with or without an extension, in any case). The manifest
// validator and the workspace provisioning both judge by it, whichever system they run on.
bool is_plain_relative_dir(std::string_view dir);

// Whether a git remote is on this machine: a file: URL, or a plain path (no "scheme://" and not
// ssh's "host:path").
bool is_local_git_remote(std::string_view url);

// Why a workspace cannot be cloned from the git remote: one reached over anything but http or
// https (git://, ssh:// and ssh's "host:path" among them), which the clone could not hold to its
// bounds of time and size: "the git remote's scheme {scheme} is not supported; a workspace is
// cloned over http or https". None for http, https and a remote on this machine.
std::optional<std::string> git_remote_problem(std::string_view url);

}  // namespace vq::schema

namespace vq::json {
template <>
struct Codec<schema::WorkspaceSource> {
  static bool read(Reader& r, schema::WorkspaceSource& v) {
    return schema::WorkspaceSource::deserialize(r, v);
  }
  static void write(Writer& w, const schema::WorkspaceSource& v) {
    schema::WorkspaceSource::serialize(w, v);
  }
  static bool empty(const schema::WorkspaceSource&) { return false; }
};
}  // namespace vq::json
