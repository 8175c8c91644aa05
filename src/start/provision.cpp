#include "start/provision.hpp"
#include "platform/file_info.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/contexts.hpp"
#include "base/crypto.hpp"
#include "base/json/json.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "git/clone.hpp"
#include "git/credentials.hpp"
#include "platform/files.hpp"
#include "platform/folder.hpp"
#include "schema/manifest/workspace_source.hpp"
#include "schema/wire/api.hpp"
#include "session/http.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "start/archive.hpp"

namespace vq::start::provision {
namespace {

namespace fs = std::filesystem;
using schema::WorkspaceSource;

constexpr auto kDownloadTimeout = std::chrono::seconds(600);
// The folders made for a workspace: nobody but the candidate may write to them.
constexpr unsigned kWorkspaceDirMode = 0755;
// The largest workspace archive taken; it is held in memory while it is checked and unpacked.
constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{512} << 20;

std::string quote_text(std::string_view text) {
  std::string out;
  json::write_string(utf8::lossy(text), out);
  return out;
}

Error local_data_refused(std::string_view what) {
  return Error(std::string(what) +
               " names data on this computer; only a session started from a manifest file "
               "here may use it");
}

Result<std::string> fetch_archive(std::string_view url, const git::TransferControl& transfer) {
  constexpr std::string_view kFile = "file://";
  if (url.starts_with(kFile)) {
    const std::string path(url.substr(kFile.size()));
    // The same bound as a download: a file:// archive is no larger than one.
    auto bytes = platform::read_named_file(path_from_text(path), kMaxArchiveBytes);
    if (!bytes.ok()) return std::move(bytes).error().context(ctx::read(path));
    return bytes;
  }
  if (!utf8::starts_with_ascii_nocase(url, "http://") &&
      !utf8::starts_with_ascii_nocase(url, "https://")) {
    return Error("only http and https archives can be downloaded").context(ctx::download(url));
  }
  VQ_ASSIGN(auto client, session::resolve::http_client(kDownloadTimeout));
  session::http::Request request{std::string(url)};
  request.max_body = kMaxArchiveBytes;
  // The same floor as a clone's: a server that drips the archive is given up on.
  session::http::RateFloor floor;
  floor.bytes_per_second = transfer.bounds.floor_bytes_per_second;
  floor.window = transfer.bounds.floor_window;
  floor.clock = transfer.bounds.clock;
  request.rate_floor = std::move(floor);
  bool stopped = false;
  request.abandoned = [&] { return stopped = transfer.stopped && transfer.stopped(); };
  // Held to max_body as it grows.
  std::string body;
  const session::http::BodySink sink = [&](std::string_view piece) -> Result<void> {
    body.append(piece);
    if (transfer.on_bytes) transfer.on_bytes(body.size());
    return ok();
  };
  auto response = client.send(request, sink);
  if (!response.ok()) {
    if (stopped) return Error("the download was stopped").context(ctx::download(url));
    return std::move(response).error().context(ctx::download(url));
  }
  if (!response->success()) {
    return Error(ctx::download(url) + ": HTTP " + session::http::status_text(response->status));
  }
  return body;
}

// Fills the workspace folder `held` holds at `target`; afterwards it holds the folder that is the
// workspace (an unpack moves another one into its place).
Result<std::optional<std::string>> fill(const WorkspaceSource& source, const fs::path& target,
                                        HeldTarget& held, const std::optional<git::GitAuth>& auth,
                                        bool local_ok, Judged& judged,
                                        const git::TransferControl& transfer) {
  if (const auto* g = std::get_if<WorkspaceSource::Git>(&source.value)) {
    if (auto refused = schema::git_remote_problem(g->url))
      return Error(*refused).context(ctx::cloning(git::redacted_remote(g->url)));
    if (!local_ok && schema::is_local_git_remote(g->url))
      return local_data_refused("the git remote");
    auto commit = git::clone_workspace(g->url, g->rev, target, auth, &held.folder, transfer);
    if (!commit.ok())
      return std::move(commit).error().context(ctx::cloning(git::redacted_remote(g->url)));
    // A repository's tree is judged as an archive's: its links are checked out as links, and a
    // folder of it may be a repository of its own, which git would run in.
    VQ_ASSIGN(judged, judge_workspace(held.folder, JudgeRules{.own_git = true, .top = {}}));
    return std::optional<std::string>(std::move(*commit));
  }
  if (const auto* a = std::get_if<WorkspaceSource::Archive>(&source.value)) {
    if (!local_ok && a->url.starts_with("file://")) return local_data_refused("the archive");
    VQ_ASSIGN(std::string bytes, fetch_archive(a->url, transfer));
    if (a->sha256) {
      const std::string digest = crypto::sha256_hex(bytes);
      bool same = digest.size() == a->sha256->size();
      for (std::size_t i = 0; same && i < digest.size(); ++i) {
        char c = (*a->sha256)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = c == digest[i];
      }
      if (!same) {
        return Error("archive " + ctx::url_for_message(a->url) + " has sha256 " + digest +
                     ", expected " + *a->sha256);
      }
    }
    VQ_ASSIGN(judged, unpack_archive(a->url, bytes, target, &held));
    return std::optional<std::string>();
  }
  if (const auto* p = std::get_if<WorkspaceSource::Path>(&source.value)) {
    if (!local_ok) return local_data_refused("the workspace source");
    const fs::path from = session::paths::absolute_dir(path_from_text(p->path));
    std::error_code ec;
    if (!fs::is_directory(from, ec)) {
      return Error("workspace source " + path_lossy(from) + " is not a directory");
    }
    VQ_TRY(still_held(target, held.folder.id()));
    VQ_TRY(copy_dir(from, held.folder.bound_path()));
    VQ_ASSIGN(judged, judge_workspace(held.folder));
    return std::optional<std::string>();
  }
  return std::optional<std::string>();
}

constexpr std::string_view kWorkspaceRule =
    "; the workspace must be a folder of yours that nobody else may write to: move it away or "
    "start from another directory";
constexpr std::string_view kOnTheWayRule =
    "; every folder on the way to the workspace must be a folder of yours that nobody else may "
    "write to: start from another directory";

// A workspace is written into, hooked and snapshotted as the candidate's own, so a folder that
// someone else could have planted or may still change is never taken: a link (which could lead
// into the candidate's home), a folder of another user, one that others may write to. The
// folders on the way to it are held to the same rule: whoever may rename in one of them may
// swap the workspace.
Result<void> refuse_untrusted(const fs::path& target, bool on_the_way = false) {
  auto why = platform::folder_distrust(target);
  if (!why.ok()) return std::move(why).error().context(ctx::create(path_lossy(target)));
  if (!*why) return ok();
  return Error(path_lossy(target) + " " + **why +
               std::string(on_the_way ? kOnTheWayRule : kWorkspaceRule));
}

// The same rule for a folder held open, judged by what is open.
Result<void> refuse_untrusted(const platform::Folder& folder, bool on_the_way) {
  auto why = folder.distrust();
  if (!why.ok()) return std::move(why).error().context(ctx::create(path_lossy(folder.path())));
  if (!*why) return ok();
  return Error(path_lossy(folder.path()) + " " + **why +
               std::string(on_the_way ? kOnTheWayRule : kWorkspaceRule));
}

// The folder `name` in `dir`, held: opened when it is there, else (with `make`) made closed to
// others, and then `made` is set; none when it is missing and not to be made. What stands there
// that is no folder of its own (a link, a file) is refused in words saying so.
Result<std::optional<platform::Folder>> hold_in(const platform::Folder& dir, const fs::path& name,
                                                bool make, bool on_the_way, bool* made = nullptr) {
  const fs::path path = dir.path() / name;
  auto held = dir.open(name);
  if (!held.ok() && platform::is_not_found(held.error())) {
    if (!make) return std::optional<platform::Folder>();
    held = dir.make(name, kWorkspaceDirMode);
    if (held.ok() && made != nullptr) *made = true;
    // Somebody else's folder or link made first at the name is judged as any that was there.
    if (!held.ok() && platform::io_error_code(held.error()) == EEXIST) held = dir.open(name);
  }
  if (!held.ok()) {
    if (platform::io_error_code(held.error()) == ELOOP) {
      return Error(path_lossy(path) + " is a link" +
                   std::string(on_the_way ? kOnTheWayRule : kWorkspaceRule));
    }
    return std::move(held).error().context(ctx::create(path_lossy(path)));
  }
  return std::optional<platform::Folder>(std::move(*held));
}

// The folder the workspace is made in or under, and every folder above it: one where someone
// else may rename or remove what is in it (a shared folder that is not sticky, or one of another
// user's) would let them move the candidate's own folders to the workspace's name, or the
// workspace away, while the program works in it.
Result<void> refuse_shared(const platform::Folder& folder, bool above) {
  auto why = folder.rename_distrust();
  if (!why.ok()) return std::move(why).error().context(ctx::create(path_lossy(folder.path())));
  if (!*why) return ok();
  return Error(path_lossy(folder.path()) + " " + **why +
               (above ? "; others could move the folders in it, the one the workspace is made in "
                        "among them: start from a folder of yours"
                      : "; others could move the workspace made in it, or put their folders in "
                        "its place: start from a folder of yours"));
}

// A link of another user's on the way to the folder named, which they may point elsewhere.
Result<void> refuse_foreign_links(const fs::path& dir) {
  std::optional<std::string> link_owner = platform::foreign_link_owner(dir);
  if (!link_owner) link_owner = platform::foreign_link_above(dir);
  if (!link_owner) return ok();
  return Error(path_lossy(dir) + " leads through a link of user " + *link_owner +
               ", who may change it; others could move the workspace made in it, or put their "
               "folders in its place: start from a folder of yours");
}

// Holds every folder from the root down to `parent` (the target's), each opened inside the one
// above it, never through a link, and judged by what is open: down to `start` (the folder named,
// or the nearest that exists above it) by who may rename in it, below it as the workspace
// itself is judged. With `make`, missing folders below `start` are made, closed to others; else
// the walk ends at the first missing one.
Result<std::vector<platform::Folder>> hold_the_way(const fs::path& from, const fs::path& parent,
                                                   bool make) {
  fs::path start = from;
  while (!platform::kind_at(start) && start.has_parent_path() && start.parent_path() != start)
    start = start.parent_path();
  VQ_TRY(refuse_foreign_links(start));
  // The walk takes no link: the way to the folder named is walked with its links (the user's
  // own, or the system's) resolved. Where they cannot be resolved, a link on it is refused.
  std::error_code ec;
  const auto resolved = platform::real_path(start);
  const fs::path real = resolved.ok() ? *resolved : fs::absolute(start, ec);
  std::vector<platform::Folder> way;
  {
    VQ_ASSIGN(platform::Folder root, platform::Folder::root_of(real));
    way.push_back(std::move(root));
  }
  std::vector<fs::path> names;
  for (const fs::path& part : real.relative_path()) {
    if (!part.empty() && part != ".") names.push_back(part);
  }
  VQ_TRY(refuse_shared(way.back(), !names.empty()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    auto next = way.back().open(names[i]);
    if (!next.ok()) {
      const fs::path shown = last ? start : way.back().path() / names[i];
      const int code = platform::io_error_code(next.error());
      if (code == ENOTDIR) return Error(path_lossy(shown) + " is not a folder");
      if (code == ELOOP)
        return Error(path_lossy(shown) + " is a link" + std::string(kOnTheWayRule));
      return std::move(next).error().context(ctx::create(path_lossy(shown)));
    }
    way.push_back(std::move(*next));
    VQ_TRY(refuse_shared(way.back(), !last));
  }
  // Below the folder named, by the names of the workspace's path.
  for (const fs::path& part : parent.lexically_relative(start)) {
    if (part.empty() || part == ".") continue;
    VQ_ASSIGN(std::optional<platform::Folder> next, hold_in(way.back(), part, make, true));
    if (!next) break;  // nothing further down exists yet
    way.push_back(std::move(*next));
    VQ_TRY(refuse_untrusted(way.back(), true));
  }
  return way;
}

bool lies_within(const fs::path& path, const fs::path& dir) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Whether a name of the task folder's path begins with "." (".ssh", "a/.config"); the path is a
// plain relative one, so a "." alone stands only between two names ("a/./b") and is none.
bool names_hidden_folder(std::string_view dir) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  for (std::size_t i = 0; i + 1 < dir.size(); ++i) {
    if (dir[i] == '.' && (i == 0 || separator(dir[i - 1])) && !separator(dir[i + 1])) return true;
  }
  return false;
}

// Fills the workspace folder held at `target` from `source` and checks that the folder there is
// still the one held and the candidate's alone.
Result<Provisioned> fill_held(const session::SessionRecord& record, const WorkspaceSource& source,
                              const fs::path& target, HeldTarget& held,
                              const std::optional<schema::WorkspaceCredential>& credential,
                              bool existed, const git::TransferControl& transfer) {
  VQ_TRY(refuse_untrusted(held.folder, false));
  std::optional<git::GitAuth> auth;
  if (credential) auth = git::token_auth(*credential);
  // A backend's fork is always cloned from where the credential says, never from local data.
  const bool local_ok = record.offline && !credential;
  Provisioned out;
  VQ_ASSIGN(out.base_commit, fill(source, target, held, auth, local_ok, out.judged, transfer));
  VQ_TRY(still_held(target, held.folder.id()));
  // A folder made here may have been left open to the group by the creation mask; one that
  // somebody else made first in the meantime is refused as a planted one is.
  if (!existed || source.kind() == WorkspaceSource::Kind::Archive)
    (void)held.folder.close_to_others();
  VQ_TRY(refuse_untrusted(held.folder, false));
  out.dir = session::paths::absolute_dir(target);
  return out;
}

fs::path note_lock_path(const fs::path& note) {
  fs::path lock = note;
  lock += ".lock";
  return lock;
}

// Notes the folder made at `target` in the file `note`: its identity and its path, one a line.
bool note_made_folder(const fs::path& note, const fs::path& target, const platform::FileId& id) {
  const std::optional<std::string> text = path_text(session::paths::absolute_dir(target));
  if (!text || text->find('\n') != std::string::npos) return false;
  return platform::write_atomic(note, std::to_string(id.device) + "\n" + std::to_string(id.index) +
                                          "\n" + *text + "\n")
      .ok();
}

}  // namespace

LeftFolder take_back_left_folder(const fs::path& note) {
  LeftFolder out;
  std::error_code ec;
  if (!fs::exists(note, ec)) return out;
  // A start that still fills the folder holds the lock: what it made is its own to take back.
  auto locked = platform::FileLock::try_acquire(note_lock_path(note));
  if (!locked.ok()) {
    out.problem = locked.error().to_string();
    return out;
  }
  if (!*locked) return out;
  auto text = platform::read_own_file(note, 64 << 10);
  if (!text.ok()) {
    if (!platform::is_not_found(text.error()))
      out.problem = "read " + path_lossy(note) + ": " + text.error().to_string();
    return out;
  }
  std::vector<std::string_view> lines;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  platform::FileId id;
  const auto number = [](std::string_view digits, std::uint64_t& into) {
    if (digits.empty()) return false;
    into = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      into = into * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  if (lines.size() != 3 || !number(lines[0], id.device) || !number(lines[1], id.index) ||
      lines[2].empty()) {
    // Not a note of ours: nothing is removed by it.
    (void)platform::real_file_ops().remove(note);
    return out;
  }
  const fs::path target = path_from_text(lines[2]);
  auto parent = platform::Folder::open_path(target.parent_path());
  bool removed = false;
  if (parent.ok()) {
    auto gone = parent->remove_folder(target.filename(), id);
    if (!gone.ok()) {
      out.problem = "remove " + path_lossy(target) + ": " + gone.error().to_string();
      return out;
    }
    removed = *gone;
  } else if (!platform::is_not_found(parent.error())) {
    out.problem = "remove " + path_lossy(target) + ": " + parent.error().to_string();
    return out;
  }
  if (removed) out.removed = target;
  (void)platform::real_file_ops().remove(note);
  return out;
}

std::string workspace_dir_name(std::string_view session) {
  std::string kept;
  for (char c : session) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      kept += c;
    }
  }
  return kept.empty() ? "vantorque-workspace" : "vantorque-" + kept;
}

Result<fs::path> workspace_target(const session::SessionRecord& record, const fs::path& base,
                                  const fs::path& session_dir, bool has_credential,
                                  FolderRule rule) {
  const auto& workspace = record.manifest.workspace;
  if (!workspace) {
    if (has_credential) return base / path_from_text(workspace_dir_name(record.manifest.session));
    return session_dir / "workspace";
  }
  if (!schema::is_plain_relative_dir(workspace->dir)) {
    return Error("workspace.dir " + quote_text(workspace->dir) +
                 " must be a plain relative directory name");
  }
  // A backend that could name ".ssh" or ".config/..." would have the candidate's own keys and
  // settings recorded and uploaded as the task.
  if (rule == FolderRule::kTaskFolder && names_hidden_folder(workspace->dir)) {
    return Error("workspace.dir " + quote_text(workspace->dir) +
                 " names a hidden folder; a task folder is never one");
  }
  return base / path_from_text(workspace->dir);
}

bool is_empty_dir(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  return !ec && it == fs::directory_iterator();
}

Result<Provisioned> prepare_workspace(const session::SessionRecord& record, const fs::path& given,
                                      const std::optional<schema::WorkspaceCredential>& credential,
                                      const fs::path& from, const platform::LinkInfo& links,
                                      FolderRule rule, const git::TransferControl& transfer,
                                      const fs::path& note) {
  // "base/task/" names the folder "task" in "base".
  const fs::path target =
      given.filename().empty() && given.has_parent_path() ? given.parent_path() : given;
  // Every folder from the root to the workspace's parent is judged before anything is made.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path named = !from.empty() && lies_within(parent, from) ? from : parent;
  VQ_TRY(hold_the_way(named, parent, false));
  WorkspaceSource source;
  if (credential) {
    source.value = WorkspaceSource::Git{credential->remote, credential->commit};
  } else if (record.manifest.workspace) {
    source = record.manifest.workspace->source;
  }
  std::error_code ec;
  const std::optional<platform::FileKind> found = platform::kind_at(target, links);
  const bool exists = found.has_value();
  if (found == platform::FileKind::kDirectory || found == platform::FileKind::kSymlink) {
    VQ_TRY(refuse_untrusted(target));
  }

  // A task folder chosen by a backend is never one that already holds the candidate's files,
  // whatever the source: recording and uploading one would hand them over as the task's.
  if (source.kind() != WorkspaceSource::Kind::None || rule == FolderRule::kTaskFolder) {
    if (exists && !is_empty_dir(target)) {
      return Error(path_lossy(target) +
                   " already exists and is not empty; move it away or start from another "
                   "directory");
    }
  }
  if (const auto* p = std::get_if<WorkspaceSource::Path>(&source.value); p && record.offline) {
    const fs::path from_dir = session::paths::absolute_dir(path_from_text(p->path));
    if (fs::is_directory(from_dir, ec) && lies_within(target, from_dir)) {
      return Error("cannot copy " + path_lossy(from_dir) + " into itself");
    }
  }
  // The folders are there, each made inside the one above it and born closed to others (an
  // existing one is kept as it is), and each is held and judged as it is opened: a link or a
  // folder that someone put at a name since it was first looked at is refused before a clone,
  // an unpack or a copy could write through it, or a failed clone empty what it leads to. From
  // then on the workspace is held: only that folder is filled, replaced or removed again.
  VQ_ASSIGN(std::vector<platform::Folder> way, hold_the_way(named, parent, true));
  HeldTarget held;
  held.name = target.filename();
  bool made_here = false;
  {
    VQ_ASSIGN(std::optional<platform::Folder> made,
              hold_in(way.back(), held.name, true, false, &made_here));
    held.folder = std::move(*made);
  }
  held.parent = std::move(way.back());
  way.pop_back();
  // Whatever ends the start from here, the folder made can be found and taken back; the note's
  // lock, held while the folder is filled, keeps a clean-up from taking it meanwhile.
  std::optional<platform::FileLock> note_lock;
  bool noted = false;
  if (made_here && !note.empty()) {
    auto locked = platform::FileLock::try_acquire(note_lock_path(note));
    if (locked.ok() && *locked) note_lock.emplace(std::move(**locked));
    noted = note_lock && note_made_folder(note, target, held.folder.id());
  }
  Result<Provisioned> done = fill_held(record, source, target, held, credential, exists, transfer);
  if (!done.ok() && made_here && held.folder.is_open()) {
    // A folder made here for a workspace that never came leaves nothing behind; whatever else
    // stands at the name now (a folder moved there, one made first by somebody else) is left
    // alone.
    const platform::FileId id = held.folder.id();
    held.folder.close();
    // What cannot be taken back is named, so the candidate removes it before starting again.
    if (auto removed = held.parent.remove_folder(held.name, id); !removed.ok()) {
      return Error(done.error().to_string() + "; the folder made for the workspace, " +
                   path_lossy(target) + ", could not be removed (" + removed.error().to_string() +
                   "): `vantorque cleanup` retries");
    }
  }
  if (noted) (void)platform::real_file_ops().remove(note);
  return done;
}

}  // namespace vq::start::provision
