// The editor activity model's state, shared by its parts: the records of reviews and of the
// groups of reviews that name one path, the indexes over them, and the model itself, whose walk
// over the events, seen lists and record frames are each defined in a file of their own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "derive/editor.hpp"
#include "derive/editor/seen_lists.hpp"
#include "derive/editor/unseen_index.hpp"
#include "derive/path_trie.hpp"

namespace vq::derive {

namespace editor {

using time::Instant;

inline constexpr auto kIdle = std::chrono::seconds(300);  // span idle cut, edit window, build cap
inline constexpr auto kAfterResult = std::chrono::seconds(5);  // attribution window after a result
inline constexpr auto kBeforeEdit = std::chrono::seconds(2);   // attribution window before an edit
inline constexpr std::size_t kMaxSpans = 2000;
inline constexpr std::size_t kMaxFiles = 200;
inline constexpr std::size_t kMaxPending = 64;
inline constexpr std::size_t kMaxCallIds = 64;
inline constexpr std::size_t kMaxSaves = 256;
inline constexpr std::size_t kResultReviews = 32;

enum class Window { Focused, Blurred, Unchanged };

struct Review {
  std::string path;  // as the agent's input gave it
  std::string source;
  std::string tool;
  std::vector<std::string> call_ids;
  std::vector<LineRange> lines;
  std::vector<LineRange> seen;  // while Tracking
  Instant first_at;
  Instant at;
  std::optional<Instant> result_at;
  std::uint32_t edits = 1;
  std::optional<Instant> opened_at;

  // Focus time is kept per group as a running total; a review's own is the total's growth
  // since the review began, plus corrections for the spans that began before its first edit.
  // Unsigned arithmetic wraps, and the sum comes out right.
  std::uint64_t base_ms = 0;
  std::uint64_t base_diff_ms = 0;
  std::uint64_t fix_ms = 0;
  std::uint64_t fix_diff_ms = 0;

  int group = -1;
  std::size_t group_pos = 0;  // its place in the group's reviews
  std::size_t log_start = 0;  // the group log's length when the review began
  Seen seen_mode = Seen::Unmet;
  bool odd_lines = false;    // an inverted range reached `lines`
  std::uint64_t cap = 0;     // while Tracking: its seen list's cap, in the group's `tracking`
  std::size_t cap_slot = 0;  // its place in that bucket
  int seen_hits = 0;         // while Tracking: ranges of `seen` that meet some range of `lines`
};

// The reviews whose paths are one text once leading "./" are removed: every path relation of
// the model holds for all of them alike.
struct Group {
  std::string path;
  std::vector<int> reviews;  // creation order
  // Reviews not yet opened, by index and by first edit.
  std::set<int> unopened;
  std::set<std::pair<Instant, int>> unopened_by_first;
  // Every review by first edit, to find those a span began before.
  std::set<std::pair<Instant, int>> by_first;
  std::uint64_t focus_ms = 0;
  std::uint64_t diff_ms = 0;
  // For each review in creation order, the latest `at` of it and every review before it: the
  // search for a review a change fits stops where nothing older can fit.
  std::vector<Instant> latest_edit;
  // Shown-range events whose path matches, in order (indexes into State::visible).
  std::vector<int> log;
  // While false, the logged ranges are all proper and at most 255 of them can be pairwise
  // apart, so no union of them can reach 256 ranges and no seen list is ever cut. Set for good
  // once that no longer holds.
  bool can_cut = false;
  RangesByLast distinct{&by_last};  // the logged ranges, while !can_cut
  std::size_t separate_bound = 0;   // at least most_separate(distinct)
  bool odd_log = false;             // some logged range was inverted
  // The lines of the Unmet reviews.
  UnseenIndex unseen;
  // The tracking reviews by the cap of their seen list (see seen_cap), so that a shown range
  // reaches only the lists it can change; by bucket of cap (kCapBucketBits), so that a cap that
  // moves (every cut moves it) moves its review only when it leaves its bucket.
  std::map<std::uint64_t, std::vector<int>> tracking;
  // Live saves whose path matches: (serial, time), oldest first.
  std::deque<std::pair<std::uint64_t, Instant>> saves;
};

struct Shown {
  Instant ts;
  std::vector<LineRange> ranges;
};

struct PendingChange {
  std::string path;
  Instant ts;
  std::vector<LineRange> ranges;
};

struct SaveMark {
  std::string path;
  Instant ts;
  std::uint64_t serial = 0;
};

struct FileTime {
  std::uint64_t ms = 0;
  std::uint64_t diff_ms = 0;
};

// The place of a known path among those a review's path may take: the focused files in path
// order, then the changed paths in first-seen order; the shortest wins, the first of equals.
struct KnownRank {
  std::size_t length = std::numeric_limits<std::size_t>::max();
  int list = 2;                       // 0: a focused file, 1: a changed path, 2: none
  const std::string* text = nullptr;  // the focused file's path
  std::size_t pos = 0;                // the changed path's place in changed_paths

  bool operator<(const KnownRank& o) const {
    if (length != o.length) return length < o.length;
    if (list != o.list) return list < o.list;
    if (list == 0) return *text < *o.text;
    return pos < o.pos;
  }
  void lower(const KnownRank& o) {
    if (o < *this) *this = o;
  }
};

}  // namespace editor

using editor::FileTime;
using editor::Group;
using editor::KnownRank;
using editor::PendingChange;
using editor::Review;
using editor::SaveMark;
using editor::Seen;
using editor::Shown;
using editor::Window;
using schema::Event;
using time::Instant;

struct EditorModel::State {
  // Paths changed on disk, saved or changed in the editor, first-seen order, each once.
  std::vector<std::string> changed_paths;
  std::unordered_set<std::string> changed_set;
  paths::PathTrie changed_trie;
  std::vector<char> changed_at_node;

  std::vector<Review> reviews;
  std::deque<PendingChange> pending_changes;
  std::deque<SaveMark> saves;
  std::uint64_t next_save_serial = 0;
  std::vector<EditorFocusSpan> spans;
  std::optional<std::string> focus_path;
  bool focus_diff = false;
  std::map<std::string, FileTime> file_time;
  std::uint64_t focus_ms = 0;
  std::uint64_t diff_ms = 0;
  std::optional<Instant> span_start;
  std::optional<Instant> last_activity;
  bool active = false;
  bool window_blurred = false;
  bool focus_truncated = false;

  std::vector<Group> groups;
  paths::PathTrie group_trie;
  std::vector<int> group_at_node;
  std::vector<Shown> visible;

  // The groups that match the focus path, worked out when first needed after it changed.
  std::vector<int> focus_groups;
  bool focus_groups_known = false;

  // The groups matching a path, as of a number of groups (groups are never removed, so an
  // entry stays right until a group is added).
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct Matches {
    std::size_t groups_known = static_cast<std::size_t>(-1);
    std::vector<int> groups;
  };
  std::unordered_map<std::string, Matches, StringHash, std::equal_to<>> matches;
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> group_by_path;

  std::vector<LineRange> scratch_ranges;
  std::vector<int> reached_scratch;

  // The groups by their path with slashes for backslashes, as review paths are resolved, and
  // the focused files by path: what a new known, changed or reviewed path can change in the
  // kept record.
  paths::PathTrie resolve_trie;
  std::vector<std::vector<int>> groups_at_resolve_node{{}};
  paths::PathTrie file_trie;
  // Several focused files may end at one node ("src/a.rs" beside "./src/a.rs").
  std::vector<std::vector<const std::string*>> file_at_node{{}};

  // The known paths (file_time's keys and changed_paths) in an index kept as they come: per
  // node the best of the paths ending there and of those at or below it.
  paths::PathTrie known;
  std::vector<KnownRank> known_at_node{KnownRank{}};
  std::vector<KnownRank> known_at_or_below{KnownRank{}};

  void add_known(std::string_view path, const KnownRank& rank);

  // ---- indexes

  const std::vector<int>& groups_matching(std::string_view path);
  void find_groups(std::string_view key, std::vector<int>& out) const;
  const std::vector<int>& current_focus_groups();
  int group_for(std::string_view path);
  void prune_saves(Group& group) const;

  // ---- the model's steps

  void remember_path(const std::string& path);
  void note_activity(Instant ts);
  void set_focus(Instant ts, std::optional<std::string> path, bool diff, Window window);
  void close_span(Instant start, Instant end);
  bool change_fits_review(const Review& r, Instant t);

  // ---- what a review saw

  // Whether a range meets (as lines_seen overlaps) some range of a review's lines.
  static bool meets_lines(const Review& r, const LineRange& b) {
    if (r.odd_lines) {
      for (const auto& a : r.lines) {
        if (a.first <= b.last && b.first <= a.last) return true;
      }
      return false;
    }
    // Merged proper lines are sorted by either end, so the first that ends at or past b's first
    // line begins before any other that does.
    auto it = std::lower_bound(r.lines.begin(), r.lines.end(), b.first,
                               [](const LineRange& a, std::uint32_t v) { return a.last < v; });
    return it != r.lines.end() && it->first <= b.last;
  }

  static void count_hits(Review& r);
  void replay_seen(Review& r, std::size_t upto, std::vector<LineRange>& scratch) const;
  void start_tracking(int index, std::size_t upto);

  // ---- the tracking reviews of a group, by cap

  void track(int index);
  void untrack(int index);
  void move_cap(int index, std::uint64_t cap);
  void tracked_from(const Group& group, std::uint64_t from, std::vector<int>& out) const;
  void maybe_freeze(int index);
  void met(int index, std::size_t upto);
  static bool meets(std::span<const LineRange> a, std::span<const LineRange> b);
  void add_lines(int index, std::span<const LineRange> ranges);

  // ---- event steps

  void agent_edit(const Event& event, const schema::events::AiToolCall& call,
                  std::span<const std::string> edited);
  int new_review(const std::string& path, const std::string& source, const std::string& tool,
                 Instant ts, bool opened);
  void tool_result(const schema::events::AiToolResult& result, Instant ts);
  bool still_uncut(Group& group, std::span<const LineRange> ranges);
  void shown(const schema::events::EditorVisible& event, Instant ts);
  void saved(const std::string& path, Instant ts);
  void file_change(const schema::events::EditorFileChange& event, Instant t);
  void observe(const Event& event, std::span<const std::string> edited);

  // ---- the record

  // The focus span still open, as the record closes it: its time counts for the file, the
  // totals, the groups matching the path and their reviews, as `close_span` would count it.
  struct OpenSpan {
    const std::string* path = nullptr;
    bool diff = false;
    Instant start;
    Instant end;
    std::uint64_t ms = 0;
    std::vector<int> groups;     // the groups matching the focused path
    std::vector<char> in_group;  // the same, by group

    ReviewTimeFrame::Open times() const { return {start, end, ms, diff}; }
  };

  std::optional<OpenSpan> open_span(std::optional<Instant> end) const;

  // A file's place in `files` and `viewed_unedited`: most time first, then by path.
  struct FileKey {
    std::uint64_t ms;
    std::string_view path;
    bool operator<(const FileKey& o) const { return ms != o.ms ? ms > o.ms : path < o.path; }
  };

  // The path a review's record shows: the shortest known path naming it, else relative to
  // the root, else as given without leading "./". The open span's file is known too while the
  // record counts it in for the first time. Paths are resolved once per text.
  struct Resolver {
    const State& s;
    std::optional<std::string> root_prefix;
    std::optional<KnownRank> open_known;
    std::unordered_map<std::string_view, std::string> cache;

    Resolver(const State& state, std::optional<std::string_view> root,
             const std::optional<OpenSpan>& open)
        : s(state) {
      if (open && !s.file_time.contains(*open->path)) {
        open_known = KnownRank{open->path->size(), 0, open->path, 0};
      }
      if (root) {
        std::string r(*root);
        std::replace(r.begin(), r.end(), '\\', '/');
        while (!r.empty() && r.back() == '/') r.pop_back();
        root_prefix = r + "/";
      }
    }

    const std::string& operator()(const std::string& path) {
      auto [it, fresh] = cache.try_emplace(path);
      if (!fresh) return it->second;
      std::string n = path;
      std::replace(n.begin(), n.end(), '\\', '/');
      KnownRank best;
      int end = s.known.walk(paths::strip_dot_slash(n),
                             [&](int node) { best.lower(s.known_at_node[node]); });
      if (end != paths::PathTrie::kNone) best.lower(s.known_at_or_below[end]);
      if (open_known && editor::paths_match(*open_known->text, n)) best.lower(*open_known);
      if (best.list == 0) {
        it->second = *best.text;
      } else if (best.list == 1) {
        it->second = s.changed_paths[best.pos];
      } else if (root_prefix && n.starts_with(*root_prefix)) {
        it->second = n.substr(root_prefix->size());
      } else {
        it->second = std::string(paths::strip_dot_slash(n));
      }
      return it->second;
    }
  };

  void fill_times(AgentEditReview& record, const Review& r, const std::optional<OpenSpan>& open,
                  bool framed) const;
  void take_totals(ReviewTimeFrame& frame, int g) const;
  void fill_record(AgentEditReview& record, const Review& r, const std::optional<OpenSpan>& open,
                   Resolver& resolve, bool framed) const;
  bool names_changed_or_reviewed(std::string_view path) const;
  static void add_open_span(EditorActivity& out, const OpenSpan& open, bool& appended,
                            std::optional<Instant>& extended_from);

  // What the kept record holds, and what changed in the model since it was brought up to
  // date. Changes are only noted while it is valid.
  struct Kept {
    bool valid = false;
    std::optional<std::string> root;
    std::size_t reviews_done = 0;  // reviews with a record
    std::vector<int> dirty_reviews;
    std::vector<char> review_dirty;
    std::vector<int> time_groups;  // groups whose totals moved, for the frame
    std::vector<int> path_groups;  // groups whose reviews' paths may resolve otherwise
    std::vector<char> group_marks;
    std::vector<int> open_groups;           // groups the frame counts the open span in
    std::optional<std::string> open_known;  // the file the resolver counted as known
    std::vector<int> open_known_groups;
    std::size_t spans_done = 0;  // spans copied into `focus` (the last may have grown since)
    bool open_appended = false;  // `focus` ends with the open span
    std::optional<Instant> extended_from;  // or its last span's own end, the open span joined
    std::optional<std::string> open_file;  // the file the open span counted
    // viewed_unedited as listed: each entry's time, and each listed path's time.
    std::vector<std::uint64_t> viewed_ms;
    std::unordered_map<std::string, std::uint64_t> viewed_at;
    std::vector<const std::string*> dirty_files;  // keys of file_time
    std::unordered_set<const std::string*> dirty_file_set;
  };
  Kept kept;

  // The files in rank order (closed spans only), for the top of `files`.
  std::set<std::pair<FileKey, const std::string*>> ranked;

  static constexpr char kTimeMark = 1;
  static constexpr char kPathMark = 2;

  void mark_review(int index) {
    const auto i = static_cast<std::size_t>(index);
    if (!kept.valid || i >= kept.reviews_done || kept.review_dirty[i]) return;
    kept.review_dirty[i] = 1;
    kept.dirty_reviews.push_back(index);
  }
  void mark_group(int g, char mark) {
    if (!kept.valid) return;
    const auto i = static_cast<std::size_t>(g);
    if (kept.group_marks.size() <= i) kept.group_marks.resize(groups.size(), 0);
    if (kept.group_marks[i] & mark) return;
    kept.group_marks[i] |= mark;
    (mark == kTimeMark ? kept.time_groups : kept.path_groups).push_back(g);
  }
  void mark_file(const std::string* path) {
    if (kept.valid && kept.dirty_file_set.insert(path).second) kept.dirty_files.push_back(path);
  }
  // The groups whose reviews' paths a known path `path` may name.
  template <class F>
  void for_groups_resolving_to(std::string_view path, F&& f) const {
    const std::string_view key = paths::strip_dot_slash(path);
    auto at = [&](int node) {
      for (int g : groups_at_resolve_node[static_cast<std::size_t>(node)]) f(g);
    };
    int end = resolve_trie.walk(key, at);
    if (end != paths::PathTrie::kNone) resolve_trie.for_each_below(end, at);
  }
  // The focused files a changed or reviewed path names.
  template <class F>
  void for_files_named_by(std::string_view path, F&& f) const {
    const std::string_view key = paths::strip_dot_slash(path);
    auto at = [&](int node) {
      for (const std::string* file : file_at_node[static_cast<std::size_t>(node)]) f(file);
    };
    int end = file_trie.walk(key, at);
    if (end != paths::PathTrie::kNone) file_trie.for_each_below(end, at);
  }

  std::optional<EditorActivity> result(std::optional<Instant> end,
                                       std::optional<std::string_view> root,
                                       Kept* keep = nullptr) const;
  void refresh(std::optional<EditorActivity>& out, std::optional<Instant> end,
               std::optional<std::string_view> root);
};

}  // namespace vq::derive
