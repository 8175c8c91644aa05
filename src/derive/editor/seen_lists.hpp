// Seen lists: the merged line-range lists that say which changed lines of a review were on
// screen. A list is kept sorted and joined, and cut to its first 256 ranges, so a cut can push
// out a range that met a review's lines; these helpers merge into such lists, tell where a cut
// can no longer reach and how a review's list stands (see Seen).
#pragma once

#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <vector>

#include "derive/editor_activity.hpp"

namespace vq::derive::editor {

inline constexpr std::size_t kMaxRanges = 256;

// Below this first line a range can never be pushed out of a list of at most 256 merged proper
// ranges: the ranges before it each take a line and a gap, so at most 255 fit.
inline constexpr std::uint32_t kNeverCutBelow = 2 * kMaxRanges - 1;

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

inline bool is_proper(std::span<const LineRange> ranges) {
  for (const auto& r : ranges) {
    if (r.first > r.last) return false;
  }
  return true;
}

inline bool range_less(const LineRange& a, const LineRange& b) {
  return a.first != b.first ? a.first < b.first : a.last < b.last;
}

// The merging walk over ranges sorted by first then last line: a range joins the one before it
// when it starts no later than the line after that one's end; the first 256 results are kept.
void join_sorted(const std::vector<LineRange>& sorted, std::vector<LineRange>& out);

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
                std::vector<LineRange>& scratch);

// Whether some range of `a` overlaps (ends included) some range of `b`, both sorted by first
// line, looking only at ranges whose first line is at most `first_limit`.
bool overlap_exists(const std::vector<LineRange>& a, const std::vector<LineRange>& b,
                    std::uint32_t first_limit = std::numeric_limits<std::uint32_t>::max());

inline bool by_last(const LineRange& a, const LineRange& b) {
  return a.last != b.last ? a.last < b.last : a.first < b.first;
}
using RangesByLast = std::set<LineRange, decltype(&by_last)>;

// A full seen list (256 ranges) stays as it is when every new range begins more than one line
// past both ends of its last range: the new ranges sort after it, join nothing of it and are cut
// away. The cap is that bound; a list with room left has none (kUncapped).
inline constexpr std::uint64_t kUncapped = std::uint64_t{1} << 40;
inline constexpr int kCapBucketBits = 6;  // tracking reviews are kept in buckets of 64 lines of cap
inline std::uint64_t seen_cap(const std::vector<LineRange>& seen) {
  if (seen.size() < kMaxRanges) return kUncapped;
  return std::max(seen.back().first, seen.back().last);
}

// The most ranges of `ranges` (proper, sorted by last line) that pairwise neither overlap nor
// touch: the most separate stretches any union of them can have.
std::size_t most_separate(const RangesByLast& ranges);

}  // namespace vq::derive::editor
