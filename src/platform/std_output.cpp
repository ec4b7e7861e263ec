// Whole writes to descriptors 1 and 2 (on Windows, to the current standard handles).
#include "platform/std_output.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace corvantis::platform {

namespace {

#ifdef _WIN32
void write_all(DWORD which, std::string_view text) noexcept {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 30));
        if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}
#else
void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report it
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}
#endif

}  // namespace

void write_stdout(std::string_view text) noexcept {
#ifdef _WIN32
    write_all(STD_OUTPUT_HANDLE, text);
#else
    write_all(1, text);
#endif
}

void write_stderr(std::string_view text) noexcept {
#ifdef _WIN32
    write_all(STD_ERROR_HANDLE, text);
#else
    write_all(2, text);
#endif
}

}  // namespace corvantis::platform
