// POSIX whole-file reads and writes used by the TLS set-up.
#include "tls/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvantis::tls {

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

namespace {
// Certificate and key files are a few kilobytes; the cap keeps a mistaken path (a device, a huge
// file) from exhausting memory at start-up.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string data;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return std::unexpected(os_error_text(error));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > kMaxFileBytes) {
            ::close(fd);
            return std::unexpected(std::string("file is larger than 16 MiB"));
        }
    }
    ::close(fd);
    return data;
}

std::expected<void, std::string> write_and_close(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return std::unexpected(os_error_text(error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace corvantis::tls
