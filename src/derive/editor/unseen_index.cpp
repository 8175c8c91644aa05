#include "derive/editor/unseen_index.hpp"

namespace vq::derive::editor {

void UnseenIndex::add(const LineRange& r, int review) {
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

}  // namespace vq::derive::editor
