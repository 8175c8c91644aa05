#include "observers/workspace/index.hpp"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/crypto.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "git/shadow.hpp"
#include "git/snapshot_files.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace vq::observers::workspace {
namespace {

namespace fs = std::filesystem;

std::int64_t mtime_ns(const platform::FileInfo& info) {
  return info.mtime_secs * 1000000000 + info.mtime_nanos;
}

// The digest of a small regular file, read through a descriptor that is checked to be one, so a
// file swapped for a FIFO or a device between the stat and the read neither blocks nor is read.
std::optional<crypto::Digest256> small_file_digest(platform::FileOps& ops, const fs::path& path) {
  auto opened = ops.open_regular(path);
  if (!opened.ok() || !*opened) return std::nullopt;
  crypto::Sha256 hash;
  char buf[64 * 1024];
  std::uint64_t total = 0;
  for (;;) {
    auto n = ops.read(**opened, buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    total += *n;
    // A file that grew to the limit while being read is one that gets no digest.
    if (total >= kHashLimitBytes) return std::nullopt;
    hash.update(std::string_view(buf, *n));
  }
  return hash.finish();
}

// The state of a regular file whose (followed) metadata is `info`.
FileState state_of(platform::FileOps& ops, const fs::path& path, const platform::FileInfo& info) {
  FileState state;
  state.size = info.size;
  state.modified = mtime_ns(info);
  if (state.size < kHashLimitBytes) state.sha256 = small_file_digest(ops, path);
  return state;
}

// Whether `path` lies strictly below `dir`, both resolved: a component-wise prefix.
bool is_below(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    // A root directory's own name ends in its separator: an empty last component.
    if (d->empty() && std::next(d) == dir.end()) break;
    if (p == path.end() || *p != *d) return false;
  }
  return p != path.end() && !p->empty();
}

json::Value change_record(const std::string& path, std::string_view op, const FileState* state) {
  json::Value record = json::Value::object({{"type", "fs_change"}, {"path", path}, {"op", op}});
  if (state != nullptr) {
    record["size"] = state->size;
    record["sha256"] =
        state->sha256 ? json::Value(crypto::hex_encode(*state->sha256)) : json::Value(nullptr);
  }
  return record;
}

// git's object id of a small regular file's contents, read as small_file_digest reads them;
// none when they cannot be read whole below the limit.
std::optional<std::string> small_file_blob(platform::FileOps& ops, const fs::path& path) {
  auto opened = ops.open_regular(path);
  if (!opened.ok() || !*opened) return std::nullopt;
  std::string contents;
  char buf[64 * 1024];
  for (;;) {
    auto n = ops.read(**opened, buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    contents.append(buf, *n);
    if (contents.size() >= kHashLimitBytes) return std::nullopt;
  }
  return git::blob_id(contents);
}

bool unchanged(const FileState& before, const FileState& now) {
  if (before.size != now.size) return false;
  if (before.sha256) return before.sha256 == now.sha256;
  return before.modified == now.modified;
}

}  // namespace

std::string rel_text(const fs::path& relative) {
  std::string out;
  for (const fs::path& part : relative) {
    if (!out.empty()) out += '/';
    out += path_lossy(part);
  }
  return out;
}

bool is_ignored(const fs::path& relative, const std::vector<std::string>& ignore) {
  std::string last;
  for (const fs::path& part : relative) {
    std::string name = path_lossy(part);
    if (std::find(git::kDefaultIgnores.begin(), git::kDefaultIgnores.end(), name) !=
        git::kDefaultIgnores.end())
      return true;
    if (std::find(ignore.begin(), ignore.end(), name) != ignore.end()) return true;
    last = std::move(name);
  }
  return last == ".DS_Store";
}

std::optional<FileState> file_state(const fs::path& root, const fs::path& path,
                                    platform::FileOps& ops) {
  // Resolving the whole path catches a link anywhere along it, not only at its end.
  const auto real = platform::real_path(path);
  if (!real) return std::nullopt;
  const auto real_root = platform::real_path(root);
  if (!real_root || !is_below(*real, *real_root)) return std::nullopt;
  const auto info = platform::file_info(*real);
  if (!info || info->kind != platform::FileKind::kRegular) return std::nullopt;
  return state_of(ops, *real, *info);
}

WorkspaceIndex scan(const fs::path& root, std::vector<std::string> ignore, std::size_t limit) {
  WorkspaceIndex index;
  index.root = root;
  index.ignore = std::move(ignore);
  // A workspace named through a link is the folder it leads to; links below it are not followed.
  const fs::path listed_root =
      platform::is_link(root) ? platform::real_path(root).value_or(root) : root;
  std::vector<fs::path> stack = {root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    // Listed by the platform layer, which takes paths of any length on every system.
    auto entries = platform::real_file_ops().list_directory(dir == root ? listed_root : dir);
    if (!entries) continue;
    for (const platform::DirEntry& entry : *entries) {
      if (index.files.size() >= limit) return index;
      const fs::path path = dir / entry.name;
      const fs::path relative = path.lexically_relative(root);
      if (is_ignored(relative, index.ignore)) continue;
      // Classified by the entry itself: links are neither entered nor indexed.
      const auto info = platform::link_info(path);
      if (!info) continue;
      if (info->kind == platform::FileKind::kDirectory) {
        stack.push_back(path);
      } else if (info->kind == platform::FileKind::kRegular) {
        index.files.insert_or_assign(rel_text(relative),
                                     state_of(platform::real_file_ops(), path, *info));
      }
    }
  }
  return index;
}

std::vector<json::Value> collect_changes(WorkspaceIndex& index, const PendingSet& pending,
                                         platform::FileOps& ops) {
  std::vector<json::Value> records;
  for (const fs::path& path : pending) {
    const fs::path relative = path.lexically_relative(index.root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
    if (is_ignored(relative, index.ignore)) continue;
    std::error_code ec;
    if (fs::is_directory(path, ec)) continue;
    const std::string key = rel_text(relative);
    std::optional<FileState> state = file_state(index.root, path, ops);
    if (!state) {
      auto node = index.files.find(key);
      if (node != index.files.end()) {
        records.push_back(change_record(key, "delete", nullptr));
        index.files.erase(node);
      }
      const std::string prefix = key + "/";
      auto it = index.files.lower_bound(prefix);
      while (it != index.files.end() && it->first.starts_with(prefix)) {
        records.push_back(change_record(it->first, "delete", nullptr));
        it = index.files.erase(it);
      }
      continue;
    }
    auto [it, inserted] = index.files.try_emplace(key, *state);
    if (inserted) {
      records.push_back(change_record(key, "create", &*state));
      continue;
    }
    const bool same = unchanged(it->second, *state);
    it->second = *state;
    if (!same) records.push_back(change_record(key, "modify", &*state));
  }
  return records;
}

std::vector<json::Value> rescan(WorkspaceIndex& index, std::size_t limit) {
  WorkspaceIndex fresh = scan(index.root, index.ignore, index.files.size() + limit);
  std::vector<json::Value> records;
  for (auto& [key, state] : fresh.files) {
    auto [it, inserted] = index.files.try_emplace(key, state);
    if (inserted) {
      records.push_back(change_record(key, "create", &state));
    } else if (!unchanged(it->second, state)) {
      it->second = state;
      records.push_back(change_record(key, "modify", &state));
    }
  }
  // What the walk did not meet is gone, or reached through a link the walk does not follow:
  // each is looked at as a changed path would be.
  PendingSet missing;
  for (const auto& [key, state] : index.files) {
    if (fresh.files.count(key) == 0) missing.insert(index.root / path_from_text(key));
  }
  for (json::Value& record : collect_changes(index, missing)) records.push_back(std::move(record));
  return records;
}

std::vector<json::Value> compare_with_snapshot(const WorkspaceIndex& index,
                                               const git::SnapshotFiles& snapshot,
                                               const std::set<std::string>& left_out,
                                               platform::FileOps& ops) {
  const std::int64_t committed_ns = snapshot.committed_secs * 1'000'000'000;
  std::vector<json::Value> records;
  for (const auto& [key, state] : index.files) {
    // Written since the snapshot (to the second it names); a file without a time counts so.
    const bool newer = !state.modified || *state.modified >= committed_ns;
    auto it = snapshot.files.find(key);
    if (it == snapshot.files.end()) {
      // Not in the snapshot and not left out by its ignore rules: it came since, whatever its
      // time says (a move, a copy or an unpacking keeps an older one).
      if (left_out.count(key) == 0) records.push_back(change_record(key, "create", &state));
      continue;
    }
    bool same = it->second.size == state.size;
    if (same && state.size < kHashLimitBytes) {
      const std::optional<std::string> blob =
          small_file_blob(ops, index.root / path_from_text(key));
      same = blob ? *blob == it->second.blob : !newer;
    } else if (same) {
      // A large file is never read: its time tells.
      same = !newer;
    }
    if (!same) records.push_back(change_record(key, "modify", &state));
  }
  for (const auto& [key, file] : snapshot.files) {
    if (index.files.count(key) != 0) continue;
    const fs::path relative = path_from_text(key);
    if (is_ignored(relative, index.ignore)) continue;
    // Still there, beyond what the scan took in: not gone.
    if (file_state(index.root, index.root / relative, ops)) continue;
    records.push_back(change_record(key, "delete", nullptr));
  }
  return records;
}

}  // namespace vq::observers::workspace
