// The Linux stand-in for the Windows calls of the service host, over the model of model.hpp. Files
// and directories are the real ones; owners and access lists, services, registry and event log
// come from the model; a service process reaches the SCM harness through an inherited socket.
#pragma once
#ifndef _WIN32

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "winsvc/os.hpp"
#include "winsvc/standin/model.hpp"

namespace corvantis::winsvc::standin {

// The environment variables that configure the stand-in and connect a service to the harness.
inline constexpr const char* kStandinDirVariable = "CORVANTIS_WINSVC_STANDIN";
inline constexpr const char* kScmPipeVariable = "CORVANTIS_SCM_PIPE";

class StandinOs : public Os {
  public:
    // `with_scm` false models a process on a machine whose service control manager it cannot reach.
    StandinOs(std::optional<std::filesystem::path> dir, bool with_scm = true);
    ~StandinOs() override;

    Store& store() { return store_; }
    // Every status report this process sent, in order.
    std::vector<ServiceStatus> reported_statuses();
    // Test hooks: the executable path and arguments this process reports, and a clock that makes a
    // stop request take `stop_takes` on the model's services.
    void set_process(Path executable, std::vector<OsString> args);
    void set_stop_delay(Clock* clock, std::chrono::milliseconds stop_takes);

    std::optional<std::string> env(const std::string& name) override;
    std::expected<Path, OsError> module_file_name() override;
    std::vector<OsString> process_arguments() override;
    std::string error_message(std::uint32_t code) override;
    std::expected<Path, OsError> full_path_name(const Path& path) override;
    bool exists(const Path& path) override;
    bool is_directory(const Path& path) override;
    std::expected<std::uint32_t, OsError> link_attributes(const Path& path) override;
    std::expected<Path, OsError> final_path(const Path& path) override;
    std::expected<void, OsError> create_directory(const Path& path) override;
    std::expected<void, OsError> create_directories(const Path& path) override;
    void remove_empty_directory(const Path& path) override;
    std::expected<Sid, OsError> owner_of(const Path& path) override;
    std::optional<Sid> well_known_sid(WellKnownSid which) override;
    std::optional<Sid> process_user_sid() override;
    std::optional<Sid> account_sid(const std::string& account) override;
    std::optional<std::string> lookup_account_name(const Sid& sid) override;
    std::optional<std::vector<std::string>> local_groups(const std::string& account) override;
    std::expected<std::unique_ptr<SecurityBlob>, OsError> read_security_descriptor(const Path& path) override;
    std::expected<void, DaclRestoreError> restore_security_descriptor(const Path& path,
                                                                      const SecurityBlob& saved) override;
    std::expected<std::optional<std::vector<AceView>>, OsError> read_dacl(const Path& path) override;
    std::expected<void, DaclWriteError> write_protected_dacl(const Path& path, const std::vector<Grant>& grants) override;
    std::expected<ProcessResult, OsError> run_process(const Path& program, const std::vector<OsString>& args) override;
    std::expected<ScHandle, OsError> open_sc_manager(std::uint32_t access) override;
    std::expected<ScHandle, OsError> create_service(ScHandle scm, const CreateServiceParams& params) override;
    std::expected<ScHandle, OsError> open_service(ScHandle scm, const std::string& name, std::uint32_t access) override;
    std::expected<void, OsError> change_config2(ScHandle service, const ServiceConfig2& config) override;
    std::expected<OsString, OsError> query_binary_path(ScHandle service) override;
    std::expected<std::uint32_t, OsError> query_state(ScHandle service) override;
    std::expected<void, OsError> control_stop(ScHandle service) override;
    std::expected<void, OsError> delete_service(ScHandle service) override;
    void close_service_handle(ScHandle handle) override;
    std::uint32_t reg_set_string(const std::string& subkey, const std::string& value, const OsString& data) override;
    std::expected<OsString, OsError> reg_get_string(const std::string& subkey, const std::string& value,
                                                    std::size_t max_units) override;
    bool report_error_event(const std::string& source, std::uint32_t event_id, const std::string& text) override;
    std::expected<void, OsError> start_dispatcher(const std::string& name, ServiceMainFn service_main,
                                                  ControlHandlerFn handler) override;
    std::expected<StatusHandle, OsError> register_handler(const std::string& name) override;
    void set_service_status(StatusHandle handle, const ServiceStatus& status) override;

  private:
    std::optional<std::string> service_of(ScHandle handle);
    void send_to_scm(const std::string& line);

    Store store_;
    bool with_scm_;
    std::mutex mutex_;
    std::map<ScHandle, std::string> handles_;  // "" for the SCM itself
    ScHandle next_handle_ = 0x100;
    std::vector<ServiceStatus> statuses_;
    std::optional<Path> executable_;
    std::optional<std::vector<OsString>> args_;
    Clock* stop_clock_ = nullptr;
    std::chrono::milliseconds stop_takes_{0};
    std::map<std::string, Clock::time_point> stop_requested_;
    int scm_fd_ = -1;
    int wake_fd_ = -1;  // written when the service reports SERVICE_STOPPED
    std::mutex scm_write_mutex_;
};

// The icacls.exe double: grants and removals on the model's access lists. Returns the exit code and
// what the tool prints.
ProcessResult run_icacls_double(Store& store, const std::vector<std::string>& args);

}  // namespace corvantis::winsvc::standin

#endif
