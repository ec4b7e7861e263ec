// The number of descriptors the process may hold open.
#pragma once

#include <cstdint>

namespace corvantis::platform {

// Raises the soft limit on open descriptors to the hard limit, so that long-lived connections
// (SSE sessions) are not refused at the common default of 1,024. Returns the limit now in force,
// 0 when it cannot be read.
std::uint64_t raise_open_file_limit() noexcept;

}  // namespace corvantis::platform
