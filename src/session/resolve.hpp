// What a session is started from. For now: the checks a manifest must pass before a session is
// started from it, and reading a local manifest file for `start`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vq::schema {
struct Manifest;
}

namespace vq::session::resolve {

// One finding of the manifest checks.
struct ManifestIssue {
  std::string message;
  bool error = false;  // true for an error, false for a warning

  friend bool operator==(const ManifestIssue&, const ManifestIssue&) = default;
};

// Every finding about a parsed manifest, in the order the checks run: schema, time limit,
// minimum CLI version, the observer entries, single-member groups, workspace, vertical, sink.
// Ids, group names, workspace.dir and sink.api appear in quoted form. An empty list is a clean
// manifest. Never fails.
std::vector<ManifestIssue> validate_manifest(const schema::Manifest& manifest);

// The file's bytes as text: a read failure, or bytes that are not UTF-8, fail with the context
// "read {path}".
Result<std::string> read_manifest_text(const std::filesystem::path& path);

// Reads, parses and checks a manifest file for `start`: "read {path}" around a read failure,
// "{path}: {rendered TOML error}" for a parse failure, "{path}: {message}" for the first error
// finding; warnings are dropped. {path} is the path as the caller gave it.
Result<schema::Manifest> load_manifest_file(const std::filesystem::path& path);

}  // namespace vq::session::resolve
