// Windows back end of the allocator settings: the C runtime's heap has no per-thread caches to
// bound, and its free pages go back to the system through _heapmin.
#ifdef _WIN32
#include <malloc.h>

#include "platform/memory.hpp"

namespace corvantis::platform {

void bound_allocator_caches(std::size_t) noexcept {}

void release_free_memory() noexcept {
    (void)_heapmin();
}

void release_thread_cache() noexcept {}

}  // namespace corvantis::platform

#endif
