#include "derive/editor.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "derive/edited_paths.hpp"
#include "derive/path_trie.hpp"

namespace vq::derive {

using schema::Event;
using time::Instant;

namespace {

constexpr auto kIdle = std::chrono::seconds(300);       // span idle cut, edit window, build cap
constexpr auto kAfterResult = std::chrono::seconds(5);  // attribution window after a result
constexpr auto kBeforeEdit = std::chrono::seconds(2);   // attribution window before an edit
constexpr std::size_t kMaxSpans = 2000;
constexpr std::size_t kMaxFiles = 200;
constexpr std::size_t kMaxPending = 64;
constexpr std::size_t kMaxCallIds = 64;
constexpr std::size_t kMaxSaves = 256;
constexpr std::size_t kMaxRanges = 256;
constexpr std::size_t kResultReviews = 32;

// Below this first line a range can never be pushed out of a list of at most 256 merged proper
// ranges: the ranges before it each take a line and a gap, so at most 255 fit.
constexpr std::uint32_t kNeverCutBelow = 2 * kMaxRanges - 1;

bool is_proper(std::span<const LineRange> ranges) {
  for (const auto& r : ranges) {
    if (r.first > r.last) return false;
  }
  return true;
}

bool range_less(const LineRange& a, const LineRange& b) {
  return a.first != b.first ? a.first < b.first : a.last < b.last;
}

// The merging walk over ranges sorted by first then last line: a range joins the one before it
// when it starts no later than the line after that one's end; the first 256 results are kept.
void join_sorted(const std::vector<LineRange>& sorted, std::vector<LineRange>& out) {
  out.clear();
  for (const auto& r : sorted) {
    if (!out.empty()) {
      LineRange& prev = out.back();
      const std::uint32_t reach =
          prev.last == std::numeric_limits<std::uint32_t>::max() ? prev.last : prev.last + 1;
      if (r.first <= reach) {
        prev.last = std::max(prev.last, r.last);
        continue;
      }
    }
    out.push_back(r);
  }
  if (out.size() > kMaxRanges) out.resize(kMaxRanges);
}

// merge_ranges of one range into a list that earlier merges made (sorted and joined). The walk
// over the list with one range put in changes only the stretch around it: the range joins the
// one before it or stands alone, and takes in the ones after it that it reaches; then the list
// is cut. `changed(range, -1)` sees each range of the list before it is replaced, taken in or
// cut, and `changed(range, +1)` the joined or new one once it is in.
template <class Changed>
void merge_one(std::vector<LineRange>& list, const LineRange& r, Changed&& changed) {
  auto reach = [](std::uint32_t last) {
    return last == std::numeric_limits<std::uint32_t>::max() ? last : last + 1;
  };
  std::size_t at = static_cast<std::size_t>(
      std::upper_bound(list.begin(), list.end(), r, range_less) - list.begin());
  if (at > 0 && r.first <= reach(list[at - 1].last)) {
    --at;
    changed(list[at], -1);
    list[at].last = std::max(list[at].last, r.last);
  } else {
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), r);
  }
  std::size_t next = at + 1;
  while (next < list.size() && list[next].first <= reach(list[at].last)) {
    changed(list[next], -1);
    list[at].last = std::max(list[at].last, list[next].last);
    ++next;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(at + 1),
             list.begin() + static_cast<std::ptrdiff_t>(next));
  changed(list[at], +1);
  for (std::size_t k = kMaxRanges; k < list.size(); ++k) changed(list[k], -1);
  if (list.size() > kMaxRanges) list.resize(kMaxRanges);
}

// merge_ranges for a list that earlier merges made: it is sorted and joined already, so the
// new ranges are sorted alone and merged in, through `scratch`.
void merge_into(std::vector<LineRange>& list, std::span<const LineRange> more,
                std::vector<LineRange>& scratch) {
  if (more.empty()) return;
  if (more.size() == 1) {
    merge_one(list, more[0], [](const LineRange&, int) {});
    return;
  }
  std::vector<LineRange> sorted_more(more.begin(), more.end());
  std::sort(sorted_more.begin(), sorted_more.end(), range_less);
  scratch.clear();
  scratch.reserve(list.size() + sorted_more.size());
  std::merge(list.begin(), list.end(), sorted_more.begin(), sorted_more.end(),
             std::back_inserter(scratch), range_less);
  join_sorted(scratch, list);
}

// Whether some range of `a` overlaps (ends included) some range of `b`, both sorted by first
// line, looking only at ranges whose first line is at most `first_limit`.
bool overlap_exists(const std::vector<LineRange>& a, const std::vector<LineRange>& b,
                    std::uint32_t first_limit = std::numeric_limits<std::uint32_t>::max()) {
  if (a.empty() || b.empty()) return false;
  // The largest last line over each prefix of b; with a binary search per range of a this
  // stays n log n for lists of any shape.
  std::vector<std::uint32_t> max_last(b.size());
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    m = std::max(m, b[i].last);
    max_last[i] = m;
  }
  for (const auto& x : a) {
    if (x.first > first_limit) break;
    // b ranges with first <= x.last (and <= first_limit) can overlap x; one of them does when
    // the largest last line among them reaches x.first.
    const std::uint32_t bound = std::min(x.last, first_limit);
    auto it = std::upper_bound(b.begin(), b.end(), bound,
                               [](std::uint32_t v, const LineRange& r) { return v < r.first; });
    if (it == b.begin()) continue;
    if (max_last[static_cast<std::size_t>(it - b.begin()) - 1] >= x.first) return true;
  }
  return false;
}

enum class Window { Focused, Blurred, Unchanged };

// How a review knows whether its changed lines were on screen after its first edit (only
// `lines_seen` is ever reported). A review's seen list only ever holds lines of ranges shown
// since it began, so while none of those ranges met its lines the answer is false and no list
// is needed (Unmet: its lines wait in the group's UnseenIndex). Once one met them: in a group
// whose shown ranges can never fill a 256-range list (see Group::can_cut) no list is ever cut,
// so the answer is true for good (Met). Otherwise the review keeps its list, replayed from the
// group's log once (Tracking), and gives it up once an overlap below kNeverCutBelow makes the
// answer true for good (Frozen). Reviews whose own lines are inverted or may have been cut
// track their list in either kind of group.
enum class Seen : std::uint8_t { Unmet, Met, Tracking, Frozen };

// The line ranges of the unmet reviews of a group, so that a shown range finds exactly the
// reviews whose lines it meets. Ranges are found by their first line, or, for those that
// contain the shown range's first line past their own first, through the aligned power-of-two
// blocks that cover them. A review found is taken out of waiting by its owner; its other
// entries are dropped when next met.
class UnseenIndex {
 public:
  bool empty() const { return by_first_.empty() && blocks_.empty(); }

  void add(const LineRange& r, int review) {
    by_first_.emplace(r.first, Entry{r.first, r.last, review});
    if (r.last == r.first) return;
    // Cover first + 1 .. last with aligned blocks, largest first.
    std::uint64_t lo = std::uint64_t{r.first} + 1;
    const std::uint64_t hi = r.last;
    while (lo <= hi) {
      int k = 0;
      while (k < 32 && (lo & ((std::uint64_t{2} << k) - 1)) == 0 &&
             lo + (std::uint64_t{2} << k) - 1 <= hi) {
        ++k;
      }
      blocks_[key(k, lo >> k)].push_back(Entry{r.first, r.last, review});
      lo += std::uint64_t{1} << k;
    }
  }

  // Calls `met(review)` for every entry whose range meets `shown` (editor::merge_ranges' notion
  // of overlap, inverted ranges included); `met` says whether the review stops waiting, and
  // entries of reviews that stopped waiting are dropped.
  template <class Met, class Waiting>
  void find(const LineRange& shown, Met&& met, Waiting&& waiting) {
    auto visit = [&](const Entry& e) {
      if (!waiting(e.review)) return true;  // drop
      if (!(e.first <= shown.last && shown.first <= e.last)) return false;
      return met(e.review);
    };
    // Ranges that hold the shown range's first line past their own first line.
    for (int k = 0; k <= 32 && !blocks_.empty(); ++k) {
      auto it = blocks_.find(key(k, std::uint64_t{shown.first} >> k));
      if (it == blocks_.end()) continue;
      auto& list = it->second;
      std::size_t keep = 0;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!visit(list[i])) list[keep++] = list[i];
      }
      list.resize(keep);
      if (list.empty()) blocks_.erase(it);
    }
    // Ranges that begin within the shown range (an inverted one meets only ranges holding both
    // its ends, which the blocks found).
    if (shown.first > shown.last) return;
    for (auto it = by_first_.lower_bound(shown.first);
         it != by_first_.end() && it->first <= shown.last;) {
      it = visit(it->second) ? by_first_.erase(it) : std::next(it);
    }
  }

 private:
  struct Entry {
    std::uint32_t first;
    std::uint32_t last;
    int review;
  };
  static std::uint64_t key(int k, std::uint64_t block) { return (std::uint64_t(k) << 33) | block; }
  std::multimap<std::uint32_t, Entry> by_first_;
  std::unordered_map<std::uint64_t, std::vector<Entry>> blocks_;
};

bool by_last(const LineRange& a, const LineRange& b) {
  return a.last != b.last ? a.last < b.last : a.first < b.first;
}
using RangesByLast = std::set<LineRange, decltype(&by_last)>;

// A full seen list (256 ranges) stays as it is when every new range begins more than one line
// past both ends of its last range: the new ranges sort after it, join nothing of it and are cut
// away. The cap is that bound; a list with room left has none (kUncapped).
constexpr std::uint64_t kUncapped = std::uint64_t{1} << 40;
constexpr int kCapBucketBits = 6;  // tracking reviews are kept in buckets of 64 lines of cap
std::uint64_t seen_cap(const std::vector<LineRange>& seen) {
  if (seen.size() < kMaxRanges) return kUncapped;
  return std::max(seen.back().first, seen.back().last);
}

// The most ranges of `ranges` (proper, sorted by last line) that pairwise neither overlap nor
// touch: the most separate stretches any union of them can have.
std::size_t most_separate(const RangesByLast& ranges) {
  std::size_t n = 0;
  std::int64_t end = -2;
  for (const auto& r : ranges) {
    if (static_cast<std::int64_t>(r.first) > end + 1) {
      ++n;
      end = r.last;
    }
  }
  return n;
}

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

}  // namespace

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

  void add_known(std::string_view path, const KnownRank& rank) {
    int node = known.insert(paths::strip_dot_slash(path), [&](int n) {
      known_at_node.resize(known.size());
      known_at_or_below.resize(known.size());
      known_at_or_below[n].lower(rank);
    });
    known_at_node[node].lower(rank);
    if (kept.valid) for_groups_resolving_to(path, [&](int g) { mark_group(g, kPathMark); });
  }

  // ---- indexes

  const std::vector<int>& groups_matching(std::string_view path) {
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

  void find_groups(std::string_view key, std::vector<int>& out) const {
    int end = group_trie.walk(key, [&](int node) {
      if (group_at_node[node] >= 0) out.push_back(group_at_node[node]);
    });
    if (end != paths::PathTrie::kNone) {
      group_trie.for_each_below(end, [&](int node) {
        if (group_at_node[node] >= 0) out.push_back(group_at_node[node]);
      });
    }
  }

  const std::vector<int>& current_focus_groups() {
    if (!focus_groups_known) {
      focus_groups.clear();
      if (focus_path) focus_groups = groups_matching(*focus_path);
      focus_groups_known = true;
    }
    return focus_groups;
  }

  int group_for(std::string_view path) {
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
      if (editor::paths_match(save.path, group.path))
        group.saves.emplace_back(save.serial, save.ts);
    }
    if (focus_groups_known && focus_path && editor::paths_match(*focus_path, group.path)) {
      focus_groups.push_back(g);
    }
    return g;
  }

  void prune_saves(Group& group) const {
    const std::uint64_t oldest = saves.empty() ? next_save_serial : saves.front().serial;
    while (!group.saves.empty() && group.saves.front().first < oldest) group.saves.pop_front();
  }

  // ---- the model's steps

  void remember_path(const std::string& path) {
    if (!changed_set.insert(path).second) return;
    changed_paths.push_back(path);
    add_known(path, KnownRank{path.size(), 1, nullptr, changed_paths.size() - 1});
    int node = changed_trie.insert(paths::strip_dot_slash(path));
    changed_at_node.resize(changed_trie.size(), 0);
    changed_at_node[node] = 1;
    if (kept.valid) for_files_named_by(path, [&](const std::string* f) { mark_file(f); });
  }

  void note_activity(Instant ts) {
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

  void set_focus(Instant ts, std::optional<std::string> path, bool diff, Window window) {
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

  void close_span(Instant start, Instant end) {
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
            r.first_at < end ? static_cast<std::uint64_t>(time::millis_between(r.first_at, end))
                             : 0;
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

  bool change_fits_review(const Review& r, Instant t) {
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

  static void count_hits(Review& r) {
    r.seen_hits = 0;
    for (const auto& b : r.seen) r.seen_hits += meets_lines(r, b) ? 1 : 0;
  }

  void replay_seen(Review& r, std::size_t upto, std::vector<LineRange>& scratch) const {
    const Group& group = groups[r.group];
    r.seen.clear();
    // Room for the one range past the cap that a merge adds before it cuts, and no more: a
    // list grown past it would double its memory, and a group may keep thousands.
    r.seen.reserve(kMaxRanges + 1);
    for (std::size_t i = r.log_start; i < upto; ++i) {
      const Shown& shown = visible[group.log[i]];
      if (shown.ts >= r.first_at) merge_into(r.seen, shown.ranges, scratch);
    }
  }

  // Gives a review its seen list, replayed from the group's log up to `upto`, and tracks it.
  void start_tracking(int index, std::size_t upto) {
    Review& r = reviews[index];
    replay_seen(r, upto, scratch_ranges);
    mark_review(index);
    r.seen_mode = Seen::Tracking;
    count_hits(r);
    r.cap = seen_cap(r.seen);
    track(index);
    maybe_freeze(index);
  }

  // ---- the tracking reviews of a group, by cap

  void track(int index) {
    Review& r = reviews[index];
    auto& bucket = groups[r.group].tracking[r.cap >> kCapBucketBits];
    r.cap_slot = bucket.size();
    bucket.push_back(index);
  }

  void untrack(int index) {
    Review& r = reviews[index];
    auto& tracking = groups[r.group].tracking;
    auto it = tracking.find(r.cap >> kCapBucketBits);
    std::vector<int>& bucket = it->second;
    const int moved = bucket.back();
    bucket[r.cap_slot] = moved;
    reviews[moved].cap_slot = r.cap_slot;
    bucket.pop_back();
    if (bucket.empty()) tracking.erase(it);
  }

  void move_cap(int index, std::uint64_t cap) {
    Review& r = reviews[index];
    if ((cap >> kCapBucketBits) == (r.cap >> kCapBucketBits)) {
      r.cap = cap;
      return;
    }
    untrack(index);
    r.cap = cap;
    track(index);
  }

  // The tracking reviews of a group whose cap is at least `from`, into `out`.
  void tracked_from(const Group& group, std::uint64_t from, std::vector<int>& out) const {
    out.clear();
    for (auto it = group.tracking.lower_bound(from >> kCapBucketBits); it != group.tracking.end();
         ++it) {
      for (int index : it->second) {
        if (reviews[index].cap >= from) out.push_back(index);
      }
    }
  }

  // Freezes a tracking review whose changed lines were seen in a way no later cut can undo.
  void maybe_freeze(int index) {
    Review& r = reviews[index];
    if (r.seen_mode != Seen::Tracking || r.odd_lines || groups[r.group].odd_log) return;
    if (!overlap_exists(r.lines, r.seen, kNeverCutBelow)) return;
    untrack(index);
    r.seen_mode = Seen::Frozen;
    r.seen = {};
  }

  // A shown range met the lines of an Unmet review.
  void met(int index, std::size_t upto) {
    Review& r = reviews[index];
    if (groups[r.group].can_cut) {
      start_tracking(index, upto);
    } else {
      r.seen_mode = Seen::Met;
      mark_review(index);
    }
  }

  static bool meets(std::span<const LineRange> a, std::span<const LineRange> b) {
    for (const auto& x : a) {
      for (const auto& y : b) {
        if (x.first <= y.last && y.first <= x.last) return true;
      }
    }
    return false;
  }

  void add_lines(int index, std::span<const LineRange> ranges) {
    Review& r = reviews[index];
    merge_into(r.lines, ranges, scratch_ranges);
    mark_review(index);
    if (!is_proper(ranges)) r.odd_lines = true;
    Group& group = groups[r.group];
    const std::size_t upto = group.log.size();
    // Inverted lines, or lines a cut may have shortened, no longer tell from the ranges that
    // met them whether they were seen: the review keeps its list.
    const bool plain = !r.odd_lines && r.lines.size() < kMaxRanges;
    switch (r.seen_mode) {
      case Seen::Tracking:
        count_hits(r);
        maybe_freeze(index);
        return;
      case Seen::Frozen:
        if (r.odd_lines) start_tracking(index, upto);
        return;
      case Seen::Met:
        if (!plain) start_tracking(index, upto);
        return;
      case Seen::Unmet:
        break;
    }
    if (!plain) {
      start_tracking(index, upto);
      return;
    }
    // What was shown since the review began, for the new lines (the old ones were looked up
    // as it was shown).
    for (std::size_t i = r.log_start; i < upto; ++i) {
      const Shown& shown = visible[group.log[i]];
      if (shown.ts >= r.first_at && meets(ranges, shown.ranges)) {
        met(index, upto);
        return;
      }
    }
    for (const auto& range : ranges) group.unseen.add(range, index);
  }

  // ---- event steps

  void agent_edit(const Event& event, const schema::events::AiToolCall& call,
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
        for (std::size_t k = r.group_pos;
             k < group.latest_edit.size() && group.latest_edit[k] < r.at; ++k) {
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

  int new_review(const std::string& path, const std::string& source, const std::string& tool,
                 Instant ts, bool opened) {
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

  void tool_result(const schema::events::AiToolResult& result, Instant ts) {
    if (!result.tool_use_id) return;
    const std::size_t n = reviews.size();
    for (std::size_t k = 0; k < std::min(kResultReviews, n); ++k) {
      Review& r = reviews[n - 1 - k];
      if (!r.call_ids.empty() && r.call_ids.back() == *result.tool_use_id && !r.result_at) {
        r.result_at = ts;
      }
    }
  }

  // Whether the group's logged ranges, with `ranges` added, still cannot fill a list.
  bool still_uncut(Group& group, std::span<const LineRange> ranges) {
    for (const auto& r : ranges) {
      if (!group.distinct.insert(r).second) continue;
      if (++group.separate_bound < kMaxRanges) continue;
      group.separate_bound = most_separate(group.distinct);
      if (group.separate_bound >= kMaxRanges) return false;
    }
    return true;
  }

  void shown(const schema::events::EditorVisible& event, Instant ts) {
    const std::vector<int>& matching = groups_matching(event.path);
    if (matching.empty()) return;
    const int id = static_cast<int>(visible.size());
    visible.push_back(Shown{ts, event.ranges});
    const bool odd = !is_proper(event.ranges);
    for (int g : matching) {
      Group& group = groups[g];
      group.log.push_back(id);
      const std::size_t before = group.log.size() - 1;
      if (odd && !group.odd_log) {
        // An inverted range can crowd out any range, so no review of this group may rely on a
        // frozen answer any more.
        group.odd_log = true;
        for (int index : group.reviews) {
          if (reviews[index].seen_mode == Seen::Frozen) start_tracking(index, before);
        }
      }
      if (!group.can_cut && (odd || !still_uncut(group, event.ranges))) {
        // From now on lists can be cut: the reviews already met keep theirs, caught up on
        // what was shown before this event.
        group.can_cut = true;
        group.distinct.clear();
        for (int index : group.reviews) {
          if (reviews[index].seen_mode == Seen::Met) start_tracking(index, before);
        }
      }
      if (!event.ranges.empty() && !group.tracking.empty()) {
        // Only the lists whose cap the event's ranges come within can change.
        std::uint64_t first = kUncapped;
        for (const auto& range : event.ranges) {
          first = std::min<std::uint64_t>(first, range.first);
        }
        const std::uint64_t from = first == 0 ? 0 : first - 1;
        // A freeze looks only at runs that begin at or below kNeverCutBelow. Ranges that begin
        // above it change none of those that matter (such runs are never cut, and one that a
        // range extends already ended at or past that line), so they cannot freeze a review.
        const bool may_freeze = first <= kNeverCutBelow;
        tracked_from(group, from, reached_scratch);
        for (int index : reached_scratch) {
          Review& r = reviews[index];
          if (r.first_at > ts) continue;
          // The record shows only whether some range of the list meets the lines: it is
          // rewritten when that changes.
          const bool was_seen = r.seen_hits > 0;
          if (event.ranges.size() == 1) {
            merge_one(r.seen, event.ranges[0], [&r](const LineRange& b, int change) {
              if (meets_lines(r, b)) r.seen_hits += change;
            });
          } else {
            merge_into(r.seen, event.ranges, scratch_ranges);
            count_hits(r);
          }
          if ((r.seen_hits > 0) != was_seen) mark_review(index);
          move_cap(index, seen_cap(r.seen));
          if (may_freeze) maybe_freeze(index);
        }
      }
      // The waiting reviews whose lines this event meets; those that now track replay the
      // log with this event in it.
      if (group.unseen.empty()) continue;
      const std::size_t upto = group.log.size();
      for (const auto& range : event.ranges) {
        group.unseen.find(
            range,
            [&](int index) {
              if (reviews[index].first_at > ts) return false;
              met(index, upto);
              return true;
            },
            [&](int index) { return reviews[index].seen_mode == Seen::Unmet; });
      }
    }
  }

  void saved(const std::string& path, Instant ts) {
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

  void file_change(const schema::events::EditorFileChange& event, Instant t) {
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

  void observe(const Event& event, std::span<const std::string> edited) {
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

  std::optional<OpenSpan> open_span(std::optional<Instant> end) const {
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

  // The parts of a review's record that time moves: focus time and the opening. In a framed
  // record the review holds only its own part; the frame adds its group's totals and the open
  // span (see ReviewTimeFrame), so that time moving on rewrites no review.
  void fill_times(AgentEditReview& record, const Review& r, const std::optional<OpenSpan>& open,
                  bool framed) const {
    record.opened_at = r.opened_at;
    record.visible_ms = r.fix_ms - r.base_ms;
    record.diff_ms = r.fix_diff_ms - r.base_diff_ms;
    if (framed) return;
    const Group& group = groups[r.group];
    record.visible_ms += group.focus_ms;
    record.diff_ms += group.diff_ms;
    if (open && open->in_group[static_cast<std::size_t>(r.group)]) {
      add_open_share(open->times(), r.first_at, record.visible_ms, record.diff_ms,
                     record.opened_at);
    }
  }

  void take_totals(ReviewTimeFrame& frame, int g) const {
    const Group& group = groups[static_cast<std::size_t>(g)];
    ReviewTimeFrame::Group& kept_group = frame.groups[static_cast<std::size_t>(g)];
    kept_group.focus_ms = group.focus_ms;
    kept_group.diff_ms = group.diff_ms;
  }

  void fill_record(AgentEditReview& record, const Review& r, const std::optional<OpenSpan>& open,
                   Resolver& resolve, bool framed) const {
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
  bool names_changed_or_reviewed(std::string_view path) const {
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
  static void add_open_span(EditorActivity& out, const OpenSpan& open, bool& appended,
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

  // The whole record, leaving the model as it is: the open span is closed in what is built
  // only. With `keep`, notes what it holds there, so that `refresh` can bring it up to date.
  std::optional<EditorActivity> result(std::optional<Instant> end,
                                       std::optional<std::string_view> root,
                                       Kept* keep = nullptr) const {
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
  void refresh(std::optional<EditorActivity>& out, std::optional<Instant> end,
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
};

// ---- editor:: path and range helpers

namespace editor {

bool paths_match(std::string_view a, std::string_view b) {
  a = paths::strip_dot_slash(a);
  b = paths::strip_dot_slash(b);
  if (a == b) return true;
  if (a.size() < b.size()) std::swap(a, b);
  // a is the longer one.
  return a.ends_with(b) && a[a.size() - b.size() - 1] == '/';
}

void merge_ranges(std::vector<LineRange>& list, std::span<const LineRange> more) {
  std::vector<LineRange> all = std::move(list);
  all.insert(all.end(), more.begin(), more.end());
  std::sort(all.begin(), all.end(), range_less);
  join_sorted(all, list);
}

std::optional<std::string> normalize_path(std::string_view path,
                                          std::optional<std::string_view> root) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (root && s.size() > root->size() && s.starts_with(*root) && s[root->size()] == '/') {
    s.erase(0, root->size() + 1);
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
