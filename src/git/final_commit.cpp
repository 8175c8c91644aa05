#include "git/final_commit.hpp"

#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/contexts.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "git/libgit.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace vq::git {

namespace fs = std::filesystem;

// This file's own helpers, apart from those of the other sources its unity batch compiles with.
namespace final_commit_cpp {
namespace {

constexpr git_filemode_t kRegular = GIT_FILEMODE_BLOB;
constexpr git_filemode_t kExecutable = GIT_FILEMODE_BLOB_EXECUTABLE;
constexpr git_filemode_t kLink = GIT_FILEMODE_LINK;
constexpr git_filemode_t kGitlink = GIT_FILEMODE_COMMIT;

// A tree under construction: every entry is a blob-like leaf or a subtree.
struct TreeNode {
  struct Leaf {
    git_oid id;
    git_filemode_t mode;
  };
  std::map<std::string, std::variant<Leaf, std::unique_ptr<TreeNode>>> entries;

  // Inserts or replaces `path` ("a/b/c"); a leaf in the way of a directory gives way to it.
  void put(std::string_view path, const git_oid& id, git_filemode_t mode) {
    TreeNode* node = this;
    for (;;) {
      const std::size_t slash = path.find('/');
      if (slash == std::string_view::npos) {
        node->entries[std::string(path)] = Leaf{id, mode};
        return;
      }
      auto& slot = node->entries[std::string(path.substr(0, slash))];
      if (!std::holds_alternative<std::unique_ptr<TreeNode>>(slot))
        slot = std::make_unique<TreeNode>();
      node = std::get<std::unique_ptr<TreeNode>>(slot).get();
      path.remove_prefix(slash + 1);
    }
  }

  Result<git_oid> write(git_repository* repo) const {
    git_treebuilder* raw = nullptr;
    VQ_TRY(lib::check(git_treebuilder_new(&raw, repo, nullptr)));
    std::unique_ptr<git_treebuilder, decltype(&git_treebuilder_free)> builder(
        raw, &git_treebuilder_free);
    for (const auto& [name, entry] : entries) {
      if (const auto* leaf = std::get_if<Leaf>(&entry)) {
        VQ_TRY(
            lib::check(git_treebuilder_insert(nullptr, raw, name.c_str(), &leaf->id, leaf->mode)));
      } else {
        VQ_ASSIGN(git_oid sub, std::get<std::unique_ptr<TreeNode>>(entry)->write(repo));
        VQ_TRY(lib::check(
            git_treebuilder_insert(nullptr, raw, name.c_str(), &sub, GIT_FILEMODE_TREE)));
      }
    }
    git_oid id;
    VQ_TRY(lib::check(git_treebuilder_write(&id, raw)));
    return id;
  }
};

bool under_vantorque(std::string_view path) {
  return path == ".vantorque" || path.starts_with(".vantorque/");
}

// The workspace-relative git paths of `excluded`; paths outside the workspace are dropped.
std::unordered_set<std::string> excluded_set(const fs::path& workspace,
                                             const std::vector<fs::path>& excluded) {
  std::unordered_set<std::string> out;
  for (const fs::path& p : excluded) {
    fs::path rel = p;
    if (p.is_absolute()) {
      auto [ws_end, p_it] = std::mismatch(workspace.begin(), workspace.end(), p.begin(), p.end());
      if (ws_end != workspace.end()) continue;
      rel.clear();
      for (; p_it != p.end(); ++p_it) rel /= *p_it;
    }
    if (rel.empty() || rel.is_absolute()) continue;
    std::string text = path_lossy(rel);
    for (char& c : text)
      if (c == '\\') c = '/';
    out.insert(std::move(text));
  }
  return out;
}

// Whether every directory above `path` (relative, "/"-separated) is a plain directory, not a
// link; answers are remembered per directory.
bool parents_are_plain(const fs::path& workspace, std::string_view path,
                       std::unordered_map<std::string, bool>& known) {
  std::size_t slash = 0;
  while ((slash = path.find('/', slash)) != std::string_view::npos) {
    std::string dir(path.substr(0, slash));
    auto it = known.find(dir);
    if (it == known.end()) {
      auto info = platform::link_info(workspace / path_from_text(dir));
      const bool plain = info && info->kind == platform::FileKind::kDirectory;
      it = known.emplace(std::move(dir), plain).first;
    }
    if (!it->second) return false;
    ++slash;
  }
  return true;
}

// The whole content of a regular file, read once into a buffer of its size; none when the path
// no longer holds a regular file (a FIFO there would block the read for ever).
Result<std::optional<std::string>> read_whole(platform::FileOps& ops, const fs::path& full,
                                              std::uint64_t size_hint) {
  auto opened = ops.open_regular(full);
  if (!opened.ok()) return std::move(opened).error();
  if (!*opened) return std::optional<std::string>();
  std::string data;
  data.reserve(static_cast<std::size_t>(size_hint));
  char buf[65536];
  for (;;) {
    VQ_ASSIGN(std::size_t n, ops.read(**opened, buf, sizeof buf));
    if (n == 0) break;
    data.append(buf, n);
  }
  return std::optional<std::string>(std::move(data));
}

// Whether HEAD's tree holds `path` as a blob with the owner's execute bit.
bool executable_in_head(git_tree* head_tree, const std::string& path) {
  if (head_tree == nullptr) return false;
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, head_tree, path.c_str()) < 0) return false;
  const bool exec = git_tree_entry_type(entry) == GIT_OBJECT_BLOB &&
                    (git_tree_entry_filemode_raw(entry) & 0100) != 0;
  git_tree_entry_free(entry);
  return exec;
}

struct CarryOver {
  const std::unordered_set<std::string>* excluded;
  TreeNode* tree;
};

int carry_over_entry(const char* root, const git_tree_entry* entry, void* payload) {
  auto* carry = static_cast<CarryOver*>(payload);
  if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
  const std::string path = std::string(root) + git_tree_entry_name(entry);
  const git_filemode_t mode = git_tree_entry_filemode_raw(entry);
  const bool plain = mode == kRegular || mode == kExecutable || mode == kLink;
  if (under_vantorque(path)) return 0;
  if (plain && carry->excluded->count(path) == 0) return 0;
  git_filemode_t normalised = kGitlink;
  if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB) {
    normalised = mode == kLink ? kLink : ((mode & 0100) != 0 ? kExecutable : kRegular);
  }
  carry->tree->put(path, *git_tree_entry_id(entry), normalised);
  return 0;
}

// The workspace's repository, with the program's identity in this handle's configuration alone
// (the reflog entry takes it from there). The library reads user.*, so both spellings are set.
// Long paths are on: on Windows the library refuses, by default, a path past 260 characters
// (the walk, the attribute lookup in a deep folder), where the files themselves can be read.
Result<lib::Repository> open_repository(const fs::path& workspace) {
  git_repository* raw_repo = nullptr;
  if (int rc = git_repository_open_ext(&raw_repo, path_bytes(workspace).c_str(),
                                       GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
      rc < 0)
    return error_chain_line(rc).context(ctx::open_git_repository(path_lossy(workspace)));
  lib::Repository repo(raw_repo);
  git_config* config = nullptr;
  VQ_TRY(lib::check(git_repository_config(&config, repo.get())));
  lib::Config owned(config);
  const std::string name(kSubmitName), email(kSubmitEmail);
  VQ_TRY(lib::add_memory_layer(config, {{"committer.name", name},
                                        {"committer.email", email},
                                        {"user.name", name},
                                        {"user.email", email},
                                        {"core.longpaths", "true"}}));
  return repo;
}

// HEAD's commit and its tree; both empty when HEAD is unborn or unreadable.
struct Head {
  lib::Commit commit;
  lib::Tree tree;
};

Head read_head(git_repository* repo) {
  Head head;
  git_oid head_id;
  git_commit* commit = nullptr;
  git_tree* tree = nullptr;
  if (git_reference_name_to_id(&head_id, repo, "HEAD") == 0 &&
      git_commit_lookup(&commit, repo, &head_id) == 0) {
    head.commit.reset(commit);
    if (git_commit_tree(&tree, commit) == 0) head.tree.reset(tree);
  }
  if (!head.tree) head.commit.reset();
  return head;
}

// The paths that may go into the commit: every file or link of the working tree that the ignore
// rules keep, plus every index path that exists on disk (tracked files, ignored or not). The walk
// compares the tree with an empty index, so each file it reports is untracked and none is read:
// a file that cannot be read (held open, out of this user's reach) is no failure of the walk.
Result<std::set<std::string>> candidate_paths(const fs::path& workspace, git_repository* repo,
                                              git_index* index) {
  std::set<std::string> candidates;
  git_index* raw_empty = nullptr;
  VQ_TRY(lib::check(git_index_new(&raw_empty)));
  lib::Index empty(raw_empty);
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags =
      GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_IGNORE_SUBMODULES;
  git_diff* raw_diff = nullptr;
  if (int rc = git_diff_index_to_workdir(&raw_diff, repo, raw_empty, &opts); rc < 0)
    return error_chain_line(rc).context(std::string(ctx::kWalkWorkspace));
  lib::Diff diff(raw_diff);
  const std::size_t n = git_diff_num_deltas(raw_diff);
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(raw_diff, i);
    if (d == nullptr || d->status != GIT_DELTA_UNTRACKED || d->new_file.path == nullptr) continue;
    auto info = platform::link_info(workspace / path_from_text(d->new_file.path));
    if (!info) continue;
    if (info->kind == platform::FileKind::kRegular || info->kind == platform::FileKind::kSymlink)
      candidates.insert(d->new_file.path);
  }
  const std::size_t count = git_index_entrycount(index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e == nullptr || e->path == nullptr) continue;
    if (platform::link_info(workspace / path_from_text(e->path))) candidates.insert(e->path);
  }
  return candidates;
}

// The blob of a regular file's content as the repository stores it: passed through its
// attribute filters.
Result<git_oid> file_blob(git_repository* repo, const fs::path& full, const std::string& path,
                          std::string data) {
  git_filter_list* raw_filters = nullptr;
  if (int rc = git_filter_list_load(&raw_filters, repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                                    GIT_FILTER_DEFAULT);
      rc < 0)
    return error_chain_line(rc).context(ctx::convert(path_lossy(full)));
  lib::FilterList filters(raw_filters);
  if (filters) {
    lib::Buf converted;
    if (int rc = git_filter_list_apply_to_buffer(&converted.buf, filters.get(), data.data(),
                                                 data.size());
        rc < 0)
      return error_chain_line(rc).context(ctx::convert(path_lossy(full)));
    data.assign(converted.view());
  }
  git_oid blob;
  VQ_TRY(lib::check(git_blob_create_from_buffer(&blob, repo, data.data(), data.size())));
  return blob;
}

// The blob of one candidate on disk and its mode; none when the path no longer holds a file or
// link (gone since the walk, or something else now). An error here is this file's alone.
struct FileBlob {
  git_oid id;
  git_filemode_t mode;
};

Result<std::optional<FileBlob>> candidate_blob(git_repository* repo, git_tree* head_tree,
                                               platform::FileOps& ops, const fs::path& full,
                                               const std::string& path,
                                               const platform::FileInfo& info) {
  git_oid blob;
  if (info.kind == platform::FileKind::kSymlink) {
    VQ_ASSIGN(const fs::path link, platform::read_link(full));
    const std::optional<std::string> text = path_text(link);
    if (!text) return Error("the target of the symbolic link is not valid UTF-8");
    VQ_TRY(lib::check(git_blob_create_from_buffer(&blob, repo, text->data(), text->size())));
    return std::optional(FileBlob{blob, kLink});
  }
  VQ_ASSIGN(std::optional<std::string> read, read_whole(ops, full, info.size));
  if (!read) return std::optional<FileBlob>();  // replaced by something else since the stat
  VQ_ASSIGN(blob, file_blob(repo, full, path, std::move(*read)));
  return std::optional(
      FileBlob{blob, executable_in_head(head_tree, path) ? kExecutable : kRegular});
}

// Puts each candidate that is a file or link on disk into `tree` as a blob; files over the cap
// go to `left_out` instead, and files that cannot be read or converted to `unread`.
Result<void> add_workspace_files(const fs::path& workspace, git_repository* repo,
                                 git_tree* head_tree, platform::FileOps& ops,
                                 const std::set<std::string>& candidates,
                                 const std::unordered_set<std::string>& excluded_paths,
                                 TreeNode& tree, FinalCommit& result) {
  std::unordered_map<std::string, bool> plain_dirs;
  for (const std::string& path : candidates) {
    if (!parents_are_plain(workspace, path, plain_dirs)) continue;
    if (excluded_paths.count(path) != 0 || under_vantorque(path)) continue;
    const fs::path full = workspace / path_from_text(path);
    auto info = platform::link_info(full);
    if (!info) continue;  // gone since the walk
    if (info->kind != platform::FileKind::kSymlink && info->kind != platform::FileKind::kRegular) {
      // A directory, FIFO, socket or device at a tracked path is no file of the work: it
      // counts as deleted, and is never opened.
      continue;
    }
    if (info->kind == platform::FileKind::kRegular && info->size > kFinalCommitFileCap) {
      result.left_out.push_back(utf8::lossy(path));
      continue;
    }
    auto blob = candidate_blob(repo, head_tree, ops, full, path, *info);
    if (!blob.ok()) {
      if (platform::is_not_found(blob.error())) continue;  // gone since the stat
      result.unread.push_back({utf8::lossy(path), blob.error().to_string()});
      continue;
    }
    if (*blob) tree.put(path, (*blob)->id, (*blob)->mode);
  }
  return ok();
}

// The message with the files that could not be read named below it, so the fork itself says
// what the commit lacks.
std::string message_naming(std::string_view message, const std::vector<UnreadFile>& unread) {
  std::string out(message);
  if (unread.empty()) return out;
  out += "\n\nLeft out, as they could not be read:\n";
  for (const UnreadFile& file : unread) out += "- " + file.path + " (" + file.reason + ")\n";
  return out;
}

// A commit of `tree_id` on top of `parent` (none when HEAD is unborn), by the program's
// identity.
Result<git_oid> write_commit(git_repository* repo, git_commit* parent, git_tree* tree,
                             std::string_view message) {
  git_signature* raw_sig = nullptr;
  VQ_TRY(lib::check(git_signature_new(&raw_sig, std::string(kSubmitName).c_str(),
                                      std::string(kSubmitEmail).c_str(),
                                      static_cast<git_time_t>(std::time(nullptr)), 0)));
  lib::Signature signature(raw_sig);
  const git_commit* parents[1] = {parent};
  git_oid commit_id;
  const std::string msg(message);
  if (int rc = git_commit_create(&commit_id, repo, nullptr, signature.get(), signature.get(),
                                 nullptr, msg.c_str(), tree, parent ? 1 : 0, parents);
      rc < 0)
    return error_chain_line(rc).context(std::string(ctx::kWriteCommit));
  return commit_id;
}

// The branch HEAD names moves to `commit_id` (and is born when unborn); a detached HEAD moves
// itself.
Result<void> move_head(git_repository* repo, const git_oid& commit_id) {
  std::string target = "HEAD";
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo, "HEAD") == 0) {
    lib::Reference owned(head);
    if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC)
      target = git_reference_symbolic_target(head);
  }
  git_reference* updated = nullptr;
  VQ_TRY(lib::check(git_reference_create(&updated, repo, target.c_str(), &commit_id, 1,
                                         std::string(kSubmitReflog).c_str())));
  lib::Reference owned_updated(updated);
  return ok();
}

}  // namespace
}  // namespace final_commit_cpp

Result<FinalCommit> commit_final_workspace(const fs::path& workspace, std::string_view message,
                                           const std::vector<fs::path>& excluded,
                                           platform::FileOps& ops) {
  lib::ensure_init();
  VQ_ASSIGN(lib::Repository repo, final_commit_cpp::open_repository(workspace));
  const final_commit_cpp::Head head = final_commit_cpp::read_head(repo.get());

  git_index* raw_index = nullptr;
  if (int rc = git_repository_index(&raw_index, repo.get()); rc < 0)
    return error_chain_line(rc).context(std::string(ctx::kReadGitIndex));
  lib::Index index(raw_index);

  const std::unordered_set<std::string> excluded_paths =
      final_commit_cpp::excluded_set(workspace, excluded);
  VQ_ASSIGN(const std::set<std::string> candidates,
            final_commit_cpp::candidate_paths(workspace, repo.get(), index.get()));

  final_commit_cpp::TreeNode tree;
  FinalCommit result;
  VQ_TRY(final_commit_cpp::add_workspace_files(workspace, repo.get(), head.tree.get(), ops,
                                               candidates, excluded_paths, tree, result));
  if (head.tree) {
    final_commit_cpp::CarryOver carry{&excluded_paths, &tree};
    VQ_TRY(lib::check(git_tree_walk(head.tree.get(), GIT_TREEWALK_PRE,
                                    &final_commit_cpp::carry_over_entry, &carry)));
  }
  VQ_ASSIGN(git_oid tree_id, tree.write(repo.get()));

  if (head.tree && git_oid_equal(&tree_id, git_tree_id(head.tree.get()))) {
    result.commit = lib::oid_hex(*git_commit_id(head.commit.get()));
    return result;
  }

  git_tree* raw_new_tree = nullptr;
  VQ_TRY(lib::check(git_tree_lookup(&raw_new_tree, repo.get(), &tree_id)));
  lib::Tree new_tree(raw_new_tree);
  VQ_ASSIGN(git_oid commit_id, final_commit_cpp::write_commit(
                                   repo.get(), head.commit.get(), new_tree.get(),
                                   final_commit_cpp::message_naming(message, result.unread)));
  if (auto moved = final_commit_cpp::move_head(repo.get(), commit_id); !moved.ok())
    return std::move(moved).error().context(std::string(ctx::kMoveHead));

  // The commit stands even when the index cannot be brought up to date.
  if (git_index_read_tree(index.get(), new_tree.get()) == 0) git_index_write(index.get());

  result.commit = lib::oid_hex(commit_id);
  result.committed = true;
  return result;
}

}  // namespace vq::git
