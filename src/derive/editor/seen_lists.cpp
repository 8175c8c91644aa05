#include "derive/editor/seen_lists.hpp"

#include <algorithm>
#include <iterator>

#include "derive/editor/state.hpp"

namespace vq::derive {

namespace editor {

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

bool overlap_exists(const std::vector<LineRange>& a, const std::vector<LineRange>& b,
                    std::uint32_t first_limit) {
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

void merge_ranges(std::vector<LineRange>& list, std::span<const LineRange> more) {
  std::vector<LineRange> all = std::move(list);
  all.insert(all.end(), more.begin(), more.end());
  std::sort(all.begin(), all.end(), range_less);
  join_sorted(all, list);
}

}  // namespace editor

using namespace editor;

// ---- what a review saw

void EditorModel::State::count_hits(Review& r) {
  r.seen_hits = 0;
  for (const auto& b : r.seen) r.seen_hits += meets_lines(r, b) ? 1 : 0;
}

void EditorModel::State::replay_seen(Review& r, std::size_t upto,
                                     std::vector<LineRange>& scratch) const {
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
void EditorModel::State::start_tracking(int index, std::size_t upto) {
  Review& r = reviews[index];
  replay_seen(r, upto, scratch_ranges);
  mark_review(index);
  r.seen_mode = Seen::Tracking;
  count_hits(r);
  r.cap = seen_cap(r.seen);
  track(index);
  maybe_freeze(index);
}

void EditorModel::State::track(int index) {
  Review& r = reviews[index];
  auto& bucket = groups[r.group].tracking[r.cap >> kCapBucketBits];
  r.cap_slot = bucket.size();
  bucket.push_back(index);
}

void EditorModel::State::untrack(int index) {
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

void EditorModel::State::move_cap(int index, std::uint64_t cap) {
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
void EditorModel::State::tracked_from(const Group& group, std::uint64_t from,
                                      std::vector<int>& out) const {
  out.clear();
  for (auto it = group.tracking.lower_bound(from >> kCapBucketBits); it != group.tracking.end();
       ++it) {
    for (int index : it->second) {
      if (reviews[index].cap >= from) out.push_back(index);
    }
  }
}

// Freezes a tracking review whose changed lines were seen in a way no later cut can undo.
void EditorModel::State::maybe_freeze(int index) {
  Review& r = reviews[index];
  if (r.seen_mode != Seen::Tracking || r.odd_lines || groups[r.group].odd_log) return;
  if (!overlap_exists(r.lines, r.seen, kNeverCutBelow)) return;
  untrack(index);
  r.seen_mode = Seen::Frozen;
  r.seen = {};
}

// A shown range met the lines of an Unmet review.
void EditorModel::State::met(int index, std::size_t upto) {
  Review& r = reviews[index];
  if (groups[r.group].can_cut) {
    start_tracking(index, upto);
  } else {
    r.seen_mode = Seen::Met;
    mark_review(index);
  }
}

bool EditorModel::State::meets(std::span<const LineRange> a, std::span<const LineRange> b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (x.first <= y.last && y.first <= x.last) return true;
    }
  }
  return false;
}

void EditorModel::State::add_lines(int index, std::span<const LineRange> ranges) {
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

// Whether the group's logged ranges, with `ranges` added, still cannot fill a list.
bool EditorModel::State::still_uncut(Group& group, std::span<const LineRange> ranges) {
  for (const auto& r : ranges) {
    if (!group.distinct.insert(r).second) continue;
    if (++group.separate_bound < kMaxRanges) continue;
    group.separate_bound = most_separate(group.distinct);
    if (group.separate_bound >= kMaxRanges) return false;
  }
  return true;
}

void EditorModel::State::shown(const schema::events::EditorVisible& event, Instant ts) {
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

}  // namespace vq::derive
