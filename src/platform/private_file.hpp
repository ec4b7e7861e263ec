// Files only the running account may use (private keys): created new, never through a link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvantis::platform {

// Why a private file was not created.
struct PrivateFileError {
    enum class Kind : unsigned char {
        // The identities its access list names (the running account, a well-known group) could
        // not be read; `text` is a whole message (Windows only).
        Identity,
        // Building the access list or creating the file failed; `text` says why.
        Create,
    };
    Kind kind = Kind::Create;
    std::string text;
};

// Creates `path` new for writing, usable by the running account alone: mode 0600 on Linux; on
// Windows an access list, not inherited from the directory, that grants the running account,
// LocalSystem and Administrators full access. Fails when anything (a file or a symbolic link)
// already has that name, so an existing key is never replaced or followed. Returns the open
// descriptor (never inherited by child processes).
std::expected<int, PrivateFileError> create_private_file(const std::filesystem::path& path);

}  // namespace corvantis::platform
