// File calls that differ between operating systems. Open files are int descriptors on every system
// (POSIX descriptors on Linux, C runtime descriptors over a file handle on Windows), so callers read,
// write and close them the same way. Error results are the operating system's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::platform {

// Why a whole-file read failed: the file is larger than the limit, or the system's error text.
struct ReadFailure {
    bool too_large = false;
    std::string text;
};

// Reads a whole file, refusing one larger than `max_bytes` before it can fill memory.
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Opens an existing file for reading, only to learn whether this account may; closes it again.
std::expected<void, std::string> probe_readable(const std::filesystem::path& path);

// Creates `path` new for writing, readable by others as a directory's files usually are (0644 on
// Linux, the directory's inherited access list on Windows). Fails when anything, a file or a link,
// already has that name, so nothing is ever followed or replaced.
std::expected<int, std::string> create_new_file(const std::filesystem::path& path);

// Log files. Their failures reach the user as the system's message with its code,
// "{message} (os error {code})", on every system.
// Opens `path` for appending, creating it (never truncating). On Windows the file may be renamed or
// deleted while open, as log rotation needs.
std::expected<int, std::string> open_for_appending(const std::filesystem::path& path);
// Creates the directory `path` with its missing ancestors; an existing directory is accepted.
std::expected<void, std::string> make_directories(const std::filesystem::path& path);

// Writes all of `bytes`, retrying short and interrupted writes. False on failure, with the system's
// error left in errno (GetLastError on Windows).
bool write_all(int fd, std::string_view bytes) noexcept;
// write_all, then closes `fd` (also on failure).
std::expected<void, std::string> write_and_close(int fd, std::string_view bytes);
void close_file(int fd) noexcept;

// Points descriptor `target` (1 or 2) at the file open as `fd`; on Windows the matching standard
// handle follows, so both the C runtime and the system see the new file. False when it failed.
bool redirect_descriptor(int fd, int target) noexcept;
// True when `fd` is the file that `path` names now.
bool is_same_file(int fd, const std::filesystem::path& path) noexcept;

// The size of the file at `path`, or nothing when it cannot be read.
std::optional<std::uint64_t> file_size(const std::filesystem::path& path) noexcept;

// Creates one directory; a name that exists already (of any kind) is not an error here.
std::expected<void, std::string> make_directory(const std::filesystem::path& path);

// Renames `from` to `to`, failing when `to` exists.
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);
// Renames `from` to `to`, replacing a file at `to`; false when it failed.
bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
// Removes a file; a missing file is not an error.
void remove_file(const std::filesystem::path& path) noexcept;

}  // namespace corvantis::platform
