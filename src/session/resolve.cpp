#include "session/resolve.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>

#include "base/json/json.hpp"
#include "base/text/path_text.hpp"
#include "base/text/url.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "platform/files.hpp"
#include "schema/manifest/manifest.hpp"
#include "schema/manifest/sink.hpp"
#include "schema/manifest/workspace_source.hpp"
#include "session/lib.hpp"
#include "session/loopback.hpp"
#include "session/observer_table.hpp"
#include "session/paths.hpp"

namespace vq::session::resolve {
namespace {

using schema::Manifest;
using schema::WorkspaceSource;

// The observers this program knows (its own and the backend's model gateway); any other id in
// a manifest is skipped at start.
bool is_known_observer(std::string_view id) {
  return known_observer_row(id) != nullptr;
}

void error(std::vector<ManifestIssue>& out, std::string message) {
  out.push_back(ManifestIssue{std::move(message), true});
}

void warning(std::vector<ManifestIssue>& out, std::string message) {
  out.push_back(ManifestIssue{std::move(message), false});
}

void check_observers(const Manifest& manifest, const ObserverConfigCheck& config_check,
                     std::vector<ManifestIssue>& out) {
  std::set<std::string_view> seen;
  for (const schema::ObserverSpec& spec : manifest.observer) {
    const std::string id = json::quote_string(spec.id);
    if (!seen.insert(spec.id).second) error(out, "observer " + id + " is listed twice");
    if (!is_known_observer(spec.id)) {
      warning(out, "observer " + id + " is unknown to this CLI and will be skipped");
    }
    if (spec.required && spec.group) {
      warning(out, "observer " + id + " is both required and in a group; required wins");
    }
    if (config_check) {
      if (auto problem = config_check(spec)) error(out, "observer " + id + ": " + *problem);
    }
  }
  // std::string orders by unsigned bytes, which is the order groups are reported in.
  std::map<std::string, std::size_t> members;
  for (const schema::ObserverSpec& spec : manifest.observer) {
    if (spec.group) ++members[*spec.group];
  }
  for (const auto& [group, count] : members) {
    if (count == 1) {
      warning(out, "group " + json::quote_string(group) +
                       " has a single observer; use required = true instead");
    }
  }
}

void check_workspace(const Manifest& manifest, std::vector<ManifestIssue>& out) {
  if (!manifest.workspace) {
    if (manifest.profile != schema::Profile::Browser) {
      warning(out, "no [workspace]: the session records in an empty directory");
    }
    return;
  }
  const schema::Workspace& workspace = *manifest.workspace;
  if (!schema::is_plain_relative_dir(workspace.dir)) {
    error(out, "workspace.dir " + json::quote_string(workspace.dir) +
                   " must be a plain relative directory name");
  }
  const std::string* url = nullptr;
  if (const auto* git = std::get_if<WorkspaceSource::Git>(&workspace.source.value)) url = &git->url;
  if (const auto* archive = std::get_if<WorkspaceSource::Archive>(&workspace.source.value)) {
    url = &archive->url;
  }
  if (url && url->empty()) error(out, "workspace source url is empty");
  if (const auto* git = std::get_if<WorkspaceSource::Git>(&workspace.source.value)) {
    if (auto refused = schema::git_remote_problem(git->url)) error(out, *refused);
  }
}

void check_sink(const Manifest& manifest, std::vector<ManifestIssue>& out) {
  if (!manifest.sink.api) return;
  const std::string& api = *manifest.sink.api;
  if (!api.starts_with("http://") && !api.starts_with("https://")) {
    error(out, "sink.api " + json::quote_string(api) + " is not an http(s) URL");
    return;
  }
  // The sink receives the session's credential: over plain http only on this machine.
  if (!sink_api_allowed(api)) {
    error(out, "sink.api " + json::quote_string(api) +
                   " must use https:// (plain http:// only to localhost, 127.0.0.0/8 or [::1])");
  }
}

}  // namespace

std::vector<ManifestIssue> validate_manifest(const Manifest& manifest,
                                             const ObserverConfigCheck& config_check) {
  std::vector<ManifestIssue> out;
  if (manifest.schema != 1) {
    error(out, "schema " + std::to_string(manifest.schema) + " is not supported (expected 1)");
  }
  if (auto secs = manifest.time_limit_secs(); !secs.ok()) {
    error(out, "time_limit: " + secs.error().to_string());
  } else if (*secs == 0) {
    error(out, "time_limit must be positive");
  }
  if (manifest.min_cli && !lib::version_at_least(kVersion, *manifest.min_cli)) {
    warning(out, "min_cli " + *manifest.min_cli + " is newer than this CLI (" +
                     std::string(kVersion) + ")");
  }
  check_observers(manifest, config_check, out);
  check_workspace(manifest, out);
  if (manifest.vertical == "coding" &&
      std::none_of(manifest.observer.begin(), manifest.observer.end(),
                   [](const schema::ObserverSpec& spec) {
                     return is_observer_kind(spec.id, ObserverKind::kWorkspace);
                   })) {
    warning(out, "coding sessions should include the workspace observer (edit attribution)");
  }
  check_sink(manifest, out);
  return out;
}

Result<std::string> read_manifest_text(const std::filesystem::path& path) {
  auto text = platform::read_named_file(path, kMaxManifestBytes);
  if (!text.ok()) return std::move(text).error().context("read " + path_lossy(path));
  if (!utf8::valid(*text)) {
    return Error("stream did not contain valid UTF-8").context("read " + path_lossy(path));
  }
  return text;
}

Result<Manifest> load_manifest_file(const std::filesystem::path& path,
                                    const ObserverConfigCheck& config_check) {
  VQ_ASSIGN(std::string text, read_manifest_text(path));
  auto manifest = Manifest::parse_toml(text);
  if (!manifest.ok()) return Error(path_lossy(path) + ": " + manifest.error().message());
  for (const ManifestIssue& issue : validate_manifest(*manifest, config_check)) {
    if (issue.error) return Error(path_lossy(path) + ": " + issue.message);
  }
  return manifest;
}

namespace {

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Result<SessionRef> parse_link(std::string_view s) {
  const std::size_t hash = s.find('#');
  if (hash == std::string_view::npos || hash + 1 == s.size()) {
    return Error(std::string(s) + " has no #token part");
  }
  SessionRef::Invite invite;
  invite.token = std::string(s.substr(hash + 1));
  const std::string_view head = s.substr(0, hash);
  // Origin and path as libcurl reads them; the origin keeps the letter case of the link.
  const std::optional<url::Url> parsed = url::parse(head);
  if (!parsed) return Error(std::string(s) + " is neither an invite nor a manifest file");
  std::string_view before_query = head;
  if (parsed->query) before_query.remove_suffix(parsed->query->size() + 1);
  if (before_query.ends_with('?')) before_query.remove_suffix(1);
  std::string_view path = parsed->path;
  std::string_view origin = before_query;
  if (before_query.ends_with(path) && before_query.size() - path.size() > parsed->authority_start) {
    origin.remove_suffix(path.size());
  } else {
    path = {};  // the path the parser supplies for "https://host"
  }
  std::string_view remainder;
  if (std::size_t start = path.find("/start/"); start != std::string_view::npos) {
    invite.api = std::string(origin) + std::string(path.substr(0, start));
    remainder = path.substr(start + 7);
  } else {
    invite.api = std::string(origin);
    const std::size_t last = path.rfind('/');
    remainder = last == std::string_view::npos ? path : path.substr(last + 1);
  }
  if (std::string_view id = trim_slashes(remainder); !id.empty()) invite.session = std::string(id);
  return SessionRef{std::move(invite)};
}

}  // namespace

Result<SessionRef> parse_session_ref(std::string_view argument) {
  const std::string_view s = utf8::trim(argument);
  if (s.empty()) return Error("empty session reference");
  if ((s.size() >= 7 && utf8::starts_with_ascii_nocase(s, "http://")) ||
      (s.size() >= 8 && utf8::starts_with_ascii_nocase(s, "https://"))) {
    return parse_link(s);
  }
  if (s.size() >= 5 && utf8::ends_with_ascii_nocase(s, ".toml")) {
    return SessionRef{SessionRef::ManifestFile{path_from_text(s)}};
  }
  std::error_code ec;
  if (std::filesystem::exists(path_from_text(s), ec)) {
    return SessionRef{SessionRef::ManifestFile{path_from_text(s)}};
  }
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    if (hash == 0 || hash + 1 == s.size()) {
      return Error("expected <session>#<token>, got " + std::string(s));
    }
    return SessionRef{SessionRef::Invite{std::string(s.substr(hash + 1)),
                                         std::string(s.substr(0, hash)), std::nullopt}};
  }
  if (s.find_first_of(" /\\") != std::string_view::npos) {
    return Error(std::string(s) + " is neither an invite nor a manifest file");
  }
  return SessionRef{SessionRef::Invite{std::string(s), std::nullopt, std::nullopt}};
}

bool is_session_id(std::string_view text) {
  return paths::is_session_id(text);
}

std::string api_path(std::string_view path_template, std::string_view id) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = path_template.find("{id}", pos);
    if (at == std::string_view::npos) break;
    out.append(path_template.substr(pos, at - pos));
    out.append(id);
    pos = at + 4;
  }
  out.append(path_template.substr(pos));
  return out;
}

std::string start_command(std::string_view argument) {
  return "vantorque start " + std::string(argument);
}

}  // namespace vq::session::resolve
