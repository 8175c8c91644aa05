// The index of unmet reviews: the changed lines of the reviews of a group that no shown range
// has met yet, so that a shown range finds exactly those it meets instead of every review.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "derive/editor_activity.hpp"

namespace vq::derive::editor {

// The line ranges of the unmet reviews of a group, so that a shown range finds exactly the
// reviews whose lines it meets. Ranges are found by their first line, or, for those that
// contain the shown range's first line past their own first, through the aligned power-of-two
// blocks that cover them. A review found is taken out of waiting by its owner; its other
// entries are dropped when next met.
class UnseenIndex {
 public:
  bool empty() const { return by_first_.empty() && blocks_.empty(); }

  void add(const LineRange& r, int review);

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

}  // namespace vq::derive::editor
