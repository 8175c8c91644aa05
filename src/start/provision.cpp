#include "start/provision.hpp"
#include "platform/file_info.hpp"

#include <chrono>
#include <system_error>
#include <vector>

#include "base/contexts.hpp"
#include "base/crypto.hpp"
#include "base/json/json.hpp"
#include "base/text/path_text.hpp"
#include "base/text/url.hpp"
#include "base/text/utf8.hpp"
#include "git/clone.hpp"
#include "git/credentials.hpp"
#include "platform/files.hpp"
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

// A remote on this machine: a file: URL, or a plain path (not "scheme://" and not the
// "host:path" form of ssh).
bool is_local_remote(std::string_view url) {
  if (utf8::starts_with_ascii_nocase(url, "file:")) return true;
  if (url::authority_start(url) != 0) return false;
  const std::size_t colon = url.find(':');
  const std::size_t slash = url.find('/');
  return !(colon != std::string_view::npos && colon > 1 &&
           (slash == std::string_view::npos || colon < slash));
}

Error local_data_refused(std::string_view what) {
  return Error(std::string(what) +
               " names data on this computer; only a session started from a manifest file "
               "here may use it");
}

Result<std::string> fetch_archive(std::string_view url) {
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
  auto response = client.send(request);
  if (!response.ok()) return std::move(response).error().context(ctx::download(url));
  if (!response->success()) {
    return Error(ctx::download(url) + ": HTTP " + session::http::status_text(response->status));
  }
  return std::move(response->body);
}

// Fills the folder `held` names at `target`; afterwards `held` names the folder that is the
// workspace (an unpack moves another one into its place).
Result<std::optional<std::string>> fill(const WorkspaceSource& source, const fs::path& target,
                                        std::optional<platform::FileId>& held,
                                        const std::optional<git::GitAuth>& auth, bool local_ok,
                                        std::chrono::milliseconds clone_idle) {
  if (const auto* g = std::get_if<WorkspaceSource::Git>(&source.value)) {
    if (!local_ok && is_local_remote(g->url)) return local_data_refused("the git remote");
    auto commit = git::clone_workspace(g->url, g->rev, target, auth, held, clone_idle);
    if (!commit.ok())
      return std::move(commit).error().context(ctx::cloning(git::redacted_remote(g->url)));
    return std::optional<std::string>(std::move(*commit));
  }
  if (const auto* a = std::get_if<WorkspaceSource::Archive>(&source.value)) {
    if (!local_ok && a->url.starts_with("file://")) return local_data_refused("the archive");
    VQ_ASSIGN(std::string bytes, fetch_archive(a->url));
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
    VQ_TRY(unpack_archive(a->url, bytes, target, &held));
    return std::optional<std::string>();
  }
  if (const auto* p = std::get_if<WorkspaceSource::Path>(&source.value)) {
    if (!local_ok) return local_data_refused("the workspace source");
    const fs::path from = session::paths::absolute_dir(path_from_text(p->path));
    std::error_code ec;
    if (!fs::is_directory(from, ec)) {
      return Error("workspace source " + path_lossy(from) + " is not a directory");
    }
    if (held) VQ_TRY(still_held(target, *held));
    VQ_TRY(copy_dir(from, target));
    return std::optional<std::string>();
  }
  return std::optional<std::string>();
}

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
               (on_the_way ? "; every folder on the way to the workspace must be a folder of "
                             "yours that nobody else may write to: start from another directory"
                           : "; the workspace must be a folder of yours that nobody else may "
                             "write to: move it away or start from another directory"));
}

// The folder the workspace is made in: one where someone else may rename or remove what is in
// it (a shared folder that is not sticky, or a sticky one of another user's) would let them
// move the candidate's own folders to the workspace's name, or the workspace away, while the
// program works in it.
Result<void> refuse_shared_parent(const fs::path& dir) {
  auto why = platform::shared_folder_distrust(dir);
  if (!why.ok()) return std::move(why).error().context(ctx::create(path_lossy(dir)));
  std::optional<std::string> link_owner = platform::foreign_link_owner(dir);
  if (!link_owner) link_owner = platform::foreign_link_above(dir);
  if (!*why && !link_owner) return ok();
  if (auto info = platform::file_info(dir);
      info.ok() && info->kind != platform::FileKind::kDirectory)
    return Error(path_lossy(dir) + " is not a folder");
  const std::string reason =
      *why ? **why : "leads through a link of user " + *link_owner + ", who may change it";
  return Error(path_lossy(dir) + " " + reason +
               "; others could move the workspace made in it, or put their folders in its "
               "place: start from a folder of yours");
}

// The folders from `from` (the one the candidate named, or the nearest that exists above it)
// down to `parent`, the target's, in that order: the first is the one the program makes its
// folders in, the rest lie between it and the target.
std::vector<fs::path> the_way(const fs::path& from, const fs::path& parent) {
  fs::path start = from;
  while (!platform::kind_at(start) && start.has_parent_path() && start.parent_path() != start)
    start = start.parent_path();
  std::vector<fs::path> way{start};
  fs::path at = start;
  const fs::path rest = parent.lexically_relative(start);
  for (const fs::path& part : rest) {
    if (part.empty() || part == ".") continue;
    at /= part;
    way.push_back(at);
  }
  return way;
}

// Holds every folder on the way to the rule; with `make`, missing ones are made (closed to
// others) one at a time and each is looked at once it is there, so a folder someone else put at
// the name first is never entered.
Result<void> check_the_way(const std::vector<fs::path>& way, bool make) {
  VQ_TRY(refuse_shared_parent(way.front()));
  for (std::size_t i = 1; i < way.size(); ++i) {
    if (!platform::kind_at(way[i])) {
      if (!make) return ok();  // nothing further down exists yet
      auto made = platform::real_file_ops().create_directories(way[i], kWorkspaceDirMode);
      if (!made.ok()) return std::move(made).error().context(ctx::create(path_lossy(way[i])));
    }
    VQ_TRY(refuse_untrusted(way[i], true));
  }
  return ok();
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

}  // namespace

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
                                  const fs::path& session_dir, bool has_credential) {
  const auto& workspace = record.manifest.workspace;
  if (!workspace) {
    if (has_credential) return base / path_from_text(workspace_dir_name(record.manifest.session));
    return session_dir / "workspace";
  }
  if (!schema::is_plain_relative_dir(workspace->dir)) {
    return Error("workspace.dir " + quote_text(workspace->dir) +
                 " must be a plain relative directory name");
  }
  return base / path_from_text(workspace->dir);
}

bool is_empty_dir(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  return !ec && it == fs::directory_iterator();
}

Result<Provisioned> prepare_workspace(const session::SessionRecord& record, const fs::path& target,
                                      const std::optional<schema::WorkspaceCredential>& credential,
                                      const fs::path& from, const platform::LinkInfo& links,
                                      std::chrono::milliseconds clone_idle) {
  // Every folder from the one named to the workspace's parent is judged before anything is made.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::vector<fs::path> way =
      the_way(!from.empty() && lies_within(parent, from) ? from : parent, parent);
  VQ_TRY(check_the_way(way, false));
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

  if (source.kind() != WorkspaceSource::Kind::None) {
    if (exists && !is_empty_dir(target)) {
      return Error(path_lossy(target) +
                   " already exists and is not empty; move it away or start from another "
                   "directory");
    }
    if (const auto* p = std::get_if<WorkspaceSource::Path>(&source.value); p && record.offline) {
      const fs::path from = session::paths::absolute_dir(path_from_text(p->path));
      if (fs::is_directory(from, ec) && lies_within(target, from)) {
        return Error("cannot copy " + path_lossy(from) + " into itself");
      }
    }
  }
  // The folder is there, born closed to others whatever the creation mask (an existing one is
  // kept as it is), and checked again before anything goes into it: a link or a folder that
  // someone put at the name since it was first looked at is refused before a clone, an unpack
  // or a copy could write through it, or a failed clone empty what it leads to. From then on it
  // is held by its identity: only that folder is filled, replaced or removed again.
  VQ_TRY(check_the_way(way, true));
  auto made = platform::real_file_ops().create_directories(target, kWorkspaceDirMode);
  if (!made.ok()) return std::move(made).error().context(ctx::create(path_lossy(target)));
  VQ_TRY(refuse_untrusted(target));
  auto id = platform::file_id(target);
  if (!id.ok()) return std::move(id).error().context(ctx::create(path_lossy(target)));
  std::optional<platform::FileId> held = *id;
  std::optional<git::GitAuth> auth;
  if (credential) auth = git::token_auth(*credential);
  // A backend's fork is always cloned from where the credential says, never from local data.
  const bool local_ok = record.offline && !credential;
  auto commit = fill(source, target, held, auth, local_ok, clone_idle);
  if (!commit.ok()) {
    // A folder made here for a workspace that never came leaves nothing behind; whatever else
    // stands at the name now (a folder moved there) is left alone.
    if (!exists && held && still_held(target, *held).ok()) (void)platform::remove_tree(target);
    return std::move(commit).error();
  }
  VQ_TRY(still_held(target, *held));
  // A folder made here may have been left open to the group by the creation mask; one that
  // somebody else made first in the meantime is refused as a planted one is.
  if (!exists || source.kind() == WorkspaceSource::Kind::Archive)
    (void)platform::close_folder_to_others(target);
  VQ_TRY(refuse_untrusted(target));
  return Provisioned{session::paths::absolute_dir(target), std::move(*commit)};
}

}  // namespace vq::start::provision
