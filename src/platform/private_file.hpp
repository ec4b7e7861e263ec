// Files only the running account may use (private keys): created new, never through a link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvantis::platform {

// Creates `path` new for writing, usable by the running account alone: mode 0600 on Linux; on
// Windows an access list, not inherited from the directory, that grants the running account,
// LocalSystem and Administrators full access. Fails when anything (a file or a symbolic link)
// already has that name, so an existing key is never replaced or followed. Returns the open
// descriptor (never inherited by child processes) or the operating system's error text.
std::expected<int, std::string> create_private_file(const std::filesystem::path& path);

}  // namespace corvantis::platform
