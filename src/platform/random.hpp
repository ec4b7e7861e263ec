// Random bytes from the operating system's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvantis::platform {

// Fills `out` from the system's random source (getrandom on Linux, ProcessPrng on Windows). The
// source cannot fail once initialised; a failure anyway ends the process, for callers without a
// fallback.
void fill_random(std::span<std::byte> out) noexcept;

// The same for callers that have a fallback: false, with `out` partly filled, when the source fails.
[[nodiscard]] bool try_fill_random(std::span<std::byte> out) noexcept;

std::uint64_t random_u64() noexcept;

}  // namespace corvantis::platform
