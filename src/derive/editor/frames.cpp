// The record: the whole EditorActivity built from the model, or the kept one brought up to date
// with what changed since, where time that only moved on goes into the review time frame.
#include <algorithm>

#include "derive/editor/state.hpp"

namespace vq::derive {

using namespace editor;

std::optional<EditorModel::State::OpenSpan> EditorModel::State::open_span(
    std::optional<Instant> end) const {
  if (!span_start || !focus_path) return std::nullopt;
  OpenSpan open;
  open.path = &*focus_path;
  open.diff = focus_diff;
  open.start = *span_start;
  const Instant last = last_activity.value_or(open.start);
  const Instant until = end.value_or(last);
  open.end = std::min(std::max(open.start, until), time::add(std::max(open.start, last), kIdle));
  const std::int64_t d = time::millis_between(open.start, open.end);
  if (d < 1) return std::nullopt;
  open.ms = static_cast<std::uint64_t>(d);
  open.in_group.assign(groups.size(), 0);
  find_groups(paths::strip_dot_slash(*focus_path), open.groups);
  for (int g : open.groups) open.in_group[static_cast<std::size_t>(g)] = 1;
  return open;
}

// The parts of a review's record that time moves: focus time and the opening. In a framed
// record the review holds only its own part; the frame adds its group's totals and the open
// span (see ReviewTimeFrame), so that time moving on rewrites no review.
void EditorModel::State::fill_times(AgentEditReview& record, const Review& r,
                                    const std::optional<OpenSpan>& open, bool framed) const {
  record.opened_at = r.opened_at;
  record.visible_ms = r.fix_ms - r.base_ms;
  record.diff_ms = r.fix_diff_ms - r.base_diff_ms;
  if (framed) return;
  const Group& group = groups[r.group];
  record.visible_ms += group.focus_ms;
  record.diff_ms += group.diff_ms;
  if (open && open->in_group[static_cast<std::size_t>(r.group)]) {
    add_open_share(open->times(), r.first_at, record.visible_ms, record.diff_ms, record.opened_at);
  }
}

void EditorModel::State::take_totals(ReviewTimeFrame& frame, int g) const {
  const Group& group = groups[static_cast<std::size_t>(g)];
  ReviewTimeFrame::Group& kept_group = frame.groups[static_cast<std::size_t>(g)];
  kept_group.focus_ms = group.focus_ms;
  kept_group.diff_ms = group.diff_ms;
}

void EditorModel::State::fill_record(AgentEditReview& record, const Review& r,
                                     const std::optional<OpenSpan>& open, Resolver& resolve,
                                     bool framed) const {
  record.path = resolve(r.path);
  record.source = r.source;
  record.tool = r.tool;
  record.first_at = r.first_at;
  record.at = r.at;
  record.edits = r.edits;
  record.lines = r.lines;
  fill_times(record, r, open, framed);
  record.lines_seen.reset();
  if (!r.lines.empty()) {
    switch (r.seen_mode) {
      case Seen::Unmet:
        record.lines_seen = false;
        break;
      case Seen::Met:
      case Seen::Frozen:
        record.lines_seen = true;
        break;
      case Seen::Tracking:
        record.lines_seen = r.seen_hits > 0;
        break;
    }
  }
}

// Whether a path matches some changed path or some review's path.
bool EditorModel::State::names_changed_or_reviewed(std::string_view path) const {
  const std::string_view key = paths::strip_dot_slash(path);
  // Every node of a trie lies on the walk of a path it holds, so a walk that reaches the
  // end of `key` has a held path at or below it.
  bool hit = false;
  int end = changed_trie.walk(key, [&](int node) { hit = hit || changed_at_node[node]; });
  if (hit || end != paths::PathTrie::kNone) return true;
  end = group_trie.walk(key, [&](int node) { hit = hit || group_at_node[node] >= 0; });
  return hit || end != paths::PathTrie::kNone;
}

// Adds the open span to a focus list that holds the closed spans, as close_span would.
void EditorModel::State::add_open_span(EditorActivity& out, const OpenSpan& open, bool& appended,
                                       std::optional<Instant>& extended_from) {
  out.focus_ms += open.ms;
  if (open.diff) out.diff_ms += open.ms;
  EditorFocusSpan* last = out.focus.empty() ? nullptr : &out.focus.back();
  if (last && last->path == *open.path && last->diff == open.diff && last->end == open.start) {
    extended_from = last->end;
    last->end = open.end;
  } else if (out.focus.size() >= kMaxSpans) {
    out.focus_truncated = true;
  } else {
    out.focus.push_back(EditorFocusSpan{*open.path, open.start, open.end, open.diff});
    appended = true;
  }
}

// The whole record, leaving the model as it is: the open span is closed in what is built
// only. With `keep`, notes what it holds there, so that `refresh` can bring it up to date.
std::optional<EditorActivity> EditorModel::State::result(std::optional<Instant> end,
                                                         std::optional<std::string_view> root,
                                                         Kept* keep) const {
  if (!active) return std::nullopt;
  const std::optional<OpenSpan> open = open_span(end);

  // The files with their times; the open span's file may be new.
  std::vector<std::pair<const std::string*, FileTime>> files;
  files.reserve(file_time.size() + 1);
  bool open_counted = !open;
  for (const auto& [path, time] : file_time) {
    if (!open_counted && *open->path <= path) {
      if (*open->path < path) files.emplace_back(open->path, FileTime{});
      open_counted = true;
    }
    files.emplace_back(&path, time);
  }
  if (!open_counted) files.emplace_back(open->path, FileTime{});
  if (open) {
    for (auto& [path, time] : files) {
      if (path != open->path && *path != *open->path) continue;
      time.ms += open->ms;
      if (open->diff) time.diff_ms += open->ms;
      break;
    }
  }

  EditorActivity out;
  Resolver resolve(*this, root, open);
  // A kept record grows from here: room as its next doubling would give, so that the first
  // review added after a whole build (the first call, a new root, the first status after a
  // restart) does not move every review.
  if (keep) out.agent_edits.reserve(2 * reviews.size());
  out.agent_edits.resize(reviews.size());
  for (std::size_t i = 0; i < reviews.size(); ++i) {
    fill_record(out.agent_edits[i], reviews[i], open, resolve, keep != nullptr);
  }
  if (keep) {
    ReviewTimeFrame& frame = out.frame;
    frame.group_of.reserve(2 * reviews.size());
    for (const Review& r : reviews) frame.group_of.push_back(static_cast<std::uint32_t>(r.group));
    frame.groups.resize(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) take_totals(frame, static_cast<int>(g));
    if (open) {
      for (int g : open->groups) frame.groups[static_cast<std::size_t>(g)].in_open = true;
      frame.open = open->times();
    }
  }

  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
  for (const auto& [path, time] : files) {
    if (names_changed_or_reviewed(*path)) continue;
    out.viewed_unedited.push_back(*path);
    if (keep) {
      keep->viewed_ms.push_back(time.ms);
      keep->viewed_at.emplace(*path, time.ms);
    }
  }
  const std::size_t count = std::min(files.size(), kMaxFiles);
  out.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.files.push_back(
        EditorFileTime{*files[i].first, files[i].second.ms, files[i].second.diff_ms});
  }
  out.focus_ms = focus_ms;
  out.diff_ms = diff_ms;
  out.focus = spans;
  out.focus_truncated = focus_truncated;
  bool appended = false;
  std::optional<Instant> extended_from;
  if (open) add_open_span(out, *open, appended, extended_from);

  if (keep) {
    keep->valid = true;
    if (root) keep->root = std::string(*root);
    keep->reviews_done = reviews.size();
    keep->review_dirty.assign(reviews.size(), 0);
    keep->group_marks.assign(groups.size(), 0);
    if (open) keep->open_groups = open->groups;
    if (resolve.open_known) {
      keep->open_known = *resolve.open_known->text;
      for_groups_resolving_to(*keep->open_known,
                              [&](int g) { keep->open_known_groups.push_back(g); });
    }
    keep->spans_done = spans.size();
    keep->open_appended = appended;
    keep->extended_from = extended_from;
    if (open) keep->open_file = *open->path;
  }
  return out;
}

// Brings `out`, as the last refresh left it, up to what `result` would give now, touching
// only what changed since: the reviews that changed, the frame's group totals that moved and
// its open span, the new spans, the top files and the files whose time or standing changed.
void EditorModel::State::refresh(std::optional<EditorActivity>& out, std::optional<Instant> end,
                                 std::optional<std::string_view> root) {
  const std::optional<std::string> root_text =
      root ? std::optional<std::string>(std::string(*root)) : std::nullopt;
  if (!active || !out || !kept.valid || kept.root != root_text) {
    kept = Kept{};
    out = result(end, root, active ? &kept : nullptr);
    return;
  }
  EditorActivity& a = *out;
  const std::optional<OpenSpan> open = open_span(end);
  Resolver resolve(*this, root, open);

  // ---- reviews
  auto paths_again = [&](int g) {
    for (int index : groups[static_cast<std::size_t>(g)].reviews) {
      const auto i = static_cast<std::size_t>(index);
      if (i < kept.reviews_done) a.agent_edits[i].path = resolve(reviews[i].path);
    }
  };
  std::optional<std::string> open_known;
  if (resolve.open_known) open_known = *resolve.open_known->text;
  if (open_known != kept.open_known) {
    for (int g : kept.open_known_groups) paths_again(g);
    kept.open_known_groups.clear();
    if (open_known) {
      for_groups_resolving_to(*open_known, [&](int g) {
        kept.open_known_groups.push_back(g);
        paths_again(g);
      });
    }
    kept.open_known = std::move(open_known);
  }
  for (int g : kept.path_groups) paths_again(g);
  for (int index : kept.dirty_reviews) {
    const auto i = static_cast<std::size_t>(index);
    fill_record(a.agent_edits[i], reviews[i], open, resolve, true);
    kept.review_dirty[i] = 0;
  }
  // Time moving on is the frame's: the totals of the groups whose focus time moved (a group
  // starts with none, and any it gains marks it), and the open span with the groups it counts
  // in.
  ReviewTimeFrame& frame = a.frame;
  frame.groups.resize(groups.size());
  for (int g : kept.time_groups) take_totals(frame, g);
  for (int g : kept.open_groups) frame.groups[static_cast<std::size_t>(g)].in_open = false;
  frame.open.reset();
  kept.open_groups.clear();
  if (open) {
    for (int g : open->groups) frame.groups[static_cast<std::size_t>(g)].in_open = true;
    frame.open = open->times();
    kept.open_groups = open->groups;
  }
  a.agent_edits.resize(reviews.size());
  for (std::size_t i = kept.reviews_done; i < reviews.size(); ++i) {
    fill_record(a.agent_edits[i], reviews[i], open, resolve, true);
    frame.group_of.push_back(static_cast<std::uint32_t>(reviews[i].group));
  }
  kept.reviews_done = reviews.size();
  kept.review_dirty.resize(reviews.size(), 0);
  kept.dirty_reviews.clear();
  for (int g : kept.time_groups) kept.group_marks[static_cast<std::size_t>(g)] = 0;
  for (int g : kept.path_groups) kept.group_marks[static_cast<std::size_t>(g)] = 0;
  kept.time_groups.clear();
  kept.path_groups.clear();

  // ---- focus spans: take the open span out again, copy what closed since, put it back
  if (kept.open_appended) {
    a.focus.pop_back();
  } else if (kept.extended_from) {
    a.focus.back().end = *kept.extended_from;
  }
  if (kept.spans_done > 0) a.focus[kept.spans_done - 1] = spans[kept.spans_done - 1];
  a.focus.insert(a.focus.end(), spans.begin() + static_cast<std::ptrdiff_t>(kept.spans_done),
                 spans.end());
  kept.spans_done = spans.size();
  a.focus_ms = focus_ms;
  a.diff_ms = diff_ms;
  a.focus_truncated = focus_truncated;
  kept.open_appended = false;
  kept.extended_from.reset();
  if (open) add_open_span(a, *open, kept.open_appended, kept.extended_from);

  // ---- files: the top of the ranking, with the open span's file where its time puts it
  const FileTime* open_stored = nullptr;
  FileKey open_key{0, {}};
  if (open) {
    auto it = file_time.find(*open->path);
    if (it != file_time.end()) open_stored = &it->second;
    open_key = FileKey{(open_stored ? open_stored->ms : 0) + open->ms, *open->path};
  }
  a.files.clear();
  bool open_placed = !open;
  auto place_open = [&] {
    FileTime t = open_stored ? *open_stored : FileTime{};
    t.ms += open->ms;
    if (open->diff) t.diff_ms += open->ms;
    a.files.push_back(EditorFileTime{*open->path, t.ms, t.diff_ms});
    open_placed = true;
  };
  for (auto it = ranked.begin(); it != ranked.end() && a.files.size() < kMaxFiles; ++it) {
    if (open && *it->second == *open->path) continue;
    if (!open_placed && open_key < it->first) {
      place_open();
      if (a.files.size() >= kMaxFiles) break;
    }
    const FileTime& t = file_time.find(*it->second)->second;
    a.files.push_back(EditorFileTime{*it->second, t.ms, t.diff_ms});
  }
  if (!open_placed && a.files.size() < kMaxFiles) place_open();

  // ---- viewed_unedited: the files whose time or standing changed move to their place
  std::vector<std::string> touched;
  touched.reserve(kept.dirty_files.size() + 2);
  for (const std::string* p : kept.dirty_files) touched.push_back(*p);
  if (kept.open_file) touched.push_back(*kept.open_file);
  if (open) touched.push_back(*open->path);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  auto position = [&](const FileKey& key) {
    std::size_t lo = 0, hi = a.viewed_unedited.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (FileKey{kept.viewed_ms[mid], a.viewed_unedited[mid]} < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  for (const std::string& path : touched) {
    if (auto it = kept.viewed_at.find(path); it != kept.viewed_at.end()) {
      const std::size_t at = position(FileKey{it->second, path});
      a.viewed_unedited.erase(a.viewed_unedited.begin() + static_cast<std::ptrdiff_t>(at));
      kept.viewed_ms.erase(kept.viewed_ms.begin() + static_cast<std::ptrdiff_t>(at));
      kept.viewed_at.erase(it);
    }
    auto stored = file_time.find(path);
    const bool is_open = open && *open->path == path;
    if (stored == file_time.end() && !is_open) continue;
    if (names_changed_or_reviewed(path)) continue;
    const std::uint64_t ms =
        (stored != file_time.end() ? stored->second.ms : 0) + (is_open ? open->ms : 0);
    const std::size_t at = position(FileKey{ms, path});
    a.viewed_unedited.insert(a.viewed_unedited.begin() + static_cast<std::ptrdiff_t>(at), path);
    kept.viewed_ms.insert(kept.viewed_ms.begin() + static_cast<std::ptrdiff_t>(at), ms);
    kept.viewed_at.emplace(path, ms);
  }
  kept.dirty_files.clear();
  kept.dirty_file_set.clear();
  kept.open_file.reset();
  if (open) kept.open_file = *open->path;
}

}  // namespace vq::derive
