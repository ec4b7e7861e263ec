// Whole-file reads and writes used by the TLS set-up, over the platform's file calls.
#include "tls/file_io.hpp"

#include "platform/files.hpp"

namespace corvantis::tls {

namespace {
// Certificate and key files are a few kilobytes; the cap keeps a mistaken path (a device, a huge
// file) from exhausting memory at start-up.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    auto data = platform::read_file(path, kMaxFileBytes);
    if (data) return std::move(*data);
    if (data.error().too_large) return std::unexpected(std::string("file is larger than 16 MiB"));
    return std::unexpected(std::move(data.error().text));
}

std::expected<void, std::string> write_and_close(int fd, std::string_view bytes) {
    return platform::write_and_close(fd, bytes);
}

}  // namespace corvantis::tls
