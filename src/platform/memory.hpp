// What the process's memory allocator keeps for itself: how much its per-thread caches may hold, and
// handing freed memory back to the operating system. With tcmalloc (the program links it) these go
// to its extension interface; with the C library's allocator (tests, sanitizer builds) to malloc_trim.
#pragma once

#include <cstddef>

namespace corvantis::platform {

// Bounds the bytes all per-thread allocator caches hold together. tcmalloc's default (32 MiB) lets
// a busy server's caches grow for a long time: memory objects freed on another thread than the one
// that allocated them pile up in the freeing thread's cache. Nothing to do for the C library.
void bound_allocator_caches(std::size_t total_bytes) noexcept;

// Returns the allocator's free pages to the operating system; called after a large answer, whose
// memory would otherwise stay with the process for good.
void release_free_memory() noexcept;

// Hands the calling thread's allocator cache back to the shared free lists, so that release_free_memory
// can return the pages those objects kept in use. Nothing to do for the C library.
void release_thread_cache() noexcept;

}  // namespace corvantis::platform
