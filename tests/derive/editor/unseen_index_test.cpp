// The index of unmet reviews against a plain search: a shown range finds exactly the waiting
// reviews whose lines it meets, inverted ranges and the top of the line numbers included, and
// reviews that stop waiting are not found again.
#include "derive/editor/unseen_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace vq::derive::editor {
namespace {

bool meet(const LineRange& a, const LineRange& b) {
  return a.first <= b.last && b.first <= a.last;
}

TEST(UnseenIndex, FindsExactlyTheWaitingReviewsAShownRangeMeets) {
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    // Lines near the start, anywhere up to a few thousand, or at the top of the range.
    auto line = [&]() -> std::uint32_t {
      switch (rng() % 4) {
        case 0:
          return rng() % 40;
        case 1:
        case 2:
          return rng() % 4000;
        default:
          return kTop - rng() % 40;
      }
    };
    auto range = [&] {
      LineRange r{line(), 0};
      const std::uint32_t width = rng() % 3 == 0 ? rng() % 2000 : rng() % 8;
      r.last = rng() % 10 == 0 ? r.first - std::min(r.first, width)  // inverted
                               : r.first + std::min(kTop - r.first, width);
      return r;
    };
    UnseenIndex index;
    std::map<int, std::vector<LineRange>> lines;
    std::set<int> waiting;
    int next = 0;
    for (int step = 0; step < 600; ++step) {
      if (rng() % 3 == 0) {
        const int review = rng() % 4 == 0 && next > 0 ? static_cast<int>(rng() % next) : next++;
        if (!waiting.count(review) && lines.count(review)) continue;  // only waiting ones grow
        const LineRange r = range();
        index.add(r, review);
        lines[review].push_back(r);
        waiting.insert(review);
        continue;
      }
      const LineRange shown = range();
      std::set<int> expected;
      for (int review : waiting) {
        for (const LineRange& r : lines[review]) {
          if (meet(r, shown)) expected.insert(review);
        }
      }
      std::set<int> found;
      index.find(
          shown,
          [&](int review) {
            found.insert(review);
            // Some reviews are not ready to stop waiting and must be found again later.
            const bool stops = review % 5 != 0;
            if (stops) waiting.erase(review);
            return stops;
          },
          [&](int review) { return waiting.count(review) != 0; });
      ASSERT_EQ(found, expected) << "seed " << seed << " step " << step << " shown " << shown.first
                                 << ".." << shown.last;
    }
  }
}

TEST(UnseenIndex, EmptyUntilARangeIsAdded) {
  UnseenIndex index;
  EXPECT_TRUE(index.empty());
  index.add(LineRange{7, 7}, 0);
  EXPECT_FALSE(index.empty());
  int calls = 0;
  index.find(
      LineRange{8, 20}, [&](int) { return ++calls, true; }, [](int) { return true; });
  EXPECT_EQ(calls, 0);
  index.find(
      LineRange{0, 7}, [&](int) { return ++calls, true; }, [](int) { return true; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(index.empty());  // the one entry was met and dropped
}

}  // namespace
}  // namespace vq::derive::editor
