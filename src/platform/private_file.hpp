// Files only the running account may use (private keys): created new, never through a link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvantis::platform {

// Creates `path` new for writing with mode 0600. Fails when anything (a file or a symbolic link)
// already has that name, so an existing key is never replaced or followed. Returns the open
// descriptor (close-on-exec) or the operating system's error text.
std::expected<int, std::string> create_private_file(const std::filesystem::path& path);

}  // namespace corvantis::platform
