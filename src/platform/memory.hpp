// How a long-running process gives memory back to the system once it is done with it, so that
// a burst of large inputs does not stay resident after it.
#pragma once

namespace vq::platform {

// From now on large blocks go back to the system as soon as they are freed, rather than being
// kept by the allocator for reuse. Called once, early, by a process that runs for long.
void return_large_blocks_on_free();

// Gives back what the allocator holds free, when that is worth a system call; cheap when it
// is not.
void release_free_memory();

}  // namespace vq::platform
