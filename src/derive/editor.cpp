#include "derive/editor.hpp"

#include <algorithm>
#include <utility>

#include "derive/edited_paths.hpp"
#include "derive/editor/state.hpp"
#include "derive/path_trie.hpp"

namespace vq::derive {

// ---- editor:: path helpers

namespace editor {

bool paths_match(std::string_view a, std::string_view b) {
  a = paths::strip_dot_slash(a);
  b = paths::strip_dot_slash(b);
  if (a == b) return true;
  if (a.size() < b.size()) std::swap(a, b);
  // a is the longer one.
  return a.ends_with(b) && a[a.size() - b.size() - 1] == '/';
}

std::optional<std::string> normalize_path(std::string_view path,
                                          std::optional<std::string_view> root, PathRules rules) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (root) {
    // The root itself stays as it is.
    std::optional<std::size_t> under = path_under_root(s, *root, rules);
    if (under && path_compare_key(s, rules) != path_compare_key(*root, rules)) s.erase(0, *under);
  }
  std::string_view rest = paths::strip_dot_slash(s);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace editor

// ---- EditorModel

EditorModel::EditorModel() : s_(std::make_unique<State>()) {}
EditorModel::EditorModel(EditorModel&&) noexcept = default;
EditorModel& EditorModel::operator=(EditorModel&&) noexcept = default;
EditorModel::~EditorModel() = default;

void EditorModel::observe(const Event& event) {
  if (const auto* call = event.kind.get_if<schema::events::AiToolCall>();
      call && s_->active && call->category != schema::ToolCategory::Host) {
    const auto edited = summary::edited_paths(call->name, call->input);
    s_->observe(event, edited);
    return;
  }
  s_->observe(event, {});
}

void EditorModel::observe(const Event& event, std::span<const std::string> edited_paths) {
  s_->observe(event, edited_paths);
}

std::optional<EditorActivity> EditorModel::build(std::optional<Instant> end,
                                                 std::optional<std::string_view> root) const {
  return s_->result(end, root);
}

void EditorModel::refresh(std::optional<EditorActivity>& activity, std::optional<Instant> end,
                          std::optional<std::string_view> root) {
  s_->refresh(activity, end, root);
}

}  // namespace vq::derive
