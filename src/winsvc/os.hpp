// The service host's view of the operating system: the service control manager, the registry, the
// event log, security descriptors and accounts, child processes and the few file-system facts the
// rules need. The logic of winsvc/ is written once over this interface; win32_os.cpp is the real
// Windows back end and standin/ a file-backed model of it for Linux, with fault injection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvantis::winsvc {

using Path = std::filesystem::path;
// An operating-system string: UTF-16 on Windows, bytes on Linux; need not be valid Unicode.
using OsString = Path::string_type;

// A Windows error code (GetLastError or an LSTATUS).
struct OsError {
    std::uint32_t code = 0;
};

inline constexpr std::uint32_t kNoFile = 0xFFFFFFFF;  // INVALID_FILE_ATTRIBUTES
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorInvalidLevel = 124;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

// A SID in its binary form (revision, count, authority, sub-authorities).
using Sid = std::vector<std::uint8_t>;

enum class WellKnownSid : std::uint8_t { LocalSystem, BuiltinAdministrators };

// One entry of a discretionary access list, as GetAce shows it.
struct AceView {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint16_t size = 0;  // the entry's own size field
    std::uint32_t mask = 0;
    Sid sid;                 // the bytes after the mask, as far as the entry holds them
};

// One grant of a new, protected access list: full control or modify, inherited by files and
// subdirectories.
struct Grant {
    Sid sid;
    std::uint32_t mask = 0;
};

// The saved security descriptor of a directory; owned by the back end that made it.
class SecurityBlob {
  public:
    virtual ~SecurityBlob() = default;
};

// Where writing a new access list failed: building it (SetEntriesInAclW) or setting it.
struct DaclWriteError {
    bool building = false;
    OsError error;
};

// Where putting a saved access list back failed: reading the saved descriptor or writing it.
struct DaclRestoreError {
    bool reading = false;
    OsError error;
};

struct ProcessResult {
    std::uint32_t exit_code = 0;
    std::string out;
    std::string err;
};

using ScHandle = std::uint64_t;
using StatusHandle = std::uint64_t;

struct CreateServiceParams {
    std::string name;
    std::string display_name;
    std::uint32_t desired_access = 0;
    std::uint32_t service_type = 0;
    std::uint32_t start_type = 0;
    std::uint32_t error_control = 0;
    OsString binary_path;
    std::vector<std::string> dependencies;
    std::string account;
};

struct FailureAction {
    std::uint32_t type = 0;  // SC_ACTION_RESTART is 1
    std::uint32_t delay_ms = 0;
};

// The settings ChangeServiceConfig2W is given, one level each.
struct ConfigDescription {
    std::string description;
};
struct ConfigSidType {
    std::uint32_t sid_type = 0;
};
struct ConfigDelayedAutoStart {
    bool delayed = false;
};
struct ConfigFailureActions {
    std::uint32_t reset_period_secs = 0;
    std::vector<FailureAction> actions;
};
struct ConfigFailureActionsFlag {
    bool on_non_crash_failures = false;
};
struct ConfigPreshutdown {
    std::uint32_t timeout_ms = 0;
};
using ServiceConfig2 = std::variant<ConfigDescription, ConfigSidType, ConfigDelayedAutoStart, ConfigFailureActions,
                                    ConfigFailureActionsFlag, ConfigPreshutdown>;

// The level number of a ChangeServiceConfig2W call.
std::uint32_t config2_level(const ServiceConfig2& config);

// A SERVICE_STATUS as the service reports it.
struct ServiceStatus {
    std::uint32_t service_type = 0x10;
    std::uint32_t current_state = 0;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint_ms = 0;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

using ServiceMainFn = std::function<void()>;
using ControlHandlerFn = std::function<std::uint32_t(std::uint32_t control)>;

class Os {
  public:
    virtual ~Os() = default;

    // Environment and process.
    virtual std::optional<std::string> env(const std::string& name) = 0;
    virtual std::expected<Path, OsError> module_file_name() = 0;
    // The process's arguments as the system splits its command line, without the program.
    virtual std::vector<OsString> process_arguments() = 0;
    // The system's message for an error code, without the code.
    virtual std::string error_message(std::uint32_t code) = 0;

    // Files and directories.
    // The absolute form of a path against the current directory: dot segments and separators
    // normalised, no link followed, the path need not exist.
    virtual std::expected<Path, OsError> full_path_name(const Path& path) = 0;
    // Metadata readable, links followed.
    virtual bool exists(const Path& path) = 0;
    virtual bool is_directory(const Path& path) = 0;
    // The attributes of the path itself, not of a link's target; kNoFile when it does not exist.
    virtual std::expected<std::uint32_t, OsError> link_attributes(const Path& path) = 0;
    // The final path with every link followed (may carry the \\?\ prefix).
    virtual std::expected<Path, OsError> final_path(const Path& path) = 0;
    // One directory; its parent must exist. kErrorAlreadyExists when the name is taken.
    virtual std::expected<void, OsError> create_directory(const Path& path) = 0;
    virtual std::expected<void, OsError> create_directories(const Path& path) = 0;
    // Removes the directory only when it is empty; the outcome is not needed.
    virtual void remove_empty_directory(const Path& path) = 0;

    // Security.
    virtual std::expected<Sid, OsError> owner_of(const Path& path) = 0;
    virtual std::optional<Sid> well_known_sid(WellKnownSid which) = 0;
    virtual std::optional<Sid> process_user_sid() = 0;
    // The SID of an account name such as "NT SERVICE\name"; nothing when it does not resolve.
    virtual std::optional<Sid> account_sid(const std::string& account) = 0;
    // "DOMAIN\user", or the user alone when the domain is empty.
    virtual std::optional<std::string> lookup_account_name(const Sid& sid) = 0;
    // The local groups of an account, directly or through other groups; nothing on failure.
    virtual std::optional<std::vector<std::string>> local_groups(const std::string& account) = 0;
    virtual std::expected<std::unique_ptr<SecurityBlob>, OsError> read_security_descriptor(const Path& path) = 0;
    virtual std::expected<void, DaclRestoreError> restore_security_descriptor(const Path& path,
                                                                              const SecurityBlob& saved) = 0;
    // The explicit and inherited entries of the access list; nothing when there is no list.
    virtual std::expected<std::optional<std::vector<AceView>>, OsError> read_dacl(const Path& path) = 0;
    // Replaces the access list by `grants` alone, protected from inheritance.
    virtual std::expected<void, DaclWriteError> write_protected_dacl(const Path& path,
                                                                     const std::vector<Grant>& grants) = 0;

    // A child process with no standard input; its output captured in full.
    virtual std::expected<ProcessResult, OsError> run_process(const Path& program,
                                                              const std::vector<OsString>& args) = 0;

    // Service control manager.
    virtual std::expected<ScHandle, OsError> open_sc_manager(std::uint32_t access) = 0;
    virtual std::expected<ScHandle, OsError> create_service(ScHandle scm, const CreateServiceParams& params) = 0;
    virtual std::expected<ScHandle, OsError> open_service(ScHandle scm, const std::string& name,
                                                          std::uint32_t access) = 0;
    virtual std::expected<void, OsError> change_config2(ScHandle service, const ServiceConfig2& config) = 0;
    virtual std::expected<OsString, OsError> query_binary_path(ScHandle service) = 0;
    virtual std::expected<std::uint32_t, OsError> query_state(ScHandle service) = 0;
    virtual std::expected<void, OsError> control_stop(ScHandle service) = 0;
    virtual std::expected<void, OsError> delete_service(ScHandle service) = 0;
    virtual void close_service_handle(ScHandle handle) = 0;

    // Registry, under HKEY_LOCAL_MACHINE. The set returns the call's status (0 is success).
    virtual std::uint32_t reg_set_string(const std::string& subkey, const std::string& value,
                                         const OsString& data) = 0;
    // The text up to its first NUL, at most `max_units` units.
    virtual std::expected<OsString, OsError> reg_get_string(const std::string& subkey, const std::string& value,
                                                            std::size_t max_units) = 0;

    // Event log: registers the source, reports one error event with one string, deregisters.
    // False when the source cannot be registered (nothing is written then).
    virtual bool report_error_event(const std::string& source, std::uint32_t event_id, const std::string& text) = 0;

    // The service process side: the control dispatcher (blocks until the service has stopped),
    // the control handler registration and the status reports.
    virtual std::expected<void, OsError> start_dispatcher(const std::string& name, ServiceMainFn service_main,
                                                          ControlHandlerFn handler) = 0;
    virtual std::expected<StatusHandle, OsError> register_handler(const std::string& name) = 0;
    virtual void set_service_status(StatusHandle handle, const ServiceStatus& status) = 0;
};

// Time for the watchdogs and waits; tests use a fake one.
class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

Clock& real_clock();

// Whether two names, as UTF-8 text, are one name to the file system, which ignores case: equal once
// every UTF-16 unit of both is mapped to upper case one to one. Windows asks the system
// (CompareStringOrdinal, ignoring case); the Linux stand-in maps with its table of Unicode's simple
// uppercase mappings. Invalid UTF-8 counts as U+FFFD.
bool same_name_ignoring_case(std::string_view a, std::string_view b);

// The back end this process uses: Windows itself, or on Linux the stand-in when it is configured
// (CORVANTIS_WINSVC_STANDIN names its directory) and otherwise a system without a service control
// manager.
Os& process_os();

}  // namespace corvantis::winsvc
