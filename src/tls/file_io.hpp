// Small file helpers for the TLS files: whole-file reads and full writes with the system's error texts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvantis::tls {

// The whole file (at most 16 MiB), or the operating system's error text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Writes all of `bytes` to `fd` and closes it (also on failure); the error text on failure.
std::expected<void, std::string> write_and_close(int fd, std::string_view bytes);

}  // namespace corvantis::tls
