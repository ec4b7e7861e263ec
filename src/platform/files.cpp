// POSIX back end of the file calls.
#ifndef _WIN32
#include "platform/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace corvantis::platform {

namespace {

std::string error_text(int error) {
    return std::system_category().message(error);
}

// Appends the error number, "{message} (os error {code})"; only the log-file calls use this form.
std::string coded_error_text(int error) {
    return fmt::format("{} (os error {})", error_text(error), error);
}

// O_CLOEXEC is added to every open, so descriptors from here are not inherited by programs this
// process executes; the error is the system's text alone, without the code.
std::expected<int, std::string> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(error_text(errno));
    return fd;
}

}  // namespace

// The descriptor is closed on every return path; an empty file gives an empty string.
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto fd = open_fd(path, O_RDONLY);
    if (!fd) return std::unexpected(ReadFailure{false, fd.error()});
    std::string data;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(*fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // errno is saved first because close may overwrite it.
            const int error = errno;
            ::close(*fd);
            return std::unexpected(ReadFailure{false, error_text(error)});
        }
        if (got == 0) break;
        // The limit is checked before appending, so memory never grows past max_bytes. With
        // max_bytes 100000, a first read of 65536 passes, and a second of 40000 gives 105536 and
        // fails with too_large and empty text. A file of exactly max_bytes is accepted.
        if (data.size() + static_cast<std::size_t>(got) > max_bytes) {
            ::close(*fd);
            return std::unexpected(ReadFailure{true, {}});
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(*fd);
    return data;
}

std::expected<void, std::string> probe_readable(const std::filesystem::path& path) {
    auto fd = open_fd(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    ::close(*fd);
    return {};
}

std::expected<int, std::string> create_new_file(const std::filesystem::path& path) {
    // O_EXCL with O_NOFOLLOW fails when the final name already exists, even as a symbolic link.
    return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
}

std::expected<int, std::string> open_for_appending(const std::filesystem::path& path) {
    // Without O_TRUNC, existing content is kept; O_APPEND places each write at the current end of
    // the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(coded_error_text(errno));
    return fd;
}

std::expected<void, std::string> make_directories(const std::filesystem::path& path) {
    // Only what is missing below the nearest existing ancestor is created; a plain file on the way
    // makes the creation below it fail with ENOTDIR.
    std::vector<std::filesystem::path> missing;
    struct stat st {};
    // Walks up from `path` while stat fails, collecting each missing level, and stops at the first
    // existing ancestor or when no relative part is left. For a/b/c with only a present, missing
    // holds a/b/c and a/b.
    for (std::filesystem::path p = path; p.has_relative_path() && ::stat(p.c_str(), &st) != 0;
         p = p.parent_path())
        missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Created in reverse, parents first; EEXIST is accepted in case another process made the
        // directory in between.
        if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(coded_error_text(errno));
    }
    return {};
}

bool write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes returns false instead of looping forever.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<void, std::string> write_and_close(int fd, std::string_view bytes) {
    if (!write_all(fd, bytes)) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(error_text(error));
    }
    // A failing close is reported too, after the bytes were written.
    if (::close(fd) != 0) return std::unexpected(error_text(errno));
    return {};
}

void close_file(int fd) noexcept {
    ::close(fd);
}

bool redirect_descriptor(int fd, int target) noexcept {
    int rc = 0;
    // dup2 is retried only on EINTR; `fd` stays open for the caller to close.
    while ((rc = ::dup2(fd, target)) < 0 && errno == EINTR) {
    }
    return rc >= 0;
}

bool is_same_file(int fd, const std::filesystem::path& path) noexcept {
    struct stat open_file {};
    struct stat named {};
    // Device and inode must both match; false also when either stat fails, for instance when
    // nothing is at `path`.
    if (::fstat(fd, &open_file) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::string> make_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
    return {};
}

std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
    // RENAME_NOREPLACE makes the existence check and the rename one step; relative paths resolve
    // against the current directory.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(error_text(errno));
    return {};
}

bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// The result of unlink is ignored, so any failure, not only a missing file, passes silently.
void remove_file(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

}  // namespace corvantis::platform

#endif
