// Installation: read-only checks, creation, configuration, then the summary or the rollback.
#include "winsvc/install.hpp"

#include <fmt/format.h>

#include "winsvc/command_line.hpp"
#include "winsvc/paths.hpp"
#include "winsvc/text.hpp"

namespace corvantis::winsvc {

namespace {

constexpr std::uint32_t kScManagerConnectAndCreate = 0x3;
constexpr std::uint32_t kServiceAccessForInstall = 0x10013;
constexpr std::uint32_t kOwnProcess = 0x10;
constexpr std::uint32_t kAutoStart = 2;
constexpr std::uint32_t kErrorNormal = 1;

CommandOutcome failure(const std::string& message) {
    // Exit code 1, nothing on standard output, and the message on standard error with an "Error: "
    // prefix.
    return CommandOutcome{1, "", fmt::format("Error: {}\n", message)};
}

// Undoes what configure_service recorded and says what was undone.
std::string roll_back(Os& os, ScHandle service, InstallProgress& progress) {
    // The service is deleted first. Each failure is added to the note and does not stop the
    // remaining undo steps.
    std::string note;
    if (auto deleted = os.delete_service(service)) {
        note = "the service was removed again";
    } else {
        note = fmt::format("removing the service also failed: {}", service_error_text(os, deleted.error()));
    }
    const auto restore = [&](const std::optional<SavedDirAcl>& saved) {
        if (!saved) return;
        if (auto restored = restore_dir_acl(os, *saved)) {
            note += fmt::format("; the permissions of {} were restored", display(saved->path));
        } else {
            note += fmt::format("; {}", restored.error());
        }
    };
    restore(progress.saved_log_dir_acl);
    // Only a directory this install created is removed, and only if empty. The result is not
    // checked.
    if (progress.created_log_dir) os.remove_empty_directory(*progress.created_log_dir);
    restore(progress.saved_tls_dir_acl);
    if (progress.created_tls_dir) os.remove_empty_directory(*progress.created_tls_dir);
    return note;
}

std::string summary(const std::string& name, const std::string& account, const InstallOptions& options,
                    const Path& log_path, const InstallProgress& progress) {
    std::string out = fmt::format("Installed service '{}' (account {}, {}; not started).\n", name, account,
                                  options.delayed_auto_start ? "automatic, delayed start" : "automatic start");
    out += fmt::format("Log file: {}\n", display(log_path));
    if (progress.prepared_tls_dir)
        out += fmt::format("TLS directory: {} (the service creates cert.pem and key.pem there on its first start).\n",
                           display(*progress.prepared_tls_dir));
    out += fmt::format("Grant the account read access to its config file, then: Start-Service {}\n", name);
    return out;
}

// The read-only half: the service command line, the log path and its directory, all checked.
struct Plan {
    Path executable;
    OsString command_line;
    Path log_path;
    Path log_dir;
};

std::expected<Plan, std::string> plan_installation(Os& os, const std::string& name) {
    Plan plan;
    auto executable = os.module_file_name();
    if (!executable) return std::unexpected(os_error_text(os, executable.error()));
    plan.executable = *executable;
    auto arguments = build_service_arguments(os, os.process_arguments(), name);
    if (!arguments) return std::unexpected(arguments.error());
    plan.command_line = build_command_line(plan.executable.native(), arguments->args);
    // Without --log-file the default log path for NAME is used.
    plan.log_path = arguments->log_path ? *arguments->log_path : default_log_path(os, name);
    auto log_dir = parent_dir(plan.log_path);
    if (!log_dir) return std::unexpected(std::string("--log-file has no directory"));
    plan.log_dir = *log_dir;
    // The directory's location is checked against the executable before anything is created.
    if (auto location = check_log_dir_location(os, plan.log_dir, plan.executable); !location)
        return std::unexpected(location.error());
    // Only the default directory may already exist, because the account gets modify access to
    // whatever directory is used.
    if (!is_default_log_dir(os, plan.log_dir) && os.exists(plan.log_dir))
        return std::unexpected(fmt::format(
            "log directory {} already exists; the service account gets modify access to its log directory, so a "
            "directory other than the default {} must be a new one that the install creates",
            display(plan.log_dir), display(default_log_dir(os))));
    // The last read-only check; nothing on the system has changed before plan returns.
    if (auto links = check_log_dir_links(os, plan.log_dir); !links) return std::unexpected(links.error());
    return plan;
}

}  // namespace

CommandOutcome install_service_core(Os& os, const std::string& name, const InstallOptions& options) {
    auto plan = plan_installation(os, name);
    if (!plan) return failure(plan.error());
    // Each service runs as its own virtual account named after it.
    const std::string account = fmt::format("NT SERVICE\\{}", name);

    // The SCM is opened only after the read-only plan passes, so a bad argument changes nothing.
    auto scm = os.open_sc_manager(kScManagerConnectAndCreate);
    if (!scm)
        return failure(fmt::format("cannot open the Service Control Manager (run as Administrator): {}",
                                   service_error_text(os, scm.error())));
    CreateServiceParams params;
    params.name = name;
    params.display_name = name;
    params.desired_access = kServiceAccessForInstall;
    params.service_type = kOwnProcess;
    params.start_type = kAutoStart;
    params.error_control = kErrorNormal;
    params.binary_path = plan->command_line;
    // The service depends on Tcpip.
    params.dependencies = {"Tcpip"};
    params.account = account;
    auto service = os.create_service(*scm, params);
    if (!service) {
        // The SCM handle is closed on this path too, since the common close below is not reached.
        os.close_service_handle(*scm);
        return failure(fmt::format("cannot create service '{}': {}", name, service_error_text(os, service.error())));
    }

    InstallProgress progress;
    auto configured = configure_service(os, *service, options, plan->log_dir, plan->executable, name, account,
                                        progress);
    CommandOutcome outcome;
    if (configured) {
        outcome.out = summary(name, account, options, plan->log_path, progress);
    } else {
        // Undone while the service handle is still open, because delete_service needs it.
        const std::string note = roll_back(os, *service, progress);
        outcome = failure(fmt::format("{}; {}", configured.error(), note));
    }
    // Both handles are closed on success and on rollback alike.
    os.close_service_handle(*service);
    os.close_service_handle(*scm);
    return outcome;
}

}  // namespace corvantis::winsvc
