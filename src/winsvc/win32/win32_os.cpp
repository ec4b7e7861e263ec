// The Windows back end of the service host's platform layer: the real service control manager,
// registry, event log, security and process calls.
#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>
#include <shellapi.h>
// clang-format on

#include <fmt/format.h>

#include <climits>
#include <map>
#include <mutex>
#include <thread>

#include "text/space.hpp"
#include "winsvc/os.hpp"
#include "winsvc/text.hpp"

namespace corvantis::winsvc {

namespace {

// On this back end OsString is a wide string, so to_os produces UTF-16 here.
std::wstring wide(const std::string& utf8) {
    return to_os(utf8);
}

// Reads a nul-terminated wide string; unpaired surrogates come out as replacement characters.
std::string narrow(const wchar_t* text) {
    return display(OsString(text));
}

// Must be read straight after the failing call. Later code captures it before CloseHandle so that
// the close cannot replace the code.
OsError last_error() {
    return OsError{static_cast<std::uint32_t>(GetLastError())};
}

// Copies GetLengthSid bytes into an owned byte vector, so the result outlives the descriptor or
// buffer it came from and callers can free that afterwards.
Sid copy_sid(PSID sid) {
    const DWORD length = GetLengthSid(sid);
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    return Sid(bytes, bytes + length);
}

// Owns a descriptor allocated by GetNamedSecurityInfoW and releases it with LocalFree.
// restore_security_descriptor casts the SecurityBlob it receives back to this type.
class Win32Blob : public SecurityBlob {
  public:
    explicit Win32Blob(PSECURITY_DESCRIPTOR d) : descriptor(d) {}
    ~Win32Blob() override { LocalFree(descriptor); }
    PSECURITY_DESCRIPTOR descriptor;
};

SC_HANDLE sc(ScHandle handle) {
    // ScHandle carries the pointer value as an integer; it round-trips through uintptr_t in both
    // directions.
    return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(handle));
}

ScHandle from_sc(SC_HANDLE handle) {
    return static_cast<ScHandle>(reinterpret_cast<std::uintptr_t>(handle));
}

// The dispatcher's service main and control handler, and the process's own ones: one service per process.
ServiceMainFn g_service_main;
ControlHandlerFn g_handler;
// Kept in a global because the dispatcher table points into this string's buffer for as long as
// the dispatcher runs.
std::wstring g_service_name;

// The argument count and vector the SCM passes are ignored; the service main takes no arguments.
void WINAPI service_main_entry(DWORD, LPWSTR*) {
    if (g_service_main) g_service_main();
}

DWORD WINAPI handler_entry(DWORD control, DWORD, LPVOID, LPVOID) {
    // Event type and event data are dropped. With no handler installed, every control is answered
    // as not implemented.
    return g_handler ? g_handler(control) : ERROR_CALL_NOT_IMPLEMENTED;
}

std::string read_pipe(HANDLE pipe) {
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    return out;
}

class Win32Os final : public Os {
  public:
    std::optional<std::string> env(const std::string& name) override {
        const std::wstring key = wide(name);
        // A first call with no buffer returns the size including the terminator; zero means the
        // variable is not set.
        const DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
        if (size == 0) return std::nullopt;
        std::wstring value(size, L'\0');
        const DWORD got = GetEnvironmentVariableW(key.c_str(), value.data(), size);
        // The second call returns the length without the terminator, so the resize drops the
        // trailing nul.
        value.resize(got);
        return display(value);
    }

    std::expected<Path, OsError> module_file_name() override {
        std::wstring buffer(32768, L'\0');
        const DWORD got = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        // A result equal to the buffer size means the name was truncated, and that is treated as a
        // failure.
        if (got == 0 || got >= buffer.size()) return std::unexpected(last_error());
        buffer.resize(got);
        return Path(buffer);
    }

    std::vector<OsString> process_arguments() override {
        int count = 0;
        LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
        std::vector<OsString> out;
        // Index 0 is the program itself and is skipped. If CommandLineToArgvW fails, the result is
        // an empty list.
        for (int i = 1; words != nullptr && i < count; ++i) out.emplace_back(words[i]);
        if (words != nullptr) LocalFree(words);
        return out;
    }

    std::string error_message(std::uint32_t code) override {
        wchar_t* buffer = nullptr;
        const DWORD got = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
            0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
        // The system message usually ends in a line break, which trim removes. Codes the system
        // has no text for become "Unknown error N".
        std::string message = got > 0 && buffer != nullptr ? std::string(text::trim(narrow(buffer)))
                                                            : fmt::format("Unknown error {}", code);
        if (buffer != nullptr) LocalFree(buffer);
        return message;
    }

    std::expected<Path, OsError> full_path_name(const Path& path) override {
        const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
        if (size == 0) return std::unexpected(last_error());
        std::wstring buffer(size, L'\0');
        const DWORD got = GetFullPathNameW(path.c_str(), size, buffer.data(), nullptr);
        // The first call counts the terminator and a successful second call does not. A result of
        // at least size therefore means the buffer was too small, and that is reported as an
        // error.
        if (got == 0 || got >= size) return std::unexpected(last_error());
        buffer.resize(got);
        return Path(buffer);
    }

    bool exists(const Path& path) override {
        WIN32_FILE_ATTRIBUTE_DATA data;
        // Zero access with backup semantics lets directories be opened as well as files. Any open
        // failure, access denied included, reports false.
        const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        (void)data;
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }

    bool is_directory(const Path& path) override {
        const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION info{};
        // False when the open or the information query fails, not only for non-directories.
        const bool dir = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        CloseHandle(h);
        return dir;
    }

    std::expected<std::uint32_t, OsError> link_attributes(const Path& path) override {
        const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // A missing file or path is not an error here: it returns the kNoFile value. Every
            // other open failure propagates.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return kNoFile;
            return std::unexpected(OsError{error});
        }
        BY_HANDLE_FILE_INFORMATION info{};
        const bool ok = GetFileInformationByHandle(h, &info);
        // Captured before CloseHandle, which could overwrite the last error.
        const OsError error = last_error();
        CloseHandle(h);
        if (!ok) return std::unexpected(error);
        return static_cast<std::uint32_t>(info.dwFileAttributes);
    }

    std::expected<Path, OsError> final_path(const Path& path) override {
        const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
        std::wstring buffer(32768, L'\0');
        // Flags 0 ask for the normalized name with a drive-letter path, with links resolved
        // through the open handle.
        const DWORD got = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
        const OsError error = last_error();
        CloseHandle(h);
        if (got == 0 || got >= buffer.size()) return std::unexpected(error);
        buffer.resize(got);
        return Path(buffer);
    }

    std::expected<void, OsError> create_directory(const Path& path) override {
        // One level only; a missing parent or an existing entry makes it fail.
        if (!CreateDirectoryW(path.c_str(), nullptr)) return std::unexpected(last_error());
        return {};
    }

    std::expected<void, OsError> create_directories(const Path& path) override {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec) return std::unexpected(OsError{static_cast<std::uint32_t>(ec.value())});
        // Covers a path that exists but is not a directory, reported as ERROR_ALREADY_EXISTS.
        if (!is_directory(path)) return std::unexpected(OsError{ERROR_ALREADY_EXISTS});
        return {};
    }

    // RemoveDirectoryW removes only empty directories; its result is ignored, so a non-empty or
    // missing directory is left as it is.
    void remove_empty_directory(const Path& path) override { RemoveDirectoryW(path.c_str()); }

    std::expected<Sid, OsError> owner_of(const Path& path) override {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                                   nullptr, nullptr, nullptr, &descriptor);
        if (status != ERROR_SUCCESS || owner == nullptr) {
            if (descriptor != nullptr) LocalFree(descriptor);
            return std::unexpected(OsError{status});
        }
        // owner points into descriptor, so it is copied before the descriptor is freed.
        Sid copy = copy_sid(owner);
        LocalFree(descriptor);
        return copy;
    }

    std::optional<Sid> well_known_sid(WellKnownSid which) override {
        std::uint8_t buffer[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof buffer;
        const WELL_KNOWN_SID_TYPE type =
            which == WellKnownSid::LocalSystem ? WinLocalSystemSid : WinBuiltinAdministratorsSid;
        if (!CreateWellKnownSid(type, nullptr, buffer, &size) || size == 0) return std::nullopt;
        return Sid(buffer, buffer + size);
    }

    std::optional<Sid> process_user_sid() override {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
        DWORD size = 0;
        // This first call only learns the buffer size it needs; its failure is expected.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<std::uint8_t> buffer(size);
        std::optional<Sid> sid;
        if (size >= 16 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
            sid = copy_sid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
        // The token is closed on every path once it has been opened.
        CloseHandle(token);
        return sid;
    }

    std::optional<Sid> account_sid(const std::string& account) override {
        std::uint8_t sid[SECURITY_MAX_SID_SIZE];
        DWORD sid_size = sizeof sid;
        wchar_t domain[256];
        DWORD domain_size = 256;
        SID_NAME_USE use;
        const std::wstring name = wide(account);
        // Fixed buffers: a SID up to SECURITY_MAX_SID_SIZE and a domain of up to 256 units. A
        // lookup that needs more fails and yields no SID.
        if (!LookupAccountNameW(nullptr, name.c_str(), sid, &sid_size, domain, &domain_size, &use)) return std::nullopt;
        return copy_sid(sid);
    }

    std::optional<std::string> lookup_account_name(const Sid& sid) override {
        wchar_t name[257];
        wchar_t domain[257];
        DWORD name_size = 256;
        DWORD domain_size = 256;
        SID_NAME_USE use;
        // LookupAccountSidW takes a non-const SID pointer, so it is given a local copy.
        Sid copy = sid;
        if (!LookupAccountSidW(nullptr, copy.data(), name, &name_size, domain, &domain_size, &use)) return std::nullopt;
        const std::string user = narrow(name);
        const std::string dom = narrow(domain);
        return dom.empty() ? user : dom + "\\" + user;
    }

    std::optional<std::vector<std::string>> local_groups(const std::string& account) override {
        LPBYTE buffer = nullptr;
        DWORD read = 0;
        DWORD total = 0;
        const std::wstring name = wide(account);
        // Level 0 returns only group names. LG_INCLUDE_INDIRECT adds groups reached through nested
        // membership, and MAX_PREFERRED_LENGTH returns them all in one buffer.
        const NET_API_STATUS status = NetUserGetLocalGroups(nullptr, name.c_str(), 0, LG_INCLUDE_INDIRECT, &buffer,
                                                            MAX_PREFERRED_LENGTH, &read, &total);
        if (status != NERR_Success || buffer == nullptr) {
            if (buffer != nullptr) NetApiBufferFree(buffer);
            return std::nullopt;
        }
        std::vector<std::string> groups;
        const auto* info = reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(buffer);
        for (DWORD i = 0; i < read; ++i) groups.push_back(narrow(info[i].lgrui0_name));
        NetApiBufferFree(buffer);
        return groups;
    }

    std::expected<std::unique_ptr<SecurityBlob>, OsError> read_security_descriptor(const Path& path) override {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                   nullptr, nullptr, nullptr, &descriptor);
        if (status != ERROR_SUCCESS || descriptor == nullptr) {
            if (descriptor != nullptr) LocalFree(descriptor);
            return std::unexpected(OsError{status});
        }
        // Ownership of the descriptor moves into the blob, which frees it.
        return std::make_unique<Win32Blob>(descriptor);
    }

    std::expected<void, DaclRestoreError> restore_security_descriptor(const Path& path,
                                                                      const SecurityBlob& saved) override {
        const auto& blob = static_cast<const Win32Blob&>(saved);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        // Failures reading the saved descriptor set the first field to true; a failure applying
        // it, below, sets it to false.
        if (!GetSecurityDescriptorDacl(blob.descriptor, &present, &dacl, &defaulted) ||
            !GetSecurityDescriptorControl(blob.descriptor, &control, &revision))
            return std::unexpected(DaclRestoreError{true, last_error()});
        // Carries the saved protected bit over, so restoring also restores whether the directory
        // blocks inheritance from its parent.
        const SECURITY_INFORMATION flags =
            DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                             : UNPROTECTED_DACL_SECURITY_INFORMATION);
        // SetNamedSecurityInfoW takes a non-const name, so it gets a mutable copy.
        std::wstring name = path.native();
        const DWORD status = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, flags, nullptr, nullptr,
                                                   present ? dacl : nullptr, nullptr);
        if (status != ERROR_SUCCESS) return std::unexpected(DaclRestoreError{false, OsError{status}});
        return {};
    }

    std::expected<std::optional<std::vector<AceView>>, OsError> read_dacl(const Path& path) override {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                   nullptr, &dacl, nullptr, &descriptor);
        if (status != ERROR_SUCCESS) {
            if (descriptor != nullptr) LocalFree(descriptor);
            return std::unexpected(OsError{status});
        }
        // Empty when the object has a null DACL, and an empty list when the DACL has no entries,
        // so callers can tell the two apart.
        std::optional<std::vector<AceView>> out;
        ACL_SIZE_INFORMATION info{};
        if (dacl != nullptr && GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) {
            out.emplace();
            for (DWORD i = 0; i < info.AceCount; ++i) {
                void* ace = nullptr;
                // An entry that GetAce cannot return is left out of the list.
                if (!GetAce(dacl, i, &ace)) continue;
                const auto* header = static_cast<const ACE_HEADER*>(ace);
                AceView view;
                view.type = header->AceType;
                view.flags = header->AceFlags;
                view.size = header->AceSize;
                if (header->AceSize >= 8) {
                    const auto* bytes = static_cast<const std::uint8_t*>(ace);
                    // The mask follows the 4-byte ACE header and the SID runs from byte 8 to the
                    // end of the entry. Entries shorter than 8 bytes keep the default mask and an
                    // empty SID.
                    std::memcpy(&view.mask, bytes + 4, 4);
                    view.sid.assign(bytes + 8, bytes + header->AceSize);
                }
                out->push_back(std::move(view));
            }
        }
        if (descriptor != nullptr) LocalFree(descriptor);
        return out;
    }

    std::expected<void, DaclWriteError> write_protected_dacl(const Path& path, const std::vector<Grant>& grants) override {
        std::vector<Sid> sids;
        for (const Grant& g : grants) sids.push_back(g.sid);
        // Each entry grants its mask to one SID, inherited by subfolders and files.
        std::vector<EXPLICIT_ACCESS_W> entries(grants.size());
        for (std::size_t i = 0; i < grants.size(); ++i) {
            EXPLICIT_ACCESS_W& e = entries[i];
            e.grfAccessPermissions = grants[i].mask;
            e.grfAccessMode = GRANT_ACCESS;
            e.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
            e.Trustee.pMultipleTrustee = nullptr;
            e.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
            e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
            e.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
            // The trustee points into the local sids vector, which lives until the function
            // returns.
            e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i].data());
        }
        PACL acl = nullptr;
        // No existing ACL is merged in, so the new list holds exactly the given grants.
        const DWORD built = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl);
        // A failure building the list sets the first field to true; a failure applying it sets it
        // to false.
        if (built != ERROR_SUCCESS || acl == nullptr) return std::unexpected(DaclWriteError{true, OsError{built}});
        std::wstring name = path.native();
        // The protected flag stops inheritance from the parent, so the directory ends up with only
        // these entries.
        const DWORD status = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                   nullptr, nullptr, acl, nullptr);
        LocalFree(acl);
        if (status != ERROR_SUCCESS) return std::unexpected(DaclWriteError{false, OsError{status}});
        return {};
    }

    std::expected<ProcessResult, OsError> run_process(const Path& program, const std::vector<OsString>& args) override {
        // Each argument quoted by the same rules the service command line uses; no shell is involved.
        OsString line = quote_argument(program.native());
        // Example: program P with arguments a and b gives the command line "P a b", each part
        // quoted as quote_argument requires.
        for (const OsString& arg : args) line += L" " + quote_argument(arg);
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE out_read = nullptr;
        HANDLE out_write = nullptr;
        HANDLE err_read = nullptr;
        HANDLE err_write = nullptr;
        if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return std::unexpected(last_error());
        if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
            const OsError error = last_error();
            CloseHandle(out_read);
            CloseHandle(out_write);
            return std::unexpected(error);
        }
        // Only the write ends are inherited by the child; the parent's read ends stay private to
        // it.
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = out_write;
        startup.hStdError = err_write;
        PROCESS_INFORMATION process{};
        // Handle inheritance must be on for the child to receive the pipe write ends as its
        // standard handles.
        const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                            nullptr, nullptr, &startup, &process);
        // Captured before the CloseHandle calls, which could overwrite it.
        const OsError error = last_error();
        // The parent's copies of the write ends must be closed. Otherwise read_pipe would never
        // see end of file and would block even after the child exits.
        CloseHandle(out_write);
        CloseHandle(err_write);
        if (!started) {
            CloseHandle(out_read);
            CloseHandle(err_read);
            return std::unexpected(error);
        }
        ProcessResult result;
        // Standard error is drained on a second thread while standard output is read here, so
        // neither full pipe can stall the child while the other is being read.
        std::thread err_reader([&] { result.err = read_pipe(err_read); });
        result.out = read_pipe(out_read);
        err_reader.join();
        // Waits only after both pipes reach end of file, then reads the exit code.
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.exit_code = code;
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        CloseHandle(out_read);
        CloseHandle(err_read);
        return result;
    }

    std::expected<ScHandle, OsError> open_sc_manager(std::uint32_t access) override {
        SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
        if (h == nullptr) return std::unexpected(last_error());
        return from_sc(h);
    }

    std::expected<ScHandle, OsError> create_service(ScHandle scm, const CreateServiceParams& p) override {
        const std::wstring name = wide(p.name);
        const std::wstring display_name = wide(p.display_name);
        const std::wstring account = wide(p.account);
        std::wstring deps;
        // Builds the double-nul-terminated dependency list: ["A", "B"] becomes "A\0B\0\0". With no
        // dependencies it is a single nul, which means an empty list.
        for (const std::string& d : p.dependencies) {
            deps += wide(d);
            deps += L'\0';
        }
        deps += L'\0';
        // No load-order group, tag or password is passed.
        SC_HANDLE h = CreateServiceW(sc(scm), name.c_str(), display_name.c_str(), p.desired_access, p.service_type,
                                     p.start_type, p.error_control, p.binary_path.c_str(), nullptr, nullptr,
                                     deps.c_str(), account.c_str(), nullptr);
        if (h == nullptr) return std::unexpected(last_error());
        return from_sc(h);
    }

    std::expected<ScHandle, OsError> open_service(ScHandle scm, const std::string& name, std::uint32_t access) override {
        const std::wstring wname = wide(name);
        SC_HANDLE h = OpenServiceW(sc(scm), wname.c_str(), access);
        if (h == nullptr) return std::unexpected(last_error());
        return from_sc(h);
    }

    std::expected<void, OsError> change_config2(ScHandle service, const ServiceConfig2& config) override {
        BOOL ok = FALSE;
        // Handles one variant alternative per call, and each info structure lives only for its own
        // call.
        if (const auto* d = std::get_if<ConfigDescription>(&config)) {
            std::wstring text = wide(d->description);
            SERVICE_DESCRIPTIONW info{text.data()};
            ok = ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_DESCRIPTION, &info);
        } else if (const auto* s = std::get_if<ConfigSidType>(&config)) {
            SERVICE_SID_INFO info{s->sid_type};
            ok = ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_SERVICE_SID_INFO, &info);
        } else if (const auto* a = std::get_if<ConfigDelayedAutoStart>(&config)) {
            SERVICE_DELAYED_AUTO_START_INFO info{a->delayed ? TRUE : FALSE};
            ok = ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
        } else if (const auto* f = std::get_if<ConfigFailureActions>(&config)) {
            std::vector<SC_ACTION> actions;
            // Failure-action delays are in milliseconds, while the reset period is in seconds; no
            // reboot message or command is set.
            for (const FailureAction& x : f->actions) actions.push_back({static_cast<SC_ACTION_TYPE>(x.type), x.delay_ms});
            SERVICE_FAILURE_ACTIONSW info{f->reset_period_secs, nullptr, nullptr, static_cast<DWORD>(actions.size()),
                                          actions.data()};
            ok = ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_FAILURE_ACTIONS, &info);
        } else if (const auto* g = std::get_if<ConfigFailureActionsFlag>(&config)) {
            SERVICE_FAILURE_ACTIONS_FLAG info{g->on_non_crash_failures ? TRUE : FALSE};
            ok = ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info);
        } else if (const auto* p = std::get_if<ConfigPreshutdown>(&config)) {
            SERVICE_PRESHUTDOWN_INFO info{p->timeout_ms};
            ok = ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info);
        }
        if (!ok) return std::unexpected(last_error());
        return {};
    }

    std::expected<OsString, OsError> query_binary_path(ScHandle service) override {
        // A fixed 8192-byte buffer: a configuration that needs more makes the query fail with its
        // error.
        alignas(QUERY_SERVICE_CONFIGW) std::uint8_t buffer[8192];
        DWORD needed = 0;
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
        if (!QueryServiceConfigW(sc(service), config, sizeof buffer, &needed)) return std::unexpected(last_error());
        // The string points into the local buffer, so it is copied before returning; a null path
        // comes back as an empty string.
        return config->lpBinaryPathName != nullptr ? OsString(config->lpBinaryPathName) : OsString();
    }

    std::expected<std::uint32_t, OsError> query_state(ScHandle service) override {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(sc(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                  &needed))
            return std::unexpected(last_error());
        // Returns the raw state; callers such as read_state check the range.
        return static_cast<std::uint32_t>(status.dwCurrentState);
    }

    std::expected<void, OsError> control_stop(ScHandle service) override {
        SERVICE_STATUS status{};
        // Sends the stop control only; the returned status is ignored and nothing waits here.
        if (!ControlService(sc(service), SERVICE_CONTROL_STOP, &status)) return std::unexpected(last_error());
        return {};
    }

    std::expected<void, OsError> delete_service(ScHandle service) override {
        if (!DeleteService(sc(service))) return std::unexpected(last_error());
        return {};
    }

    void close_service_handle(ScHandle handle) override { CloseServiceHandle(sc(handle)); }

    std::uint32_t reg_set_string(const std::string& subkey, const std::string& value, const OsString& data) override {
        const std::wstring key = wide(subkey);
        const std::wstring name = wide(value);
        // The byte count includes the terminating nul: a 4-unit string is stored as 10 bytes.
        const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
        // Returns the registry status code itself rather than an expected value.
        return static_cast<std::uint32_t>(
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), REG_SZ, data.c_str(), bytes));
    }

    std::expected<OsString, OsError> reg_get_string(const std::string& subkey, const std::string& value,
                                                    std::size_t max_units) override {
        const std::wstring key = wide(subkey);
        const std::wstring name = wide(value);
        std::wstring buffer(max_units, L'\0');
        // The size is in bytes: 1024 units allow 2048 bytes. A value that does not fit makes the
        // read fail.
        DWORD size = static_cast<DWORD>(max_units * sizeof(wchar_t));
        const LSTATUS status =
            RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
        if (status != ERROR_SUCCESS) return std::unexpected(OsError{static_cast<std::uint32_t>(status)});
        // Cuts at the first nul, dropping both the terminator and the unused rest of the buffer.
        const std::size_t end = buffer.find(L'\0');
        if (end != std::wstring::npos) buffer.resize(end);
        return buffer;
    }

    bool report_error_event(const std::string& source, std::uint32_t event_id, const std::string& text) override {
        const std::wstring name = wide(source);
        // The source is registered and deregistered on each call.
        HANDLE h = RegisterEventSourceW(nullptr, name.c_str());
        if (h == nullptr) return false;
        const std::wstring message = wide(text);
        LPCWSTR strings[] = {message.c_str()};
        // One string insertion and category 0. ReportEventW's result is ignored, so the return
        // value only shows that the source was registered.
        ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, event_id, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(h);
        return true;
    }

    std::expected<void, OsError> start_dispatcher(const std::string& name, ServiceMainFn service_main,
                                                  ControlHandlerFn handler) override {
        // The globals are set before the dispatcher starts, because the entry functions read them
        // as soon as the SCM calls in.
        g_service_name = wide(name);
        g_service_main = std::move(service_main);
        g_handler = std::move(handler);
        SERVICE_TABLE_ENTRYW table[] = {{g_service_name.data(), service_main_entry}, {nullptr, nullptr}};
        // The table ends with a null entry. StartServiceCtrlDispatcherW blocks until the service
        // has stopped.
        if (!StartServiceCtrlDispatcherW(table)) return std::unexpected(last_error());
        return {};
    }

    std::expected<StatusHandle, OsError> register_handler(const std::string& name) override {
        const std::wstring wname = wide(name);
        // The handler is registered with a null context; handler_entry forwards to g_handler.
        SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(wname.c_str(), handler_entry, nullptr);
        if (h == nullptr) return std::unexpected(last_error());
        return static_cast<StatusHandle>(reinterpret_cast<std::uintptr_t>(h));
    }

    void set_service_status(StatusHandle handle, const ServiceStatus& s) override {
        // The initializer follows the field order of SERVICE_STATUS.
        SERVICE_STATUS status{s.service_type,    s.current_state, s.controls_accepted, s.win32_exit_code,
                              s.service_specific_exit_code, s.checkpoint,    s.wait_hint_ms};
        SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<std::uintptr_t>(handle)), &status);
    }

  private:
    static OsString quote_argument(const OsString& arg);
};

}  // namespace

}  // namespace corvantis::winsvc

#include "winsvc/command_line.hpp"

namespace corvantis::winsvc {

namespace {
OsString Win32Os::quote_argument(const OsString& arg) {
    // Uses the same quoting as the service command line built in command_line.hpp.
    return quote_command_argument(arg);
}
}  // namespace

Os& process_os() {
    // One Win32Os is created on the first call and is never destroyed, so the reference stays
    // valid for the rest of the process.
    static Os* os = new Win32Os();
    return *os;
}

// The comparison the file system makes of names: ordinal, each UTF-16 unit upper-cased by the
// system's table.
bool same_name_ignoring_case(std::string_view a, std::string_view b) {
    const std::wstring wa = to_os(a);
    const std::wstring wb = to_os(b);
    // CompareStringOrdinal takes int lengths, so longer strings are reported as different instead
    // of being cut.
    if (wa.size() > INT_MAX || wb.size() > INT_MAX) return false;
    // TRUE asks for the case-insensitive ordinal comparison.
    return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

}  // namespace corvantis::winsvc
#endif
