// Random bytes from the operating system's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvantis::platform {

// Fills `out` from the system's random source (getrandom on Linux, ProcessPrng on Windows); false
// when the source failed, for callers that have a fallback.
bool try_fill_random(std::span<std::byte> out) noexcept;

// try_fill_random for callers without a fallback: a failure ends the process. The source cannot
// fail once the kernel pool is initialised.
void fill_random(std::span<std::byte> out) noexcept;

std::uint64_t random_u64() noexcept;

}  // namespace corvantis::platform
