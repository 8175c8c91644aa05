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
#include "start/archive.hpp"

namespace vq::schema {
struct WorkspaceCredential;
}
namespace vq::session {
struct SessionRecord;
}

namespace vq::start::provision {

// Whose choice the workspace folder is. A manifest from a backend names a task folder, never
// one of the candidate's own: no hidden folder (a name that begins with "."), and no folder that
// holds entries already, whatever the source. The candidate's own manifest file, and a start in
// a session VM (a machine of the organisation's), may name any folder.
enum class FolderRule { kAnyFolder, kTaskFolder };

// The workspace directory of a session whose record names none yet: without a [workspace]
// table, `<base>/vantorque-{session}` for a session with a workspace credential, else
// `<session dir>/workspace`; with one, `<base>/{dir}`. A dir that is empty, absolute or holds a
// ".." step or a leading "." fails with "workspace.dir {quoted} must be a plain relative
// directory name"; under kTaskFolder, one with a name that begins with "." fails with
// "workspace.dir {quoted} names a hidden folder; a task folder is never one".
Result<std::filesystem::path> workspace_target(const session::SessionRecord& record,
                                               const std::filesystem::path& base,
                                               const std::filesystem::path& session_dir,
                                               bool has_credential,
                                               FolderRule rule = FolderRule::kAnyFolder);

// "vantorque-" and the ASCII letters, digits, "-" and "_" of `session`; "vantorque-workspace"
// when none is left.
std::string workspace_dir_name(std::string_view session);

// True when the path is a directory that can be listed and holds no entry.
bool is_empty_dir(const std::filesystem::path& path);

struct Provisioned {
  std::filesystem::path dir;               // absolute
  std::optional<std::string> base_commit;  // the cloned commit; none for other sources
  Judged judged;  // what the source brought that git would run, and the links dropped
};

// Fills `target` from the session's source: the credential's fork at its commit when a
// credential is given, else the manifest's [workspace] source (none without one). Every source
// but none needs a missing or empty target, and under kTaskFolder none does too. Archives are
// read from "file://{path}" or downloaded over http or https (600 s) and checked against their
// sha256 when one is given. Local data (a `path` source, a "file://" archive, a git remote on
// this machine) is honoured only for an offline session, one started from a manifest file on
// this machine: a backend cannot make the program copy the candidate's own files.
// Every folder from the root down to the workspace is held to a rule before anything is made:
// down to `from` (the folder the candidate named, which the target lies in or under; the
// target's parent when empty), or the nearest folder above it that exists, none where others
// may rename what is in it (a folder of another user's, or one others may write to that is not
// sticky); below it, and the target, none that is a link (or junction), a folder of another
// user's or one that others may write to ("{target} is a link; the workspace must be ...").
// Each folder is opened, or made (closed to others), inside the one above it and held, never
// through a link, and judged by what is open, so one put at a name meanwhile is never entered;
// the clone, the unpack, the copy and the removal of a workspace that never came act on the
// folder made, and what stands at its name instead (a folder moved there) is never filled,
// checked out into, emptied or removed. Whatever the source, the filled workspace is judged
// (judge_workspace) before anything is installed into it: it keeps no ".git" but a clone's own, no
// folder git would take as a repository and no link that leads out of it or nowhere, and an
// error of that walk fails the step. `links` stands in for link_info where the target is
// first looked at. A clone, and an archive's download, are held to `transfer`'s bounds (silence,
// a floor on the rate, and for a clone the size), stop when it says, and tell it their bytes.
Result<Provisioned> prepare_workspace(const session::SessionRecord& record,
                                      const std::filesystem::path& target,
                                      const std::optional<schema::WorkspaceCredential>& credential,
                                      const std::filesystem::path& from = {},
                                      const platform::LinkInfo& links = {},
                                      FolderRule rule = FolderRule::kAnyFolder,
                                      const git::TransferControl& transfer = {},
                                      const std::filesystem::path& note = {});

// The file in a session's folder that names the workspace folder a start made and is still
// filling: written (with `note` of prepare_workspace) before the folder is filled, gone once it
// is the workspace or has been removed again. A start stopped for good (killed, the power cut)
// or one whose removal failed leaves it, and the folder it names is taken back by the next start
// of the session and by `cleanup`.
inline constexpr std::string_view kWorkspaceMadeNote = "workspace-made";

// What taking back the folder a note names did.
struct LeftFolder {
  std::optional<std::filesystem::path> removed;  // the folder, when it was there and removed
  std::optional<std::string> problem;            // why it could not be, naming it
};

// Removes the folder the note at `note` names, when the folder there is still the one made (by
// its identity: another one moved to its name is left alone), then the note. Nothing when there
// is no note. The note stays when the folder could not be removed.
LeftFolder take_back_left_folder(const std::filesystem::path& note);

}  // namespace vq::start::provision
