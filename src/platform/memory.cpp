// The allocator settings on Linux: tcmalloc's extension interface when the program links tcmalloc,
// found at run time through weak references, else the C library's malloc_trim.
#ifndef _WIN32
#include "platform/memory.hpp"

#include <malloc.h>

extern "C" {
// Declared weak: they resolve only when tcmalloc is linked (the program), and are null otherwise
// (tests and sanitizer builds, which keep the C library's allocator).
int MallocExtension_SetNumericProperty(const char* property, std::size_t value) __attribute__((weak));
void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
void MallocExtension_MarkThreadTemporarilyIdle() __attribute__((weak));
}

namespace corvantis::platform {

void bound_allocator_caches(std::size_t total_bytes) noexcept {
    if (MallocExtension_SetNumericProperty != nullptr)
        (void)MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", total_bytes);
}

void release_free_memory() noexcept {
    if (MallocExtension_ReleaseFreeMemory != nullptr) {
        MallocExtension_ReleaseFreeMemory();
    } else {
        (void)malloc_trim(0);
    }
}

void release_thread_cache() noexcept {
    if (MallocExtension_MarkThreadTemporarilyIdle != nullptr) MallocExtension_MarkThreadTemporarilyIdle();
}

}  // namespace corvantis::platform

#endif
