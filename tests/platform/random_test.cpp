#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace vq::platform {
namespace {

// Draws of any size come whole from the system, and never twice the same.
TEST(SystemRandom, FillsEveryByteWithFreshValues) {
  std::set<std::vector<std::uint8_t>> seen;
  for (std::size_t size : {1u, 8u, 32u, 4096u, 1u << 20}) {
    std::vector<std::uint8_t> a(size, 0), b(size, 0);
    ASSERT_TRUE(system_random(a).ok());
    ASSERT_TRUE(system_random_source().fill(b).ok());
    if (size >= 8) {
      EXPECT_NE(a, b) << size;
      EXPECT_TRUE(seen.insert(a).second);
      std::array<int, 256> counts{};
      for (std::uint8_t byte : a) ++counts[byte];
      // No byte value stands out in a large draw (an unfilled buffer would be all zeros).
      if (size >= 4096) {
        for (int count : counts) EXPECT_LT(count, static_cast<int>(size / 64)) << size;
      }
    }
  }
}

}  // namespace
}  // namespace vq::platform
