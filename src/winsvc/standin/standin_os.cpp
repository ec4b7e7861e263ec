// The stand-in back end: real files and directories, modelled security, services and registry.
#ifndef _WIN32
#include "winsvc/standin/standin_os.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>

// Passed to posix_spawn, so a spawned program inherits this process's environment unchanged.
extern char** environ;

namespace corvantis::winsvc::standin {

namespace {

namespace fs = std::filesystem;

// Carries a copy of a modelled SecurityRecord. read_security_descriptor creates it and
// restore_security_descriptor casts the SecurityBlob back to it, so any blob handed to restore
// must have come from this back end.
class StandinBlob : public SecurityBlob {
  public:
    explicit StandinBlob(SecurityRecord r) : record(std::move(r)) {}
    SecurityRecord record;
};

// Maps errno numbers to the Windows-style codes carried in OsError. ENOENT and ENOTDIR give
// different codes, and any unlisted errno, such as ENOSPC, becomes 87. It also takes posix_spawn's
// return value and std::error_code values, which hold errno numbers on Linux.
std::uint32_t errno_to_error(int error) {
    switch (error) {
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case EEXIST:
            return kErrorAlreadyExists;
        default:
            return 87;
    }
}

// Puts the level into the fault name, so one level can be failed on its own, as in
// "ChangeServiceConfig2W/7".
std::string level_name(const ServiceConfig2& config) {
    return fmt::format("ChangeServiceConfig2W/{}", config2_level(config));
}

// Serves both as the fault log detail and as the value stored in ServiceRecord::config2. Booleans
// become "1" or "0". Failure actions become the reset period followed by " type:delay" per action,
// so reset 86400 with two actions {1, 60000} gives "86400 1:60000 1:60000".
std::string config_text(const ServiceConfig2& config) {
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ConfigDescription>) return c.description;
            if constexpr (std::is_same_v<T, ConfigSidType>) return std::to_string(c.sid_type);
            if constexpr (std::is_same_v<T, ConfigDelayedAutoStart>) return c.delayed ? "1" : "0";
            if constexpr (std::is_same_v<T, ConfigFailureActionsFlag>) return c.on_non_crash_failures ? "1" : "0";
            if constexpr (std::is_same_v<T, ConfigPreshutdown>) return std::to_string(c.timeout_ms);
            if constexpr (std::is_same_v<T, ConfigFailureActions>) {
                std::string text = std::to_string(c.reset_period_secs);
                for (const FailureAction& a : c.actions) text += fmt::format(" {}:{}", a.type, a.delay_ms);
                return text;
            }
        },
        config);
}

// Appends the newline and keeps writing after short writes and EINTR. On any other error, or on a
// zero-byte write, it stops silently and drops the rest.
void write_line(int fd, const std::string& line) {
    std::string text = line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads whole lines from `fd` into `buffer`; false at the end of the stream.
bool read_lines(int fd, std::string& buffer, std::vector<std::string>& lines) {
    // Each call does one read of at most 512 bytes, so callers loop until they have a line or the
    // stream ends.
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // An interrupted read counts as the stream still being open, with no new lines, so the
    // caller's loop simply calls again.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Moves every complete line out of the buffer and keeps a trailing partial line for the next
    // call: a buffer of "ab\ncd" yields "ab" and keeps "cd".
    for (std::size_t eol; (eol = buffer.find('\n')) != std::string::npos;) {
        lines.push_back(buffer.substr(0, eol));
        buffer.erase(0, eol + 1);
    }
    return true;
}

// Runs the program with stdin on /dev/null and collects stdout and stderr separately. The result
// holds the exit code, or an error when the pipes or the spawn fail.
std::expected<ProcessResult, OsError> spawn_and_capture(const Path& program, const std::vector<OsString>& args) {
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps the original pipe descriptors out of the child. Only the copies that dup2
    // places on 1 and 2 survive exec, so the streams end when the child exits.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(OsError{errno_to_error(errno)});
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(OsError{errno_to_error(errno)});
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // words owns the argument strings so that the char pointers in argv stay valid through
    // posix_spawn. argv[0] is the program path.
    std::vector<std::string> words = {program.string()};
    for (const OsString& arg : args) words.push_back(arg);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, which is why `spawned` itself
    // is translated below.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProcessResult result;
    if (spawned == 0) {
        // Both pipes are drained together, so a child that fills one pipe cannot stall while the
        // other is being read. Index 0 is stdout. The parent's write ends are already closed, so
        // the reads end when the child closes its own.
        read_both(out_pipe[0], err_pipe[0], [&](int i, std::string_view bytes) {
            (i == 0 ? result.out : result.err).append(bytes);
        });
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // The read ends are closed before this return, so a failed spawn leaks no descriptor.
    if (spawned != 0) return std::unexpected(OsError{errno_to_error(spawned)});
    int status = 0;
    // Retries only on EINTR; the child is always reaped before the result is built.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit passes its status through. Any other end, such as death by a signal, is
    // reported as the fixed code 0xC0000005.
    result.exit_code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 0xC0000005U;
    return result;
}

// /proc/self/cmdline is NUL-separated. The first word, the program, is dropped, so "svc\0--run\0"
// gives {"--run"}.
std::vector<OsString> read_cmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<OsString> words;
    std::string word;
    while (std::getline(in, word, '\0')) words.push_back(word);
    if (!words.empty()) words.erase(words.begin());
    return words;
}

}  // namespace

// with_scm decides whether service-manager calls work at all: without it, open_sc_manager and
// start_dispatcher fail.
StandinOs::StandinOs(std::optional<fs::path> dir, bool with_scm) : store_(std::move(dir)), with_scm_(with_scm) {}

// Closes the write end of the wake pipe that start_dispatcher created, if one was made.
StandinOs::~StandinOs() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Holds every status passed to set_service_status, including those whose SetServiceStatus fault
// fired, because the status is recorded before the fault is checked.
std::vector<ServiceStatus> StandinOs::reported_statuses() {
    const std::lock_guard lock(mutex_);
    return statuses_;
}

// Overrides what module_file_name and process_arguments report, which otherwise come from /proc.
void StandinOs::set_process(Path executable, std::vector<OsString> args) {
    executable_ = std::move(executable);
    args_ = std::move(args);
}

// With a clock, control_stop leaves a service in state 3 until stop_takes has passed; the next
// query_state after that makes it stopped. Setting this drops any stops still pending.
void StandinOs::set_stop_delay(Clock* clock, std::chrono::milliseconds stop_takes) {
    stop_clock_ = clock;
    stop_takes_ = stop_takes;
    stop_requested_.clear();
}

std::optional<std::string> StandinOs::env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The injected fault is checked first, then the override, and only then the link /proc/self/exe.
std::expected<Path, OsError> StandinOs::module_file_name() {
    if (auto code = store_.fault("GetModuleFileNameW")) return std::unexpected(OsError{code});
    if (executable_) return *executable_;
    std::error_code ec;
    Path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(OsError{kErrorFileNotFound});
    return exe;
}

std::vector<OsString> StandinOs::process_arguments() {
    if (args_) return *args_;
    return read_cmdline();
}

std::string StandinOs::error_message(std::uint32_t code) {
    return standin::error_message(code);
}

// Makes the path absolute against the working directory and normalizes it lexically, without
// resolving links: "a/../b/./c" becomes "<cwd>/b/c".
std::expected<Path, OsError> StandinOs::full_path_name(const Path& path) {
    if (auto code = store_.fault("GetFullPathNameW")) return std::unexpected(OsError{code});
    std::error_code ec;
    Path absolute = fs::absolute(path, ec);
    if (ec) return std::unexpected(OsError{errno_to_error(ec.value())});
    return absolute.lexically_normal();
}

// stat follows links, so a dangling symlink counts as absent.
bool StandinOs::exists(const Path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool StandinOs::is_directory(const Path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat describes the link itself, so any symlink, even one to a file, reads as 0x400 | 0x10. A
// missing path returns kNoFile as a value, not as an error.
std::expected<std::uint32_t, OsError> StandinOs::link_attributes(const Path& path) {
    if (auto code = store_.fault("GetFileAttributesW", path.string())) return std::unexpected(OsError{code});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return kNoFile;
        return std::unexpected(OsError{errno_to_error(errno)});
    }
    if (S_ISLNK(st.st_mode)) return 0x400U | 0x10U;
    return S_ISDIR(st.st_mode) ? 0x10U : 0x80U;
}

// realpath resolves every link and fails when the path does not exist.
std::expected<Path, OsError> StandinOs::final_path(const Path& path) {
    if (auto code = store_.fault("GetFinalPathNameByHandleW", path.string())) return std::unexpected(OsError{code});
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(OsError{errno_to_error(errno)});
    return Path(buffer);
}

// The directory gets its modelled security only after mkdir succeeds. It is owned by the running
// account and inherits its parent's list, as new_directory_security builds it.
std::expected<void, OsError> StandinOs::create_directory(const Path& path) {
    if (auto code = store_.fault("CreateDirectoryW", path.string())) return std::unexpected(OsError{code});
    if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(OsError{errno_to_error(errno)});
    store_.with([&](Model& model) { model.security[security_key(path)] = new_directory_security(model, path); });
    return {};
}

// Collects the missing ancestors from the path upward, stopping at the first one that exists or at
// the root (where parent_path equals the path). It then creates them from the top down, so each
// inherits from a parent that is already modelled. With /a existing, /a/b/c creates /a/b and then
// /a/b/c.
std::expected<void, OsError> StandinOs::create_directories(const Path& path) {
    if (auto code = store_.fault("CreateDirectoryW", path.string())) return std::unexpected(OsError{code});
    std::vector<Path> missing;
    for (Path p = path; !p.empty() && !exists(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // An EEXIST from a concurrent creator is accepted, and the directory still gets a fresh
        // model entry.
        if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(OsError{errno_to_error(errno)});
        store_.with([&](Model& model) { model.security[security_key(*it)] = new_directory_security(model, *it); });
    }
    // Covers a path that already exists as something other than a directory, such as a file.
    if (!is_directory(path)) return std::unexpected(OsError{kErrorAlreadyExists});
    return {};
}

// The fault is only counted and logged, and its code is ignored. A failed rmdir, for example on a
// non-empty directory, is silent, and the security entry is dropped only when the removal
// succeeds.
void StandinOs::remove_empty_directory(const Path& path) {
    store_.fault("RemoveDirectoryW", path.string());
    const std::string key = security_key(path);
    if (::rmdir(path.c_str()) == 0) store_.with([&](Model& model) { model.security.erase(key); });
}

std::expected<Sid, OsError> StandinOs::owner_of(const Path& path) {
    if (auto code = store_.fault("GetNamedSecurityInfoW/owner", path.string())) return std::unexpected(OsError{code});
    if (!exists(path)) return std::unexpected(OsError{kErrorFileNotFound});
    // Returns the owner of the effective record (a default one when none is stored), turned into
    // binary form.
    return store_.with([&](Model& model) { return sid_from_text(security_of(model, path).owner); });
}

std::optional<Sid> StandinOs::well_known_sid(WellKnownSid which) {
    if (store_.fault("CreateWellKnownSid") != 0) return std::nullopt;
    // Any value other than LocalSystem yields the Administrators SID.
    return sid_from_text(which == WellKnownSid::LocalSystem ? kSystemSid : kAdministratorsSid);
}

std::optional<Sid> StandinOs::process_user_sid() {
    if (store_.fault("GetTokenInformation") != 0) return std::nullopt;
    return store_.with([](Model& model) { return sid_from_text(model.current_user); });
}

std::optional<Sid> StandinOs::account_sid(const std::string& account) {
    if (store_.fault("LookupAccountNameW", account) != 0) return std::nullopt;
    // Resolution follows account_to_sid, so a service account resolves only while its service
    // exists. An unresolved name looks the same as a fault: nullopt.
    auto text = store_.with([&](Model& model) { return account_to_sid(model, account); });
    if (!text) return std::nullopt;
    return sid_from_text(*text);
}

std::optional<std::string> StandinOs::lookup_account_name(const Sid& sid) {
    if (store_.fault("LookupAccountSidW") != 0) return std::nullopt;
    return store_.with([&](Model& model) -> std::optional<std::string> {
        // A linear search comparing text forms; the first matching account wins.
        for (const AccountRecord& a : model.accounts) {
            if (a.sid == sid_to_text(sid)) return a.name;
        }
        return std::nullopt;
    });
}

std::optional<std::vector<std::string>> StandinOs::local_groups(const std::string& account) {
    if (store_.fault("NetUserGetLocalGroups", account) != 0) return std::nullopt;
    return store_.with([&](Model& model) -> std::optional<std::vector<std::string>> {
        for (const AccountRecord& a : model.accounts) {
            if (a.name == account) return a.groups;
        }
        return std::nullopt;
    });
}

std::expected<std::unique_ptr<SecurityBlob>, OsError> StandinOs::read_security_descriptor(const Path& path) {
    if (auto code = store_.fault("GetNamedSecurityInfoW/dacl", path.string())) return std::unexpected(OsError{code});
    if (!exists(path)) return std::unexpected(OsError{kErrorFileNotFound});
    return store_.with([&](Model& model) -> std::unique_ptr<SecurityBlob> {
        // The blob is a snapshot: later changes to the model do not reach it.
        return std::make_unique<StandinBlob>(security_of(model, path));
    });
}

std::expected<void, DaclRestoreError> StandinOs::restore_security_descriptor(const Path& path,
                                                                             const SecurityBlob& saved) {
    // The first field of DaclRestoreError is true only for this first fault point and false for
    // every failure after it.
    if (auto code = store_.fault("GetSecurityDescriptorDacl")) return std::unexpected(DaclRestoreError{true, {code}});
    if (auto code = store_.fault("SetNamedSecurityInfoW", path.string()))
        return std::unexpected(DaclRestoreError{false, {code}});
    if (!exists(path)) return std::unexpected(DaclRestoreError{false, {kErrorFileNotFound}});
    const auto& blob = static_cast<const StandinBlob&>(saved);
    store_.with([&](Model& model) {
        // Only the list, its protection and its presence come from the saved blob. The current
        // owner is kept.
        SecurityRecord record = security_of(model, path);
        record.aces = blob.record.aces;
        record.is_protected = blob.record.is_protected;
        record.dacl_present = blob.record.dacl_present;
        model.security[security_key(path)] = record;
    });
    return {};
}

std::expected<std::optional<std::vector<AceView>>, OsError> StandinOs::read_dacl(const Path& path) {
    if (auto code = store_.fault("GetNamedSecurityInfoW/dacl", path.string())) return std::unexpected(OsError{code});
    if (!exists(path)) return std::unexpected(OsError{kErrorFileNotFound});
    const SecurityRecord record = store_.with([&](Model& model) { return security_of(model, path); });
    // A missing DACL comes back as an empty optional, which differs from a present but empty list.
    if (!record.dacl_present) return std::optional<std::vector<AceView>>();
    std::vector<AceView> out;
    for (const AceRecord& ace : record.aces) {
        Sid sid = sid_from_text(ace.sid);
        // The size field is 8 plus the SID's binary length, so S-1-5-18, which is 12 bytes, gives
        // 20.
        out.push_back({ace.type, ace.flags, static_cast<std::uint16_t>(8 + sid.size()), ace.mask, std::move(sid)});
    }
    return std::optional<std::vector<AceView>>(std::move(out));
}

std::expected<void, DaclWriteError> StandinOs::write_protected_dacl(const Path& path, const std::vector<Grant>& grants) {
    if (auto code = store_.fault("SetEntriesInAclW")) return std::unexpected(DaclWriteError{true, {code}});
    if (auto code = store_.fault("SetNamedSecurityInfoW", path.string()))
        return std::unexpected(DaclWriteError{false, {code}});
    if (!exists(path)) return std::unexpected(DaclWriteError{false, {kErrorFileNotFound}});
    store_.with([&](Model& model) {
        SecurityRecord record = security_of(model, path);
        record.is_protected = true;
        record.dacl_present = true;
        record.aces.clear();
        // Every grant becomes one entry of type 0 with flags 0x3. The new list replaces all
        // earlier entries and is marked protected, and the owner is kept.
        for (const Grant& grant : grants) record.aces.push_back({0, 0x3, grant.mask, sid_to_text(grant.sid)});
        model.security[security_key(path)] = record;
    });
    return {};
}

std::expected<ProcessResult, OsError> StandinOs::run_process(const Path& program, const std::vector<OsString>& args) {
    std::string line = program.string();
    // The logged command line is the program and its arguments joined by spaces, so a fault can
    // match the whole invocation.
    for (const OsString& arg : args) line += " " + arg;
    if (auto code = store_.fault("CreateProcessW", line)) return std::unexpected(OsError{code});
    if (store_.dir()) return spawn_and_capture(program, args);
    // Without a shared directory the double runs in this process, on the same model.
    if (program.filename() != "icacls.exe") return std::unexpected(OsError{kErrorFileNotFound});
    return run_icacls_double(store_, std::vector<std::string>(args.begin(), args.end()));
}

std::optional<std::string> StandinOs::service_of(ScHandle handle) {
    const std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    // Handles from open_sc_manager map to an empty name, so they are never accepted as service
    // handles.
    if (it == handles_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::expected<ScHandle, OsError> StandinOs::open_sc_manager(std::uint32_t access) {
    if (auto code = store_.fault("OpenSCManagerW", fmt::format("{:#x}", access))) return std::unexpected(OsError{code});
    if (!with_scm_) return std::unexpected(OsError{kErrorCallNotImplemented});
    const std::lock_guard lock(mutex_);
    // Handle numbers grow by one per open in this object. The manager handle stores an empty name.
    handles_[next_handle_] = "";
    return next_handle_++;
}

std::expected<ScHandle, OsError> StandinOs::create_service(ScHandle, const CreateServiceParams& p) {
    std::string deps;
    // Joins the dependencies with commas: {"Tcpip", "Dnscache"} becomes "Tcpip,Dnscache", both in
    // the log and in the record.
    for (const std::string& d : p.dependencies) deps += (deps.empty() ? "" : ",") + d;
    const std::string detail = fmt::format("{} access={:#x} type={:#x} start={} error={} deps={} account={} cmd={}",
                                           p.name, p.desired_access, p.service_type, p.start_type, p.error_control, deps,
                                           p.account, p.binary_path);
    if (auto code = store_.fault("CreateServiceW", detail)) return std::unexpected(OsError{code});
    const bool created = store_.with([&](Model& model) {
        // A duplicate name changes nothing and allocates no handle. A new record starts in state
        // 1, stopped.
        if (model.services.contains(p.name)) return false;
        ServiceRecord record;
        record.name = p.name;
        record.display_name = p.display_name;
        record.service_type = p.service_type;
        record.start_type = p.start_type;
        record.error_control = p.error_control;
        record.binary_path = p.binary_path;
        record.dependencies = deps;
        record.account = p.account;
        model.services[p.name] = record;
        return true;
    });
    if (!created) return std::unexpected(OsError{kErrorServiceExists});
    // The handle table has its own mutex, taken only after the store's lock has been released.
    const std::lock_guard lock(mutex_);
    handles_[next_handle_] = p.name;
    return next_handle_++;
}

std::expected<ScHandle, OsError> StandinOs::open_service(ScHandle, const std::string& name, std::uint32_t access) {
    if (auto code = store_.fault("OpenServiceW", fmt::format("{} {:#x}", name, access)))
        return std::unexpected(OsError{code});
    // The handle keeps only the name. If the service is deleted later, calls through the handle
    // see it as missing.
    if (!store_.with([&](Model& model) { return model.services.contains(name); }))
        return std::unexpected(OsError{kErrorServiceDoesNotExist});
    const std::lock_guard lock(mutex_);
    handles_[next_handle_] = name;
    return next_handle_++;
}

std::expected<void, OsError> StandinOs::change_config2(ScHandle service, const ServiceConfig2& config) {
    if (auto code = store_.fault(level_name(config), config_text(config))) return std::unexpected(OsError{code});
    auto name = service_of(service);
    // Checked after the fault, so an injected fault takes effect even for an unknown handle. An
    // unknown handle gives error 6. A handle whose service was deleted succeeds and stores
    // nothing.
    if (!name) return std::unexpected(OsError{6});
    store_.with([&](Model& model) {
        if (auto it = model.services.find(*name); it != model.services.end())
            it->second.config2[std::to_string(config2_level(config))] = config_text(config);
    });
    return {};
}

std::expected<OsString, OsError> StandinOs::query_binary_path(ScHandle service) {
    if (auto code = store_.fault("QueryServiceConfigW")) return std::unexpected(OsError{code});
    auto name = service_of(service);
    auto path = store_.with([&](Model& model) -> std::optional<std::string> {
        // An unknown handle and a deleted service both report that the service does not exist.
        if (!name || !model.services.contains(*name)) return std::nullopt;
        return model.services[*name].binary_path;
    });
    if (!path) return std::unexpected(OsError{kErrorServiceDoesNotExist});
    return *path;
}

std::expected<std::uint32_t, OsError> StandinOs::query_state(ScHandle service) {
    if (auto code = store_.fault("QueryServiceStatusEx")) return std::unexpected(OsError{code});
    auto name = service_of(service);
    if (!name) return std::unexpected(OsError{6});
    // A pending delayed stop completes on the first query after stop_takes has passed. If the stop
    // came at t=0 with 500 ms, a query at 400 ms still sees 3 and one at 500 ms sees 1.
    if (stop_clock_ != nullptr) {
        if (auto it = stop_requested_.find(*name);
            it != stop_requested_.end() && stop_clock_->now() >= it->second + stop_takes_) {
            store_.with([&](Model& model) { model.services[*name].state = 1; });
            stop_requested_.erase(it);
        }
    }
    auto state = store_.with([&](Model& model) -> std::optional<std::uint32_t> {
        if (!model.services.contains(*name)) return std::nullopt;
        return model.services[*name].state;
    });
    if (!state) return std::unexpected(OsError{kErrorServiceDoesNotExist});
    return *state;
}

std::expected<void, OsError> StandinOs::control_stop(ScHandle service) {
    if (auto code = store_.fault("ControlService")) return std::unexpected(OsError{code});
    auto name = service_of(service);
    if (!name) return std::unexpected(OsError{6});
    // Going through query_state also settles any delayed stop and can fire its own
    // QueryServiceStatusEx fault.
    auto state = query_state(service);
    if (!state) return std::unexpected(state.error());
    if (*state == 1) return std::unexpected(OsError{kErrorServiceNotActive});
    // A harness running the service is recognised by scm.sock in the store directory; with no
    // directory there is no harness.
    const auto socket_path = store_.dir() ? std::optional<Path>(*store_.dir() / "scm.sock") : std::nullopt;
    if (socket_path && exists(*socket_path)) {
        // A running service belongs to the harness: it delivers the control and brings the answer.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf cuts a path longer than sun_path down to its size.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path->c_str());
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (fd >= 0) ::close(fd);
            // A failed socket or connect is reported as 1061.
            return std::unexpected(OsError{1061});
        }
        // The harness protocol is the line "control <name> 1", answered by one line whose number
        // is the error code, with 0 meaning success. If the harness closes the connection before
        // sending a line, the result is 1061.
        write_line(fd, fmt::format("control {} 1", *name));
        std::string buffer;
        std::vector<std::string> lines;
        while (lines.empty() && read_lines(fd, buffer, lines)) {
        }
        ::close(fd);
        const std::uint32_t answer = lines.empty() ? 1061 : static_cast<std::uint32_t>(std::atoi(lines[0].c_str()));
        if (answer != 0) return std::unexpected(OsError{answer});
        return {};
    }
    // With no harness, a delay clock leaves the service in state 3 and records when the stop
    // began. Without a clock it stops at once.
    if (stop_clock_ != nullptr) {
        stop_requested_[*name] = stop_clock_->now();
        store_.with([&](Model& model) { model.services[*name].state = 3; });
    } else {
        store_.with([&](Model& model) { model.services[*name].state = 1; });
    }
    return {};
}

std::expected<void, OsError> StandinOs::delete_service(ScHandle service) {
    if (auto code = store_.fault("DeleteService")) return std::unexpected(OsError{code});
    auto name = service_of(service);
    if (!name) return std::unexpected(OsError{6});
    store_.with([&](Model& model) {
        model.services.erase(*name);
        // The trailing backslash keeps deleting "Svc" from removing values under "Svc2". The
        // handle stays in the table until it is closed.
        const std::string prefix = fmt::format("SYSTEM\\CurrentControlSet\\Services\\{}\\", *name);
        std::erase_if(model.registry, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    });
    return {};
}

void StandinOs::close_service_handle(ScHandle handle) {
    // The fault is only counted and logged; the handle is removed in any case.
    store_.fault("CloseServiceHandle", fmt::format("{:#x}", handle));
    const std::lock_guard lock(mutex_);
    handles_.erase(handle);
}

std::uint32_t StandinOs::reg_set_string(const std::string& subkey, const std::string& value, const OsString& data) {
    if (auto code = store_.fault("RegSetKeyValueW", fmt::format("{} {}", subkey, value))) return code;
    // Registry entries are keyed as subkey, tab, value name. The return value is the error code
    // itself, with 0 meaning success.
    store_.with([&](Model& model) { model.registry[subkey + "\t" + value] = data; });
    return 0;
}

std::expected<OsString, OsError> StandinOs::reg_get_string(const std::string& subkey, const std::string& value,
                                                           std::size_t max_units) {
    if (auto code = store_.fault("RegGetValueW", fmt::format("{} {}", subkey, value))) return std::unexpected(OsError{code});
    auto data = store_.with([&](Model& model) -> std::optional<std::string> {
        auto it = model.registry.find(subkey + "\t" + value);
        if (it == model.registry.end()) return std::nullopt;
        return it->second;
    });
    if (!data) return std::unexpected(OsError{kErrorFileNotFound});
    // max_units counts the terminator, so a 5-character value fails with 234 when max_units is 5
    // and succeeds when it is 6. The returned text stops at the first NUL.
    if (data->size() + 1 > max_units) return std::unexpected(OsError{234});
    return data->substr(0, data->find('\0'));
}

bool StandinOs::report_error_event(const std::string& source, std::uint32_t event_id, const std::string& text) {
    if (store_.fault("RegisterEventSourceW", source) != 0) return false;
    // Only a fault when registering the source returns false. A ReportEventW fault still returns
    // true but records no event. Stored events have type 1.
    if (store_.fault("ReportEventW") != 0) return true;
    store_.with([&](Model& model) { model.events.push_back({source, 1, event_id, text}); });
    return true;
}

void StandinOs::send_to_scm(const std::string& line) {
    // The dispatcher thread and the service's main thread both write to the harness, so writes are
    // serialized. Before start_dispatcher sets scm_fd_ this does nothing.
    const std::lock_guard lock(scm_write_mutex_);
    if (scm_fd_ >= 0) write_line(scm_fd_, line);
}

std::expected<void, OsError> StandinOs::start_dispatcher(const std::string& name, ServiceMainFn service_main,
                                                         ControlHandlerFn handler) {
    if (auto code = store_.fault("StartServiceCtrlDispatcherW", name)) return std::unexpected(OsError{code});
    // The environment variable holds the number of an inherited descriptor connected to the
    // harness.
    const char* pipe_text = std::getenv(kScmPipeVariable);
    if (!with_scm_ || pipe_text == nullptr) return std::unexpected(OsError{kErrorFailedServiceControllerConnect});
    int wake[2];
    // A self-pipe lets set_service_status wake the poll loop once the service reports that it has
    // stopped.
    if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(OsError{kErrorAccessDenied});
    {
        const std::lock_guard lock(scm_write_mutex_);
        // Both descriptors are set under the write mutex because set_service_status, on the
        // service thread, reads them under the same mutex.
        scm_fd_ = std::atoi(pipe_text);
        wake_fd_ = wake[1];
    }
    send_to_scm(fmt::format("dispatch {}", name));
    std::thread main_thread;
    std::string buffer;
    bool running = true;
    while (running) {
        // The wake pipe wins: once it is readable the loop ends, even if control lines are still
        // waiting.
        pollfd fds[2] = {{scm_fd_, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;  // the service reported SERVICE_STOPPED
        if (fds[0].revents == 0) continue;
        std::vector<std::string> lines;
        // At the end of the stream the loop stops, but lines already read in this call are still
        // handled.
        running = read_lines(scm_fd_, buffer, lines);
        for (const std::string& line : lines) {
            // Only the first "start" launches service_main; later ones are ignored.
            if (line == "start" && !main_thread.joinable()) {
                main_thread = std::thread(service_main);
            } else if (line.starts_with("control ")) {
                // The number after "control " goes to the handler, so "control 1" calls handler(1)
                // and sends back "answer <result>".
                const auto code = static_cast<std::uint32_t>(std::atoi(line.c_str() + 8));
                send_to_scm(fmt::format("answer {}", handler(code)));
            }
        }
    }
    // start_dispatcher returns only after service_main has finished.
    if (main_thread.joinable()) main_thread.join();
    ::close(wake[0]);
    return {};
}

std::expected<StatusHandle, OsError> StandinOs::register_handler(const std::string& name) {
    if (auto code = store_.fault("RegisterServiceCtrlHandlerExW", name)) return std::unexpected(OsError{code});
    send_to_scm(fmt::format("register {}", name));
    // Always returns status handle 1. The control handler in use is the one given to
    // start_dispatcher.
    return 1;
}

void StandinOs::set_service_status(StatusHandle, const ServiceStatus& s) {
    {
        const std::lock_guard lock(mutex_);
        statuses_.push_back(s);
    }
    if (store_.fault("SetServiceStatus") != 0) return;
    // The line sends the state, the accepted controls in hex, both exit codes, the checkpoint and
    // the wait hint, in that order.
    send_to_scm(fmt::format("status {} {:#x} {} {} {} {}", s.current_state, s.controls_accepted, s.win32_exit_code,
                            s.service_specific_exit_code, s.checkpoint, s.wait_hint_ms));
    // State 1, stopped, writes to the wake pipe, which ends the loop in start_dispatcher.
    if (s.current_state == 1) {
        const std::lock_guard lock(scm_write_mutex_);
        if (wake_fd_ >= 0) write_line(wake_fd_, "stopped");
    }
}

}  // namespace corvantis::winsvc::standin
#endif
