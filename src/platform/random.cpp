// The random source's common part, and its getrandom back end on Linux.
#include "platform/random.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <sys/random.h>
#endif

#include "platform/std_output.hpp"

namespace corvantis::platform {

#ifndef _WIN32
// Loops because getrandom may fill fewer bytes than asked. EINTR retries the same remainder; any
// other error returns false with `out` filled up to `done` and errno left set.
bool try_fill_random(std::span<std::byte> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}
#endif

// The message reads errno as try_fill_random's failed getrandom call left it.
void fill_random(std::span<std::byte> out) noexcept {
    if (try_fill_random(out)) return;
    write_stderr(
        fmt::format("fatal: the operating system's random source failed: {}\n", std::strerror(errno)));
    std::abort();
}

// The eight random bytes are copied into the integer in host byte order, so every 64-bit value is
// possible.
std::uint64_t random_u64() noexcept {
    std::byte bytes[sizeof(std::uint64_t)];
    fill_random(bytes);
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace corvantis::platform
