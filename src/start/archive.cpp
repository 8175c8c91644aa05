#include "start/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/contexts.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "session/lib.hpp"

namespace vq::start::provision {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kZipRefused = "zip archives are not supported yet; use .tar.gz";
// The folders the unpack makes: nobody but the candidate may write to them, whatever the umask.
constexpr unsigned kUnpackDirMode = 0755;
// The deepest an archive's entry may lie, in names from the workspace down: far past any project,
// and far short of what would take a walk of the tree to the system's limits.
constexpr std::size_t kMaxArchiveDepth = 256;

// libarchive takes a path in the system's own characters (a template, so only that form is
// compiled).
template <class Char>
void copy_pathname(archive_entry* entry, const Char* path) {
  if constexpr (sizeof(Char) == 1) {
    archive_entry_copy_pathname(entry, path);
  } else {
    archive_entry_copy_pathname_w(entry, path);
  }
}

// The entry's names as path text (what path_from_text takes): the bytes where paths are bytes;
// where they are UTF-16 the wide form as UTF-8, since libarchive's narrow form there is in the
// code page, which has no form for most names (a template, so only that form is compiled).
struct EntryNames {
  std::optional<std::string> path;
  std::optional<std::string> hardlink;
  std::optional<std::string> symlink;
};
template <class Char>
EntryNames entry_names(archive_entry* entry) {
  auto text = [](const auto* name) -> std::optional<std::string> {
    if (name == nullptr) return std::nullopt;
    if constexpr (sizeof(*name) == 1) {
      return std::string(name);
    } else {
      return path_lossy(fs::path(name));
    }
  };
  if constexpr (sizeof(Char) == 1) {
    return {text(archive_entry_pathname(entry)), text(archive_entry_hardlink(entry)),
            text(archive_entry_symlink(entry))};
  } else {
    return {text(archive_entry_pathname_w(entry)), text(archive_entry_hardlink_w(entry)),
            text(archive_entry_symlink_w(entry))};
  }
}

bool zip_by_name(std::string_view url) {
  std::string lowered(url.substr(0, url.find_first_of("?#")));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.ends_with(".zip");
}

std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Whether a name is `what` (lowercase) as the file system may take it: also in upper case and
// with trailing dots and blanks where names fold case and lose those (Windows).
bool is_named(std::string_view part, std::string_view what) {
  while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
  if (part.size() != what.size()) return false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != what[i]) return false;
  }
  return true;
}

// The entry name relative to the unpack directory: the leading root and "." steps dropped; none
// when a ".." step would climb, or when the entry is in a ".git" folder: its configuration and
// hooks would run in the candidate's own git (a filter, an fsmonitor, a hooks path). Then
// `git_part` holds the name up to that ".git".
std::optional<fs::path> confine(const std::optional<std::string>& name,
                                std::string* git_part = nullptr) {
  if (!name) return std::nullopt;
  fs::path out;
  std::string seen;
  for (const std::string& part : split_name(*name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!seen.empty()) seen += '/';
    seen += part;
    if (is_named(part, ".git")) {
      if (git_part != nullptr) *git_part = std::move(seen);
      return std::nullopt;
    }
    out /= path_from_text(part);
  }
  return out;
}

// What an unpack left out, each name once.
class LeftOutNames {
 public:
  void add(std::string name) {
    // Past the cap a name is counted without being looked up: a hostile archive's millions of
    // names cost no memory, at worst a count too high.
    if (seen_.size() >= kKept) {
      ++out_.count;
      return;
    }
    if (!seen_.insert(name).second) return;
    ++out_.count;
    if (out_.names.size() < kShown) out_.names.push_back(std::move(name));
  }
  LeftOut take() { return std::move(out_); }

  static constexpr std::size_t kShown = 5;

 private:
  static constexpr std::size_t kKept = 10000;
  std::set<std::string> seen_;
  LeftOut out_;
};

// The entries of a folder that make git take it for a repository of its own, as git tells one
// (a HEAD beside objects and refs, or beside a commondir that names where those are); none
// when it is no repository. git asks only whether objects and refs can be entered, so a link
// to a folder counts, and so does a file (with an execute bit; Windows has none to ask).
std::vector<fs::path> repository_makers(const std::vector<platform::DirEntry>& entries) {
  const platform::DirEntry* head = nullptr;
  const platform::DirEntry* objects = nullptr;
  const platform::DirEntry* refs = nullptr;
  const platform::DirEntry* commondir = nullptr;
  for (const platform::DirEntry& entry : entries) {
    const std::string name = path_lossy(entry.name);
    const bool folder = entry.kind == platform::FileKind::kDirectory;
    if (is_named(name, "head") && !folder) head = &entry;
    if (is_named(name, "objects")) objects = &entry;
    if (is_named(name, "refs")) refs = &entry;
    if (is_named(name, "commondir") && !folder) commondir = &entry;
  }
  if (head == nullptr || ((objects == nullptr || refs == nullptr) && commondir == nullptr))
    return {};
  std::vector<fs::path> out;
  for (const platform::DirEntry* entry : {head, objects, refs, commondir}) {
    if (entry != nullptr) out.push_back(entry->name);
  }
  return out;
}

// A path below the unpack directory as the archive names it.
std::string archive_name(const fs::path& relative) {
  std::string out;
  for (const fs::path& part : relative) {
    if (!out.empty()) out += '/';
    out += path_lossy(part);
  }
  return out;
}

// Whether a link at `rel` with this target leads outside the directory, read as written.
bool link_escapes(const fs::path& rel, std::string_view target) {
  if (target.empty() || target.front() == '/') return true;
  std::vector<std::string> stack;
  for (const auto& part : rel.parent_path()) stack.push_back(path_bytes(part));
  for (const std::string& part : split_name(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return true;
      stack.pop_back();
    } else {
      stack.push_back(part);
    }
  }
  return false;
}

// Refuses a name whose folders (and, with `last`, the name itself) are a link an earlier entry
// left, so nothing is written through it, wherever it points. The names are set absolute for
// the writer, so its own link checks would also look at the folders above the unpack directory;
// this check covers exactly the unpacked tree.
Result<void> refuse_links_on_the_way(const fs::path& root, const fs::path& rel, bool last) {
  fs::path at = root;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (!last && std::next(it) == rel.end()) break;
    at /= *it;
    auto info = platform::link_info(at);
    if (!info) return ok();
    if (info->kind == platform::FileKind::kSymlink) {
      return Error(path_lossy(rel) + " would be written through the link " +
                   path_lossy(fs::relative(at, root)))
          .context(std::string(ctx::kUnpackingArchive));
    }
  }
  return ok();
}

bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

namespace {

// A name of the workspace as the start shows it: as the archive names it when its single top
// folder became the workspace.
std::string shown_name(const std::string& top, const fs::path& relative) {
  const std::string name = archive_name(relative);
  if (top.empty()) return name;
  return name.empty() ? top : top + "/" + name;
}

// Whether the link at `path` leads outside `real_root` or nowhere, followed through the links now
// in the tree (a chain of links that each look harmless can still lead out). One that leads
// nowhere yet is judged by nothing: what is made at its target later (a file the program writes
// through it) could be anywhere.
bool leads_out(const fs::path& path, const fs::path& real_root) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec || !inside(real_root, resolved);
}

// The one walk over a filled workspace. Folders wait on a stack by their names under the
// workspace, and each is opened from the workspace's own folder, listed and let go before the
// next: however deep the tree, one folder is open at a time, and every error ends the walk and
// is the answer. Of each folder: a ".git" (but the clone's own, at the top) and every folder git
// would take as a repository are left out, so no configuration or hook of the source runs in
// the candidate's git; a link or junction that leads out of the workspace or nowhere is dropped,
// and no link is walked into; every folder is closed to others' writes.
Result<void> judge_tree(const platform::Folder& workspace, const JudgeRules& rules,
                        const platform::LinkInfo& links, LeftOutNames& repositories,
                        LeftOutNames& dropped) {
  const fs::path bound = workspace.bound_path();
  std::error_code ec;
  const fs::path real_root = fs::canonical(bound, ec);
  if (ec) return platform::io_error(ec).context(ctx::read(path_lossy(workspace.path())));
  const auto failed = [&](Error error, const fs::path& relative) {
    return std::move(error).context(ctx::read(path_lossy(workspace.path() / relative)));
  };
  const auto remove = [&](const fs::path& relative) -> Result<void> {
    auto removed = platform::remove_tree(bound / relative);
    if (!removed.ok()) return failed(std::move(removed).error(), relative);
    return ok();
  };
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    const fs::path relative = std::move(pending.back());
    pending.pop_back();
    const bool top = relative.empty();
    platform::Folder opened;
    if (!top) {
      auto folder = workspace.open_below(relative);
      if (!folder.ok()) return failed(std::move(folder).error(), relative);
      opened = std::move(*folder);
    }
    const platform::Folder& at = top ? workspace : opened;
    auto entries = at.entries();
    if (!entries.ok()) return failed(std::move(entries).error(), relative);

    std::vector<fs::path> makers;
    if (!(top && rules.own_git)) makers = repository_makers(*entries);
    if (!makers.empty() && !top) {
      opened.close();
      VQ_TRY(remove(relative));
      repositories.add(shown_name(rules.top, relative));
      continue;
    }
    if (!makers.empty() && !rules.top.empty()) {
      // The archive's single top folder is a repository: none of it stays.
      VQ_TRY(workspace.remove_contents());
      repositories.add(rules.top);
      return ok();
    }
    // The workspace itself keeps its other entries and loses those that make it one.
    for (const fs::path& name : makers) {
      VQ_TRY(remove(name));
      repositories.add(shown_name(rules.top, name));
    }
    if (!top) (void)opened.close_to_others();
    for (const platform::DirEntry& entry : *entries) {
      if (std::find(makers.begin(), makers.end(), entry.name) != makers.end()) continue;
      const fs::path name = relative / entry.name;
      if (is_named(path_lossy(entry.name), ".git")) {
        if (top && rules.own_git) continue;
        VQ_TRY(remove(name));
        repositories.add(shown_name(rules.top, name));
        continue;
      }
      // A test's seam tells the kinds by the names the workspace was reached by.
      const bool link = links ? platform::is_link(workspace.path() / name, links)
                              : entry.kind == platform::FileKind::kSymlink;
      if (link) {
        // What a link or junction leads to is not the tree's own: it is judged, never walked.
        if (leads_out(bound / name, real_root)) {
          VQ_TRY(remove(name));
          dropped.add(shown_name(rules.top, name));
        }
      } else if (entry.kind == platform::FileKind::kDirectory) {
        pending.push_back(name);
      }
    }
  }
  return ok();
}

}  // namespace

Result<Judged> judge_workspace(const platform::Folder& workspace, const JudgeRules& rules,
                               const platform::LinkInfo& links) {
  LeftOutNames repositories;
  LeftOutNames dropped;
  VQ_TRY(judge_tree(workspace, rules, links, repositories, dropped));
  return Judged{repositories.take(), dropped.take()};
}

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const {
    if (a != nullptr) archive_read_free(a);
  }
};
struct DiskDeleter {
  void operator()(archive* a) const {
    if (a != nullptr) archive_write_free(a);
  }
};

Error reader_error(archive* a) {
  const char* message = archive_error_string(a);
  return Error(message != nullptr ? message : "archive error");
}

// The writer's error, with the path it was handed for the unpack directory (one that leads to
// the folder held, wherever it is) shown as the directory's own.
Error disk_error(archive* disk, const fs::path& root, const fs::path& shown) {
  const char* message = archive_error_string(disk);
  std::string text = message != nullptr ? message : "archive error";
  const std::string handed = path_bytes(root);
  const std::string own = path_lossy(shown);
  if (handed != own) {
    for (std::size_t at = text.find(handed); at != std::string::npos;
         at = text.find(handed, at + own.size())) {
      text.replace(at, handed.size(), own);
    }
  }
  return Error(std::move(text)).context(std::string(ctx::kUnpackingArchive));
}

// Where an unpack writes: the path handed to the writer, and the one to show for it.
struct UnpackRoot {
  fs::path handed;
  fs::path shown;
};

Result<void> copy_data(archive* in, archive* out, const UnpackRoot& root) {
  for (;;) {
    const void* buffer = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &buffer, &size, &offset);
    if (r == ARCHIVE_EOF) return ok();
    if (r < ARCHIVE_WARN) return reader_error(in).context(std::string(ctx::kUnpackingArchive));
    if (archive_write_data_block(out, buffer, size, offset) < ARCHIVE_WARN) {
      return disk_error(out, root.handed, root.shown);
    }
  }
}

// "archive entry {name} lies {depth} levels deep; a workspace archive may hold none deeper than
// {bound}", the name cut short: it can be thousands of characters.
std::string too_deep(const std::string& name, std::size_t depth) {
  constexpr std::size_t kShownChars = 80;
  std::string shown = utf8::replace_controls_one_line(name);
  if (utf8::count_scalars(shown) > kShownChars)
    shown = std::string(utf8::first_scalars(shown, kShownChars)) + "...";
  return "archive entry " + shown + " lies " + std::to_string(depth) +
         " levels deep; a workspace archive may hold none deeper than " +
         std::to_string(kMaxArchiveDepth);
}

// Gives the file at `existing` (a name unpacked earlier) the second name `name`, both below
// `root`, as the archive holds them. The writer would check the target's path for links from the
// top of the file system, and the way to the unpack directory is one (through the descriptor
// that holds it); the names below it are checked for links by the caller. A name whose target is
// no file unpacked (a folder, a link, nothing) is skipped as any entry the workspace takes not.
Result<void> hard_link(const fs::path& root, const fs::path& existing, const fs::path& name) {
  if (platform::kind_at(root / existing) != platform::FileKind::kRegular) return ok();
  platform::FileOps& files = platform::real_file_ops();
  const auto failed = [&](Error error) {
    return std::move(error).context(std::string(ctx::kUnpackingArchive));
  };
  if (const auto there = platform::kind_at(root / name)) {
    if (there == platform::FileKind::kDirectory) return ok();
    // A later entry replaces an earlier one of its name, as the writer does.
    if (auto removed = files.remove(root / name); !removed.ok())
      return failed(std::move(removed).error());
  } else if (name.has_parent_path()) {
    if (auto made = files.create_directories(root / name.parent_path(), kUnpackDirMode); !made.ok())
      return failed(std::move(made).error());
  }
  if (auto linked = files.link(root / existing, root / name); !linked.ok())
    return failed(std::move(linked).error());
  return ok();
}

Result<void> unpack_into(std::string_view bytes, const UnpackRoot& at, LeftOutNames& left_out) {
  const fs::path& root = at.handed;
  std::unique_ptr<archive, ArchiveDeleter> in(archive_read_new());
  const bool gzip = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
                    static_cast<unsigned char>(bytes[1]) == 0x8b;
  if (gzip) {
    archive_read_support_filter_gzip(in.get());
  } else {
    archive_read_support_filter_none(in.get());
  }
  archive_read_support_format_tar(in.get());
  // Names that come as plain bytes are read as UTF-8 where paths are UTF-16 (the code page would
  // be assumed otherwise); where paths are bytes they stay the bytes.
  if constexpr (!std::is_same_v<fs::path::value_type, char>) {
    archive_read_set_options(in.get(), "tar:hdrcharset=UTF-8");
  }
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return reader_error(in.get()).context(std::string(ctx::kReadingArchive));
  }
  std::unique_ptr<archive, DiskDeleter> disk(archive_write_disk_new());
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return reader_error(in.get());

    const EntryNames names = entry_names<fs::path::value_type>(entry);
    std::string git_part;
    std::optional<fs::path> rel = confine(names.path, &git_part);
    if (!git_part.empty()) left_out.add(std::move(git_part));
    bool keep = rel.has_value() && !rel->empty();
    std::optional<fs::path> link_rel;
    if (keep) {
      if (names.hardlink) {
        link_rel = confine(names.hardlink);
        keep = link_rel.has_value() && !link_rel->empty();
      } else {
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
          keep = names.symlink && !link_escapes(*rel, *names.symlink);
        } else {
          keep = type == AE_IFREG || type == AE_IFDIR;
        }
      }
    }
    if (!keep) continue;  // the reader skips the entry's data by itself
    // Refused as it comes, before anything of it is written: no judge of the tree has to walk
    // deeper than a workspace holds.
    if (const auto depth = static_cast<std::size_t>(std::distance(rel->begin(), rel->end()));
        depth > kMaxArchiveDepth) {
      return Error(too_deep(*names.path, depth)).context(std::string(ctx::kUnpackingArchive));
    }
    // Nothing unpacked is open to other users' writes, whatever the archive or the umask says;
    // and every folder can be listed and entered by the candidate, so that nothing in one is
    // hidden from the checks that follow (a repository, a link that leads out).
    mode_t perm = archive_entry_perm(entry) & ~mode_t{022};
    if (archive_entry_filetype(entry) == AE_IFDIR) perm |= 0500;
    archive_entry_set_perm(entry, perm);

    // A file replaces a link left at its own name (the writer unlinks it first); a directory
    // would be taken through it.
    VQ_TRY(refuse_links_on_the_way(root, *rel, archive_entry_filetype(entry) == AE_IFDIR));
    if (link_rel) {
      VQ_TRY(refuse_links_on_the_way(root, *link_rel, true));
      VQ_TRY(hard_link(root, *link_rel, *rel));
      continue;
    }
    copy_pathname(entry, (root / *rel).c_str());
    if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN) {
      return disk_error(disk.get(), at.handed, at.shown);
    }
    if (archive_entry_size(entry) > 0) VQ_TRY(copy_data(in.get(), disk.get(), at));
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) {
      return disk_error(disk.get(), at.handed, at.shown);
    }
  }
  if (archive_write_close(disk.get()) < ARCHIVE_WARN) {
    return disk_error(disk.get(), at.handed, at.shown);
  }
  return ok();
}

// The name of the single top directory of the unpacked tree; none when the tree itself is
// taken.
std::optional<fs::path> single_top(const fs::path& temp) {
  auto entries = platform::real_file_ops().list_directory(temp);
  if (!entries || entries->size() != 1) return std::nullopt;
  if (entries->front().kind != platform::FileKind::kDirectory) return std::nullopt;
  return entries->front().name;
}

Result<void> copy_tree(const fs::path& source, const fs::path& destination, const fs::path& root,
                       const platform::LinkInfo& links) {
  std::error_code ec;
  if (auto made = platform::real_file_ops().create_directories(destination, kUnpackDirMode);
      !made.ok()) {
    return std::move(made).error().context(ctx::create(path_lossy(destination)));
  }
  fs::directory_iterator it(source, ec);
  if (ec) return platform::io_error(ec).context(ctx::read(path_lossy(source)));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return platform::io_error(ec);
    const fs::path& from = it->path();
    const fs::path name = from.filename();
    if (name == ".git") continue;
    const fs::path to = destination / name;
    const std::optional<platform::FileKind> kind = platform::kind_at(from, links);
    if (!kind) continue;  // gone since the folder was listed
    if (kind == platform::FileKind::kSymlink) {
      std::error_code resolve_ec;
      const fs::path target = fs::canonical(from, resolve_ec);
      if (resolve_ec || !inside(root, target) || !fs::is_regular_file(target, resolve_ec)) {
        continue;
      }
      fs::copy_file(target, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return platform::io_error(ec);
    } else if (kind == platform::FileKind::kDirectory) {
      VQ_TRY(copy_tree(from, to, root, links));
    } else {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return platform::io_error(ec).context(ctx::copy(path_lossy(from)));
    }
  }
  if (ec) return platform::io_error(ec);
  return ok();
}

// Puts the unpacked tree (the single top folder of `temp`, else `temp` itself) at the target's
// name, in place of the empty folder held there: only that folder gives way, never another
// that stands at the name now. `top` is set to the single top folder's name when it was taken.
Result<void> put_in_place(HeldTarget& held, platform::Folder& temp, const fs::path& temp_name,
                          const fs::path& target, std::optional<fs::path>& top) {
  top = single_top(temp.bound_path());
  platform::FileId moved = temp.id();
  if (top) {
    VQ_ASSIGN(moved, temp.entry_id(*top));
  }
  const auto replaced = [&] {
    return Error(path_lossy(target) + " is no longer the folder made for the workspace");
  };
  if (held.folder.is_open()) {
    auto there = held.parent.entry_id(held.name);
    if (!there.ok() || *there != held.folder.id()) return replaced();
    held.folder.close();
    if (auto gone = held.parent.remove_empty(held.name); !gone.ok())
      return std::move(gone).error().context(ctx::not_empty(path_lossy(target)));
  } else if (held.parent.entry_id(held.name).ok()) {
    return replaced();  // put there since the unpack began
  }
  Result<void> placed = ok();
  if (top) {
    placed = temp.move(*top, held.parent, held.name);
  } else {
    temp.close();  // a held folder cannot be moved where folders are held by handles
    placed = held.parent.move(temp_name, held.parent, held.name);
  }
  if (!placed.ok()) return std::move(placed).error().context(ctx::move_into(path_lossy(target)));
  VQ_ASSIGN(held.folder, held.parent.open(held.name));
  if (held.folder.id() != moved) return replaced();
  return ok();
}

}  // namespace

Result<void> still_held(const fs::path& target, const platform::FileId& held) {
  auto now = platform::file_id(target);
  if (now.ok() && *now == held) return ok();
  return Error(path_lossy(target) + " is no longer the folder made for the workspace");
}

namespace {

// "{count} {what}: {names}", the first few names, then how many more.
std::string counted_names(const LeftOut& left_out, std::string_view what) {
  std::string names;
  for (const std::string& name : left_out.names) {
    if (!names.empty()) names += ", ";
    names += utf8::replace_controls_one_line(name);
  }
  if (left_out.count > left_out.names.size())
    names += ", and " + std::to_string(left_out.count - left_out.names.size()) + " more";
  return std::to_string(left_out.count) + " " + std::string(what) + ": " + names;
}

}  // namespace

std::string left_out_text(const LeftOut& left_out) {
  return "left out " + counted_names(left_out, "entries that git would run");
}

std::string dropped_links_text(const LeftOut& dropped) {
  return "dropped " + counted_names(dropped, "links that lead out of the workspace or nowhere");
}

Result<Judged> unpack_archive(std::string_view url, std::string_view bytes, const fs::path& target,
                              HeldTarget* held) {
  if (zip_by_name(url) || bytes.starts_with(std::string_view("PK\x03\x04", 4))) {
    return Error(std::string(kZipRefused));
  }
  HeldTarget own;
  if (held == nullptr) {
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    VQ_TRY(platform::real_file_ops().create_directories(parent, kUnpackDirMode));
    std::error_code ec;
    const fs::path full = fs::absolute(parent, ec);
    if (ec) return platform::io_error(ec);
    VQ_ASSIGN(own.parent, platform::Folder::open_path(full));
    own.name = target.filename();
    if (auto there = own.parent.open(own.name)) {
      own.folder = std::move(*there);
    } else if (!platform::is_not_found(there.error())) {
      return std::move(there).error().context(ctx::not_empty(path_lossy(target)));
    }
    held = &own;
  }
  const fs::path temp_name = path_from_text(".vantorque-unpack-" + session::lib::random_hex(6));
  VQ_ASSIGN(platform::Folder temp, held->parent.make(temp_name, kUnpackDirMode));
  const platform::FileId temp_id = temp.id();

  LeftOutNames left_out;
  LeftOutNames dropped;
  std::optional<fs::path> top;
  Result<void> result =
      unpack_into(bytes, {temp.bound_path(), held->parent.path() / temp_name}, left_out);
  if (result.ok()) result = put_in_place(*held, temp, temp_name, target, top);
  // The tree is judged where the workspace now stands: a single top folder's link to ".." led
  // into the unpack directory there, and leads out of the workspace here.
  if (result.ok()) {
    JudgeRules rules;
    if (top) rules.top = archive_name(*top);
    result = judge_tree(held->folder, rules, {}, left_out, dropped);
  }
  temp.close();
  (void)held->parent.remove_folder(temp_name, temp_id);
  if (!result.ok()) return std::move(result).error();
  return Judged{left_out.take(), dropped.take()};
}

Result<void> copy_dir(const fs::path& source, const fs::path& destination,
                      const platform::LinkInfo& links) {
  std::error_code ec;
  fs::path root = fs::canonical(source, ec);
  if (ec) root = source;
  return copy_tree(source, destination, root, links);
}

}  // namespace vq::start::provision
