// The candidate's workspace: where it goes, and filling it before the observers are armed from
// a git clone, an archive, a local directory, or nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "git/fetch_transport.hpp"
#include "platform/file_info.hpp"

namespace vq::schema {
struct WorkspaceCredential;
}
namespace vq::session {
struct SessionRecord;
}

namespace vq::start::provision {

// The workspace directory of a session whose record names none yet: without a [workspace]
// table, `<base>/vantorque-{session}` for a session with a workspace credential, else
// `<session dir>/workspace`; with one, `<base>/{dir}`. A dir that is empty, absolute or holds a
// ".." step or a leading "." fails with "workspace.dir {quoted} must be a plain relative
// directory name".
Result<std::filesystem::path> workspace_target(const session::SessionRecord& record,
                                               const std::filesystem::path& base,
                                               const std::filesystem::path& session_dir,
                                               bool has_credential);

// "vantorque-" and the ASCII letters, digits, "-" and "_" of `session`; "vantorque-workspace"
// when none is left.
std::string workspace_dir_name(std::string_view session);

// True when the path is a directory that can be listed and holds no entry.
bool is_empty_dir(const std::filesystem::path& path);

struct Provisioned {
  std::filesystem::path dir;               // absolute
  std::optional<std::string> base_commit;  // the cloned commit; none for other sources
};

// Fills `target` from the session's source: the credential's fork at its commit when a
// credential is given, else the manifest's [workspace] source (none without one). Every source
// but none needs a missing or empty target. Archives are read from "file://{path}" or
// downloaded over http or https (600 s) and checked against their sha256 when one is given.
// Local data (a `path` source, a "file://" archive, a git remote on this machine) is honoured
// only for an offline session, one started from a manifest file on this machine: a backend
// cannot make the program copy the candidate's own files. A target that is a link (or
// junction), a folder of another user or one that others may write to is refused before
// anything is written, cloned or run ("{target} is a link; the workspace must be ..."), also
// when it appears after the target was first looked at: the folder is made before it is filled
// and checked once it is there. So is every folder between `from` (the folder the candidate
// named, which the target lies in or under; the target's parent when empty) and the target,
// and `from` itself (or the nearest folder above it that exists) when someone else may rename
// in it: a shared folder that is not sticky, or one of another user's. The folder made is held
// by its identity: what stands at the name instead (a folder moved there) is never filled,
// checked out into, emptied or removed. A folder made here is closed to others. An archive, as
// a copied folder, brings no ".git". `links` stands in for link_info where the target is first
// looked at. A git server that sends nothing for `clone_idle` fails the clone, naming it.
Result<Provisioned> prepare_workspace(const session::SessionRecord& record,
                                      const std::filesystem::path& target,
                                      const std::optional<schema::WorkspaceCredential>& credential,
                                      const std::filesystem::path& from = {},
                                      const platform::LinkInfo& links = {},
                                      std::chrono::milliseconds clone_idle = git::kCloneIdle);

}  // namespace vq::start::provision
