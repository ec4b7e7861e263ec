// Random bytes from the operating system's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvantis::platform {

// Fills `out` from the kernel's random source (getrandom). The source cannot fail once the
// kernel pool is initialised; a failure anyway ends the process, since no caller has a fallback.
void fill_random(std::span<std::byte> out) noexcept;

// Same, for callers that can do without: false (and `out` unspecified) when the source fails.
bool try_fill_random(std::span<std::byte> out) noexcept;

std::uint64_t random_u64() noexcept;

}  // namespace corvantis::platform
