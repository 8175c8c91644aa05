// What the shadow repository holds of the workspace as it was at a snapshot: the files of one
// commit with their sizes and object ids, for a reader that has lost its own record of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "git/shadow.hpp"

namespace vq::git {

// One regular file of a snapshot.
struct SnapshotFile {
  std::uint64_t size = 0;
  std::string blob;  // git's object id, lowercase hex
};

// The files of one snapshot commit, keyed by their path relative to the workspace ("/" between
// components), and when it was committed.
struct SnapshotFiles {
  std::string commit;
  std::int64_t committed_secs = 0;  // seconds since the epoch
  std::map<std::string, SnapshotFile> files;
};

// The newest snapshot that shows the workspace as it was before `since` (seconds since the
// epoch): HEAD, passing over the snapshots of reason "start" made at or after it, which the
// recorder takes as it starts and may already hold what changed while no recorder ran. Links
// and nested repositories are left out. None when there is no shadow repository or no snapshot
// yet; `passed_over`, when given, counts the start snapshots passed over. Takes no snapshot
// lock: git reads a commit whole whatever a snapshot does meanwhile.
Result<std::optional<SnapshotFiles>> snapshot_before(const ShadowTarget& target, std::int64_t since,
                                                     std::size_t* passed_over = nullptr);

// Of `paths` (relative to the workspace, "/" between components), those that the shadow
// repository's ignore rules (the workspace's own and the session's) leave out of a snapshot, as
// `git check-ignore` tells.
Result<std::set<std::string>> ignored_paths(const ShadowTarget& target,
                                            const std::vector<std::string>& paths);

// git's object id of a file with these contents ("blob {size}\0" and the bytes, SHA-1).
std::string blob_id(std::string_view contents);

}  // namespace vq::git
