// The process's peak memory, which tests of memory use compare before and after their work.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/process.hpp"

namespace vq::platform {
namespace {

TEST(PeakMemory, GrowsWithTheMemoryTheProcessTouches) {
  const auto before = peak_memory_kib();
  ASSERT_TRUE(before.has_value());
  constexpr std::size_t kBytes = 256u << 20;
  auto block = std::make_unique<char[]>(kBytes);
  std::memset(block.get(), 1, kBytes);
  const auto after = peak_memory_kib();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after, *before + (kBytes / 2 >> 10)) << *before << " -> " << *after;
  EXPECT_EQ(block[kBytes - 1], 1);
}

}  // namespace
}  // namespace vq::platform
