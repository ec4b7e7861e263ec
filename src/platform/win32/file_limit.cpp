// Windows back end of the descriptor limit: sockets are kernel handles, bounded by memory rather
// than by a per-process limit a program could raise, so there is nothing to raise or report.
#ifdef _WIN32
#include "platform/file_limit.hpp"

namespace corvantis::platform {

std::uint64_t raise_open_file_limit() noexcept {
    return 0;
}

}  // namespace corvantis::platform

#endif
