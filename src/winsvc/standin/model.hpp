// The stand-in's model of a Windows machine for the service host on Linux: services database,
// registry, event log, accounts, security descriptors of directories and injected faults. It lives
// in memory, or in a directory of small tab-separated files that several processes (the installing
// command, the service, the icacls double, the SCM harness) share under a file lock.
#pragma once
#ifndef _WIN32

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvantis::winsvc::standin {

struct AceRecord {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t mask = 0;
    std::string sid;  // S-1-...
    friend bool operator==(const AceRecord&, const AceRecord&) = default;
};

struct SecurityRecord {
    std::string owner;
    bool is_protected = false;
    bool dacl_present = true;
    std::vector<AceRecord> aces;
    friend bool operator==(const SecurityRecord&, const SecurityRecord&) = default;
};

struct ServiceRecord {
    std::string name;
    std::string display_name;
    std::uint32_t service_type = 0;
    std::uint32_t start_type = 0;
    std::uint32_t error_control = 0;
    std::string binary_path;
    std::string dependencies;  // comma-separated
    std::string account;
    std::map<std::string, std::string> config2;  // level name -> value text
    std::uint32_t state = 1;                      // SERVICE_STOPPED
};

struct EventRecord {
    std::string source;
    std::uint32_t type = 0;
    std::uint32_t event_id = 0;
    std::string text;
};

struct AccountRecord {
    std::string sid;
    std::string name;  // DOMAIN\user
    std::vector<std::string> groups;
};

struct FaultRecord {
    std::string call;        // for example "ChangeServiceConfig2W/7" or "icacls /grant"
    std::uint32_t code = 0;  // the error the call fails with
    std::uint32_t nth = 0;   // 0: every call; n: only the n-th call in this process
};

struct Model {
    std::map<std::string, ServiceRecord> services;
    std::map<std::string, std::string> registry;  // "key\tvalue" -> data
    std::vector<EventRecord> events;
    std::map<std::string, SecurityRecord> security;  // by canonical path
    std::vector<AccountRecord> accounts;
    std::string current_user;  // SID of the running account
    std::vector<FaultRecord> faults;
    std::vector<std::string> calls;  // every platform call made, in order
};

inline constexpr const char* kSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";
inline constexpr const char* kUsersSid = "S-1-5-32-545";
inline constexpr const char* kDefaultUserSid = "S-1-5-21-1000-1000-1000-1001";

// The model with its defaults: SYSTEM, Administrators, Users and an operator account that is an
// administrator and runs the commands.
Model default_model();

// A model shared by every user in this process, optionally backed by a directory.
class Store {
  public:
    explicit Store(std::optional<std::filesystem::path> dir);
    const std::optional<std::filesystem::path>& dir() const { return dir_; }

    // Runs `f` on the current model under the process lock and, when backed by a directory,
    // under the file lock, reading the files before and writing them after.
    // Nested calls share the outer one's lock and files.
    template <class F>
    decltype(auto) with(F&& f) {
        const std::lock_guard lock(mutex_);
        struct Scope {
            Store& store;
            bool outer;
            FileLock file_lock;
            explicit Scope(Store& s) : store(s), outer(s.depth_ == 0), file_lock(s, outer) {
                if (outer) store.load();
                ++store.depth_;
            }
            ~Scope() {
                --store.depth_;
                if (outer) store.save();
            }
        } scope(*this);
        return f(model_);
    }

    // The error a call fails with, or 0. Counts the call and logs it.
    std::uint32_t fault(const std::string& call, const std::string& detail = "");

  private:
    struct FileLock {
        FileLock(Store& store, bool take);
        ~FileLock();
        int fd = -1;
    };
    void load();
    void save();

    std::optional<std::filesystem::path> dir_;
    std::recursive_mutex mutex_;
    Model model_;
    std::map<std::string, std::uint32_t> counts_;
    int depth_ = 0;
};

// Canonical key of a path in the security table.
std::string security_key(const std::filesystem::path& path);

// Text forms of SIDs and their binary forms.
std::vector<std::uint8_t> sid_from_text(const std::string& text);
std::string sid_to_text(const std::vector<std::uint8_t>& sid);
// The SID of an account name ("NT SERVICE\x", "BUILTIN\Users", ...) in the model; nothing when
// it does not resolve (a service account resolves only while its service exists).
std::optional<std::string> account_to_sid(const Model& model, const std::string& account);

// The effective security record of an existing path (a default one when the model has none).
SecurityRecord security_of(const Model& model, const std::filesystem::path& path);
// What a directory created now gets: owned by the running account, inheriting its parent's list.
SecurityRecord new_directory_security(const Model& model, const std::filesystem::path& path);

// Reads two descriptors until both have ended, handing each chunk to `on_chunk(index, bytes)`.
void read_both(int first, int second, const std::function<void(int, std::string_view)>& on_chunk);

// The table of messages of the error codes the stand-in produces.
std::string error_message(std::uint32_t code);

}  // namespace corvantis::winsvc::standin

#endif
