#include "platform/memory.hpp"

namespace vq::platform {

// The system heap maps blocks past its own threshold apart and gives them back when they are
// freed; nothing to set or trim here.
void return_large_blocks_on_free() {}

void release_free_memory() {}

}  // namespace vq::platform
