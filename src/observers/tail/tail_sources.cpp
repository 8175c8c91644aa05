#include "observers/tail/tail_sources.hpp"
#include "platform/file_info.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/text/path_text.hpp"
#include "observers/agents/claude_code_project.hpp"

namespace vq::observers {

namespace fs = std::filesystem;

namespace {

// `path` equals `root` or lies below it, component by component.
bool lies_in(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // the empty last component of a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

}  // namespace

namespace codex {

bool path_in_workspace(std::string_view path, const fs::path& workspace) {
  if (path.size() >= 7 && path.starts_with("file://")) path.remove_prefix(7);
  const fs::path candidate = path_from_text(path);
  if (lies_in(candidate, workspace)) return true;
  std::error_code ec;
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) return false;
  if (lies_in(resolved, workspace)) return true;
  const fs::path resolved_workspace = fs::canonical(workspace, ec);
  if (ec) return false;
  return lies_in(resolved, resolved_workspace);
}

}  // namespace codex

namespace claude_code {

ClaudeTailConfig project_dir(fs::path projects_root, const fs::path& workspace) {
  constexpr std::size_t kMaxName = 200;
  ClaudeTailConfig config;
  config.projects_root = std::move(projects_root);
  dash_non_alnum(path_bytes(workspace), config.project_name);
  // Only ASCII is left, so the cut cannot split a character.
  if (config.project_name.size() > kMaxName) config.project_name.resize(kMaxName);
  config.workspace = workspace;
  return config;
}

std::vector<fs::path> matching_project_dirs(const ClaudeTailConfig& config) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(config.projects_root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (platform::kind_at(it->path()) != platform::FileKind::kDirectory) continue;
    const std::string name = path_bytes(it->path().filename());
    if (name == config.project_name ||
        (name.starts_with(config.project_name) && name.size() > config.project_name.size() &&
         name[config.project_name.size()] == '-')) {
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> transcript_files(const ClaudeTailConfig& config) {
  std::vector<fs::path> out;
  for (const fs::path& dir : matching_project_dirs(config)) {
    std::vector<fs::path> files = tail::list_jsonl_files(dir);
    out.insert(out.end(), std::make_move_iterator(files.begin()),
               std::make_move_iterator(files.end()));
  }
  return out;
}

tail::TailSource transcript_source(const ClaudeTailConfig& config) {
  tail::TailSource source;
  source.name = "claude-code";
  source.candidates = [config] { return transcript_files(config); };
  source.watch_dirs = [config] { return matching_project_dirs(config); };
  source.decide_scope = [workspace =
                             config.workspace](const json::Value& line) -> std::optional<bool> {
    if (!line.is_object()) return std::nullopt;
    auto cwd = line.find("cwd");
    if (cwd == line.end() || !cwd->is_string()) return std::nullopt;
    return codex::path_in_workspace(cwd->get_ref<const std::string&>(), workspace);
  };
  return source;
}

}  // namespace claude_code
}  // namespace vq::observers
