// The candidate's workspace handed in as one commit on top of what its repository holds: the
// tree is built from the files on disk with fixed inclusion rules, committed with the program's
// own identity, and HEAD moves to it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace vq::git {

// Files larger than this are left out of the commit (a file of exactly this size is included).
inline constexpr std::uint64_t kFinalCommitFileCap = 32ull * 1024 * 1024;

// Author and committer of the final commit, and the reflog entry of the HEAD move.
inline constexpr std::string_view kSubmitName = "Vantorque";
inline constexpr std::string_view kSubmitEmail = "submit@vantorque.invalid";
inline constexpr std::string_view kSubmitReflog = "vantorque: submit";

// A file of the work that could not be read (another program holds it open without sharing,
// its rights keep this user out, its path is too long), with why.
struct UnreadFile {
  std::string path;  // workspace-relative, "/"-separated
  std::string reason;

  friend bool operator==(const UnreadFile&, const UnreadFile&) = default;
};

struct FinalCommit {
  std::string commit;                 // the id HEAD names on return
  std::vector<std::string> left_out;  // paths over the size cap, in byte order
  std::vector<UnreadFile> unread;     // files left out as they could not be read, in byte order
  bool committed = false;             // false when the tree equalled HEAD's: nothing written

  friend bool operator==(const FinalCommit&, const FinalCommit&) = default;
};

// Commits `workspace` (the top of a git repository) as it is on disk: tracked and untracked
// files that the repository's ignore rules keep, tracked ignored files, symbolic links as links,
// nothing below a linked directory or a nested repository, nothing below ".vantorque". Paths of
// `excluded` (files the session's installation changed; absolute, or relative to the workspace)
// keep the content HEAD has for them, as do submodule entries. Files are passed through the
// repository's attribute filters. A file that cannot be read or converted is left out of the
// commit, in `unread` and named in the commit's message, so one file never keeps the rest of the
// work from being handed in. Blocks; never runs the git program. Files are opened through `ops`.
Result<FinalCommit> commit_final_workspace(const std::filesystem::path& workspace,
                                           std::string_view message,
                                           const std::vector<std::filesystem::path>& excluded,
                                           platform::FileOps& ops = platform::real_file_ops());

}  // namespace vq::git
