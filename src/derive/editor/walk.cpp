// The model's walk: each event in stream order moves the focus spans and file times, attributes
// agent edits to reviews and changes on disk to their lines, and keeps the indexes by path.
#include <algorithm>

#include "derive/editor/state.hpp"

namespace vq::derive {

using namespace editor;

void EditorModel::State::add_known(std::string_view path, const KnownRank& rank) {
  int node = known.insert(paths::strip_dot_slash(path), [&](int n) {
    known_at_node.resize(known.size());
    known_at_or_below.resize(known.size());
    known_at_or_below[n].lower(rank);
  });
  known_at_node[node].lower(rank);
  if (kept.valid) for_groups_resolving_to(path, [&](int g) { mark_group(g, kPathMark); });
}

const std::vector<int>& EditorModel::State::groups_matching(std::string_view path) {
  const std::string_view key = paths::strip_dot_slash(path);
  auto it = matches.find(key);
  if (it == matches.end()) it = matches.emplace(std::string(key), Matches{}).first;
  Matches& m = it->second;
  if (m.groups_known != groups.size()) {
    m.groups.clear();
    find_groups(key, m.groups);
    m.groups_known = groups.size();
  }
  return m.groups;
}

void EditorModel::State::find_groups(std::string_view key, std::vector<int>& out) const {
  int end = group_trie.walk(key, [&](int node) {
    if (group_at_node[node] >= 0) out.push_back(group_at_node[node]);
  });
  if (end != paths::PathTrie::kNone) {
    group_trie.for_each_below(end, [&](int node) {
      if (group_at_node[node] >= 0) out.push_back(group_at_node[node]);
    });
  }
}

const std::vector<int>& EditorModel::State::current_focus_groups() {
  if (!focus_groups_known) {
    focus_groups.clear();
    if (focus_path) focus_groups = groups_matching(*focus_path);
    focus_groups_known = true;
  }
  return focus_groups;
}

int EditorModel::State::group_for(std::string_view path) {
  const std::string_view key = paths::strip_dot_slash(path);
  if (auto it = group_by_path.find(key); it != group_by_path.end()) return it->second;
  int node = group_trie.insert(key);
  group_at_node.resize(group_trie.size(), -1);
  if (group_at_node[node] >= 0) return group_at_node[node];
  const int g = static_cast<int>(groups.size());
  group_at_node[node] = g;
  group_by_path.emplace(std::string(key), g);
  Group& group = groups.emplace_back();
  group.path = std::string(key);
  std::string slashed = group.path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const int resolve_node = resolve_trie.insert(paths::strip_dot_slash(slashed));
  groups_at_resolve_node.resize(resolve_trie.size());
  groups_at_resolve_node[static_cast<std::size_t>(resolve_node)].push_back(g);
  if (kept.valid) for_files_named_by(group.path, [&](const std::string* f) { mark_file(f); });
  for (const auto& save : saves) {
    if (editor::paths_match(save.path, group.path)) group.saves.emplace_back(save.serial, save.ts);
  }
  if (focus_groups_known && focus_path && editor::paths_match(*focus_path, group.path)) {
    focus_groups.push_back(g);
  }
  return g;
}

void EditorModel::State::prune_saves(Group& group) const {
  const std::uint64_t oldest = saves.empty() ? next_save_serial : saves.front().serial;
  while (!group.saves.empty() && group.saves.front().first < oldest) group.saves.pop_front();
}

void EditorModel::State::remember_path(const std::string& path) {
  if (!changed_set.insert(path).second) return;
  changed_paths.push_back(path);
  add_known(path, KnownRank{path.size(), 1, nullptr, changed_paths.size() - 1});
  int node = changed_trie.insert(paths::strip_dot_slash(path));
  changed_at_node.resize(changed_trie.size(), 0);
  changed_at_node[node] = 1;
  if (kept.valid) for_files_named_by(path, [&](const std::string* f) { mark_file(f); });
}

void EditorModel::State::note_activity(Instant ts) {
  active = true;
  if (span_start && last_activity) {
    const Instant limit = time::add(*last_activity, kIdle);
    if (ts > limit) {
      close_span(*span_start, limit);
      span_start = ts;
    }
  }
  last_activity = last_activity ? std::max(*last_activity, ts) : ts;
}

void EditorModel::State::set_focus(Instant ts, std::optional<std::string> path, bool diff,
                                   Window window) {
  const bool w = window == Window::Focused   ? true
                 : window == Window::Blurred ? false
                                             : !window_blurred;
  if (!path && !focus_path && w == !window_blurred) return;
  if (path && focus_path && *path == *focus_path && w == !window_blurred && diff == focus_diff) {
    return;
  }
  std::optional<Instant> start = span_start;
  span_start.reset();
  if (start) close_span(*start, ts);
  if (path != focus_path) focus_groups_known = false;
  focus_path = std::move(path);
  focus_diff = diff;
  window_blurred = !w;
  if (focus_path && w) span_start = ts;
}

void EditorModel::State::close_span(Instant start, Instant end) {
  if (!focus_path) return;
  const std::int64_t signed_d = time::millis_between(start, end);
  if (signed_d < 1) return;
  const auto d = static_cast<std::uint64_t>(signed_d);

  auto [entry, fresh] = file_time.try_emplace(*focus_path);
  const std::string* file = &entry->first;
  if (fresh) {
    add_known(*file, KnownRank{file->size(), 0, file, 0});
    const int node = file_trie.insert(paths::strip_dot_slash(*file));
    file_at_node.resize(file_trie.size());
    file_at_node[static_cast<std::size_t>(node)].push_back(file);
  }
  FileTime& time = entry->second;
  if (!fresh) ranked.erase({FileKey{time.ms, *file}, file});
  time.ms += d;
  ranked.insert({FileKey{time.ms, *file}, file});
  mark_file(file);
  focus_ms += d;
  if (focus_diff) {
    time.diff_ms += d;
    diff_ms += d;
  }

  for (int g : current_focus_groups()) {
    Group& group = groups[g];
    group.focus_ms += d;
    if (focus_diff) group.diff_ms += d;
    mark_group(g, kTimeMark);
    // Reviews whose first edit came after the span began count only from that edit on
    // (nothing when it came at or after the end).
    for (auto it = group.by_first.rbegin(); it != group.by_first.rend() && it->first > start;
         ++it) {
      Review& r = reviews[it->second];
      const std::uint64_t own =
          r.first_at < end ? static_cast<std::uint64_t>(time::millis_between(r.first_at, end)) : 0;
      r.fix_ms += own - d;
      if (focus_diff) r.fix_diff_ms += own - d;
      mark_review(it->second);
    }
    while (!group.unopened_by_first.empty() && group.unopened_by_first.begin()->first < end) {
      auto [first_at, index] = *group.unopened_by_first.begin();
      group.unopened_by_first.erase(group.unopened_by_first.begin());
      group.unopened.erase(index);
      reviews[index].opened_at = std::max(first_at, start);
      mark_review(index);
    }
  }

  if (!spans.empty()) {
    EditorFocusSpan& last = spans.back();
    if (last.path == *focus_path && last.diff == focus_diff && last.end == start) {
      last.end = end;
      return;
    }
  }
  if (spans.size() >= kMaxSpans) {
    focus_truncated = true;
    return;
  }
  spans.push_back(EditorFocusSpan{*focus_path, start, end, focus_diff});
}

bool EditorModel::State::change_fits_review(const Review& r, Instant t) {
  const Instant lo = time::add(r.first_at, -kBeforeEdit);
  Instant hi = time::add(r.at, kIdle);
  if (r.result_at) hi = std::min(time::add(*r.result_at, kAfterResult), hi);
  if (t < lo || t > hi) return false;
  Group& group = groups[r.group];
  prune_saves(group);
  for (const auto& [serial, ts] : group.saves) {
    if (r.at <= ts && ts <= t) return false;
  }
  return true;
}

void EditorModel::State::agent_edit(const Event& event, const schema::events::AiToolCall& call,
                                    std::span<const std::string> edited) {
  const Instant ts = event.ts;
  for (const std::string& p : edited) {
    const bool focused = span_start && focus_path && editor::paths_match(*focus_path, p);
    int found = -1;
    for (int g : groups_matching(p)) {
      if (!groups[g].unopened.empty()) found = std::max(found, *groups[g].unopened.rbegin());
    }
    int index;
    if (found >= 0 && !focused) {
      Review& r = reviews[found];
      r.at = std::max(r.at, ts);
      r.edits += 1;
      mark_review(found);
      r.result_at.reset();
      Group& group = groups[r.group];
      for (std::size_t k = r.group_pos; k < group.latest_edit.size() && group.latest_edit[k] < r.at;
           ++k) {
        group.latest_edit[k] = r.at;
      }
      index = found;
    } else {
      if (focused) {
        // The focus time up to the edit counts only for the older reviews.
        close_span(*span_start, ts);
        span_start = ts;
      }
      index = new_review(p, event.source, call.name, ts, focused);
    }
    if (call.tool_use_id) {
      auto& ids = reviews[index].call_ids;
      if (ids.size() < kMaxCallIds) {
        ids.push_back(*call.tool_use_id);
      } else {
        ids.back() = *call.tool_use_id;
      }
    }
    for (auto it = pending_changes.begin(); it != pending_changes.end();) {
      if (editor::paths_match(it->path, p) && change_fits_review(reviews[index], it->ts)) {
        std::vector<LineRange> ranges = std::move(it->ranges);
        it = pending_changes.erase(it);
        add_lines(index, ranges);
      } else {
        ++it;
      }
    }
  }
}

int EditorModel::State::new_review(const std::string& path, const std::string& source,
                                   const std::string& tool, Instant ts, bool opened) {
  const int g = group_for(path);
  const int index = static_cast<int>(reviews.size());
  Review& r = reviews.emplace_back();
  r.path = path;
  r.source = source;
  r.tool = tool;
  r.first_at = ts;
  r.at = ts;
  r.group = g;
  if (opened) r.opened_at = ts;
  Group& group = groups[g];
  r.base_ms = group.focus_ms;
  r.base_diff_ms = group.diff_ms;
  r.log_start = group.log.size();
  r.group_pos = group.reviews.size();
  group.reviews.push_back(index);
  group.by_first.emplace(ts, index);
  if (!opened) {
    group.unopened.insert(index);
    group.unopened_by_first.emplace(ts, index);
  }
  group.latest_edit.push_back(group.latest_edit.empty() ? ts
                                                        : std::max(group.latest_edit.back(), ts));
  return index;
}

void EditorModel::State::tool_result(const schema::events::AiToolResult& result, Instant ts) {
  if (!result.tool_use_id) return;
  const std::size_t n = reviews.size();
  for (std::size_t k = 0; k < std::min(kResultReviews, n); ++k) {
    Review& r = reviews[n - 1 - k];
    if (!r.call_ids.empty() && r.call_ids.back() == *result.tool_use_id && !r.result_at) {
      r.result_at = ts;
    }
  }
}

void EditorModel::State::saved(const std::string& path, Instant ts) {
  remember_path(path);
  const std::uint64_t serial = next_save_serial++;
  saves.push_back(SaveMark{path, ts, serial});
  if (saves.size() > kMaxSaves) saves.pop_front();
  for (int g : groups_matching(path)) {
    Group& group = groups[g];
    group.saves.emplace_back(serial, ts);
    prune_saves(group);
  }
}

void EditorModel::State::file_change(const schema::events::EditorFileChange& event, Instant t) {
  int best = -1;
  for (int g : groups_matching(event.path)) {
    Group& group = groups[g];
    // No review of the group can take a change later than its latest edit's window.
    if (group.latest_edit.empty() || t > time::add(group.latest_edit.back(), kIdle)) continue;
    prune_saves(group);
    // A save of the file between an edit and the change stops the change fitting it; the
    // latest save up to the change decides for every review of the group.
    std::optional<Instant> last_save;
    for (const auto& [serial, ts] : group.saves) {
      if (ts <= t && (!last_save || ts > *last_save)) last_save = ts;
    }
    for (std::size_t k = group.reviews.size(); k-- > 0;) {
      const int index = group.reviews[k];
      if (index <= best) break;
      // This review and all older ones were saved after their latest edit, or are past
      // their window.
      const Instant latest = group.latest_edit[k];
      if ((last_save && *last_save >= latest) || t > time::add(latest, kIdle)) break;
      const Review& r = reviews[index];
      if (last_save && *last_save >= r.at) continue;
      const Instant lo = time::add(r.first_at, -kBeforeEdit);
      Instant hi = time::add(r.at, kIdle);
      if (r.result_at) hi = std::min(time::add(*r.result_at, kAfterResult), hi);
      if (lo <= t && t <= hi) {
        best = index;
        break;
      }
    }
  }
  if (best >= 0) {
    add_lines(best, event.ranges);
    return;
  }
  pending_changes.push_back(PendingChange{event.path, t, event.ranges});
  if (pending_changes.size() > kMaxPending) pending_changes.pop_front();
}

void EditorModel::State::observe(const Event& event, std::span<const std::string> edited) {
  namespace ev = schema::events;
  const auto& kind = event.kind;
  const Instant ts = event.ts;
  if (auto* focus = kind.get_if<ev::EditorFocus>()) {
    note_activity(ts);
    set_focus(ts, focus->path, focus->diff, Window::Unchanged);
  } else if (auto* visible_event = kind.get_if<ev::EditorVisible>()) {
    note_activity(ts);
    shown(*visible_event, ts);
  } else if (kind.get_if<ev::EditorTab>() || kind.get_if<ev::EditorTerminal>() ||
             kind.get_if<ev::EditorTask>() || kind.get_if<ev::EditorDebug>()) {
    note_activity(ts);
  } else if (auto* save = kind.get_if<ev::EditorSave>()) {
    note_activity(ts);
    saved(save->path, ts);
  } else if (auto* change = kind.get_if<ev::EditorFileChange>()) {
    active = true;
    remember_path(change->path);
    file_change(*change, ts);
  } else if (auto* window = kind.get_if<ev::EditorWindow>()) {
    note_activity(ts);
    set_focus(ts, focus_path, focus_diff, window->focused ? Window::Focused : Window::Blurred);
  } else if (!active) {
    // The model starts with the editor; agent and watcher events before it leave no trace.
    return;
  } else if (auto* call = kind.get_if<ev::AiToolCall>()) {
    if (call->category != schema::ToolCategory::Host) agent_edit(event, *call, edited);
  } else if (auto* result = kind.get_if<ev::AiToolResult>()) {
    tool_result(*result, ts);
  } else if (auto* fs = kind.get_if<ev::FsChange>()) {
    remember_path(fs->path);
  }
}

}  // namespace vq::derive
