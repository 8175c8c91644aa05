#include "platform/memory.hpp"

#include <malloc.h>

#include <cstddef>

namespace vq::platform {

namespace memory_cpp {
namespace {

// Blocks from this size on are mapped on their own and unmapped when freed. Setting it also
// stops the allocator from raising it after each large free, which would keep the next
// burst's buffers on its heaps.
constexpr int kOwnMappingFrom = 256 << 10;
// Free memory past this on the allocator's heaps is worth trimming.
constexpr std::size_t kWorthTrimming = 16u << 20;

}  // namespace
}  // namespace memory_cpp

void return_large_blocks_on_free() {
  (void)::mallopt(M_MMAP_THRESHOLD, memory_cpp::kOwnMappingFrom);
  (void)::mallopt(M_TRIM_THRESHOLD, memory_cpp::kOwnMappingFrom);
}

void release_free_memory() {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks >= memory_cpp::kWorthTrimming) (void)::malloc_trim(0);
}

}  // namespace vq::platform
