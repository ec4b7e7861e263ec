// Windows back end of private file creation: the file is created new with a protected access list
// naming the running account, LocalSystem and Administrators, so nothing is inherited from the
// directory and no other account can open it, even for a moment.
#ifdef _WIN32
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/win_files.hpp"
#include "platform/win32/win_text.hpp"

namespace corvantis::platform {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kFullFileAccess = 0x1F01FF;

// The identity look-ups' own messages stand as they are; the caller names the file for the rest.
std::unexpected<PrivateFileError> identity_failed(std::string text) {
    return std::unexpected(PrivateFileError{PrivateFileError::Kind::Identity, std::move(text)});
}

std::unexpected<PrivateFileError> create_failed(std::string text) {
    return std::unexpected(PrivateFileError{PrivateFileError::Kind::Create, std::move(text)});
}

std::expected<Bytes, std::string> process_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::unexpected(fmt::format("cannot open the process token: {}", win32::last_error_text()));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    Bytes buffer(size);
    const bool read = size >= 16 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (!read)
        return std::unexpected(
            fmt::format("cannot read the process token user: {}", win32::error_text(error)));
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* first = static_cast<const std::uint8_t*>(sid);
    return Bytes(first, first + GetLengthSid(sid));
}

std::expected<Bytes, std::string> well_known_sid(WELL_KNOWN_SID_TYPE type) {
    Bytes sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return std::unexpected(
                fmt::format("cannot create the well-known SID: {}", win32::last_error_text()));
        sid.resize(size);
        if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
            return std::unexpected(
                fmt::format("cannot create the well-known SID: {}", win32::last_error_text()));
    }
    sid.resize(size);
    return sid;
}

}  // namespace

std::expected<int, PrivateFileError> create_private_file(const std::filesystem::path& path) {
    auto user = process_user_sid();
    if (!user) return identity_failed(std::move(user.error()));
    auto system = well_known_sid(WinLocalSystemSid);
    if (!system) return identity_failed(std::move(system.error()));
    auto administrators = well_known_sid(WinBuiltinAdministratorsSid);
    if (!administrators) return identity_failed(std::move(administrators.error()));

    // The list header and three entry headers take 32 bytes; each entry adds its SID.
    const std::size_t acl_size = 32 + user->size() + system->size() + administrators->size();
    std::vector<std::uint64_t> acl_storage((acl_size + 7) / 8);  // aligned as an ACL must be
    auto* acl = reinterpret_cast<PACL>(acl_storage.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_size), ACL_REVISION))
        return create_failed("InitializeAcl failed");
    for (Bytes* sid : {&*user, &*system, &*administrators}) {
        if (!AddAccessAllowedAceEx(acl, ACL_REVISION, 0, kFullFileAccess, sid->data()))
            return create_failed(fmt::format("AddAccessAllowedAceEx failed: {}", win32::last_error_text()));
    }
    SECURITY_DESCRIPTOR descriptor{};
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION))
        return create_failed(
            fmt::format("InitializeSecurityDescriptor failed: {}", win32::last_error_text()));
    if (!SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE))
        return create_failed(fmt::format("SetSecurityDescriptorDacl failed: {}", win32::last_error_text()));
    if (!SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return create_failed(
            fmt::format("SetSecurityDescriptorControl failed: {}", win32::last_error_text()));
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    // CREATE_NEW fails on any existing name, a link included; share mode 0 keeps every other opener
    // out while the key is written.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    auto fd = win32::adopt_handle(file, _O_WRONLY);
    if (!fd) return create_failed(std::move(fd.error()));
    return *fd;
}

}  // namespace corvantis::platform

#endif
