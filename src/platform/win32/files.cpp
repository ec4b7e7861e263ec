// Windows back end of the file calls: files opened with CreateFileW and, where callers need a
// descriptor, handed to the C runtime. Handles are never inherited by child processes.
#ifdef _WIN32
#include "platform/files.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/win32/win_files.hpp"
#include "platform/win32/win_text.hpp"

namespace corvantis::platform {

namespace {

// Lets other openers read, write, delete or rename a file while this process holds it open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The C runtime writes at most this much in one call.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// Returns INVALID_HANDLE_VALUE on failure, leaving the reason for GetLastError. Null security
// attributes make the handle non-inheritable.
HANDLE open_handle(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// False for an invalid handle or a failed query; otherwise `info` carries the volume serial and
// file index that is_same_file compares.
bool file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) != 0;
}

}  // namespace

// Ownership of `handle` passes to the returned descriptor, or, when no descriptor is free, it is
// closed here, so the caller never closes it. _O_BINARY stops newline translation.
std::expected<int, std::string> win32::adopt_handle(void* handle, int flags) {
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error_text());
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return std::unexpected(std::string("no free file descriptor"));
    }
    return fd;
}

// Reads 64 KiB at a time until ReadFile reports zero bytes. Example: max_bytes 100000 on a
// 131072-byte file passes the first chunk (65536) and fails on the second (131072 > 100000).
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    const HANDLE handle = open_handle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(ReadFailure{false, win32::last_error_text()});
    std::string data;
    char buffer[65536];
    while (true) {
        DWORD got = 0;
        if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
            ReadFailure failure{false, win32::last_error_text()};
            CloseHandle(handle);
            return std::unexpected(std::move(failure));
        }
        if (got == 0) break;
        // Checked before appending, so `data` never exceeds max_bytes. A file of exactly max_bytes
        // is accepted; `true` marks the too-large case, with empty text.
        if (data.size() + got > max_bytes) {
            CloseHandle(handle);
            return std::unexpected(ReadFailure{true, {}});
        }
        data.append(buffer, got);
    }
    CloseHandle(handle);
    return data;
}

// Opens and closes at once to check access without reading any data.
std::expected<void, std::string> probe_readable(const std::filesystem::path& path) {
    const HANDLE handle = open_handle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error_text());
    CloseHandle(handle);
    return {};
}

// Share mode 0 keeps every other opener out while this descriptor stays open.
std::expected<int, std::string> create_new_file(const std::filesystem::path& path) {
    // CREATE_NEW fails on any existing name, a link included; the link itself is never opened.
    return win32::adopt_handle(
        open_handle(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT),
        _O_WRONLY);
}

// OPEN_ALWAYS creates a missing file and otherwise keeps its contents.
std::expected<int, std::string> open_for_appending(const std::filesystem::path& path) {
    // Append access alone makes every write land at the end of the file, whoever else writes it;
    // sharing delete access lets the rotation rename the file while output still goes to it.
    return win32::adopt_handle(
        open_handle(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, OPEN_ALWAYS),
        _O_WRONLY);
}

std::expected<void, std::string> make_directories(const std::filesystem::path& path) {
    // Only what is missing below the nearest existing ancestor is created, so nothing is attempted
    // on a drive or share root.
    std::vector<std::filesystem::path> missing;
    // Walks upwards while a name fails to resolve; a root has no relative path and ends the walk.
    // Example: for C:\logs\a\b with only C:\logs present, `missing` becomes b's path, then a's.
    for (std::filesystem::path p = path;
         p.has_relative_path() && GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES;
         p = p.parent_path())
        missing.push_back(p);
    // Creates parents first. ERROR_ALREADY_EXISTS is tolerated, so a directory made meanwhile by
    // someone else is no failure.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return std::unexpected(win32::last_error_text());
    }
    return {};
}

bool write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        // Capping at kMaxChunk keeps the count within unsigned int, so 3 GiB goes out in at least
        // three calls.
        const auto chunk = static_cast<unsigned int>(std::min(bytes.size(), kMaxChunk));
        const int n = _write(fd, bytes.data(), chunk);
        // A zero-byte write counts as failure, so the loop cannot spin forever.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<void, std::string> write_and_close(int fd, std::string_view bytes) {
    if (!write_all(fd, bytes)) {
        // Read before _close, so the text describes the failed write. The descriptor is closed
        // either way.
        std::string error = win32::last_error_text();
        _close(fd);
        return std::unexpected(std::move(error));
    }
    if (_close(fd) != 0) return std::unexpected(win32::last_error_text());
    return {};
}

void close_file(int fd) noexcept {
    _close(fd);
}

bool redirect_descriptor(int fd, int target) noexcept {
    if (_dup2(fd, target) != 0) return false;
    // Only descriptors 1 and 2 also move the matching Win32 standard handle, so code using
    // GetStdHandle writes to the same file.
    const DWORD which = target == 1 ? STD_OUTPUT_HANDLE : target == 2 ? STD_ERROR_HANDLE : 0;
    if (which == 0) return true;
    return SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(target))) != 0;
}

// Compares volume serial and file index, so a rename or a replacement of the name shows as a
// mismatch. FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too. Any failure gives false.
bool is_same_file(int fd, const std::filesystem::path& path) noexcept {
    BY_HANDLE_FILE_INFORMATION open_file{};
    if (!file_identity(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), open_file)) return false;
    const HANDLE named =
        open_handle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    BY_HANDLE_FILE_INFORMATION named_file{};
    const bool known = file_identity(named, named_file);
    if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
    return known && open_file.dwVolumeSerialNumber == named_file.dwVolumeSerialNumber &&
           open_file.nFileIndexHigh == named_file.nFileIndexHigh &&
           open_file.nFileIndexLow == named_file.nFileIndexLow;
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    // Example: high 1 and low 5 give 4294967301.
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::expected<void, std::string> make_directory(const std::filesystem::path& path) {
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return std::unexpected(win32::last_error_text());
    return {};
}

std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
    // Flags 0: fails when `to` already exists.
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return std::unexpected(win32::last_error_text());
    return {};
}

bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// A failed delete is ignored.
void remove_file(const std::filesystem::path& path) noexcept {
    DeleteFileW(path.c_str());
}

}  // namespace corvantis::platform

#endif
