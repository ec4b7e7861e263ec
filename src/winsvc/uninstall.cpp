// Removal: stop with a bounded wait, grant removal with advice on failure, deletion.
#include "winsvc/uninstall.hpp"

#include <fmt/format.h>

#include "winsvc/command_line.hpp"
#include "winsvc/paths.hpp"
#include "winsvc/text.hpp"

namespace corvantis::winsvc {

namespace {

constexpr std::uint32_t kScManagerConnect = 0x1;
constexpr std::uint32_t kServiceAccessForRemoval = 0x10025;
constexpr std::uint32_t kStateStopped = 1;
// Cap in UTF-16 units for the LogDir value read from the registry; a longer value fails the read
// and service_log_dir falls back to the command line.
constexpr std::size_t kLogDirMaxUnits = 1024;

// The handles a removal holds, closed service first on every way out.
struct Handles {
    Os& os;
    std::optional<ScHandle> scm;
    std::optional<ScHandle> service;
    // Closes the service handle before the SCM handle. An empty optional means that step never
    // opened a handle, so early returns close only what they opened.
    ~Handles() {
        if (service) os.close_service_handle(*service);
        if (scm) os.close_service_handle(*scm);
    }
};

// Turns a failed query, and any state outside 1 to 7, into a "cannot query service" message, so
// callers only ever compare valid states.
std::expected<std::uint32_t, std::string> read_state(Os& os, ScHandle service, const std::string& name) {
    auto state = os.query_state(service);
    if (!state)
        return std::unexpected(fmt::format("cannot query service '{}': {}", name, service_error_text(os, state.error())));
    if (*state < 1 || *state > 7)
        return std::unexpected(fmt::format("cannot query service '{}': invalid current_state value", name));
    return *state;
}

// Stops the service when it runs and waits until it has stopped.
std::expected<void, std::string> stop_and_wait(Os& os, Clock& clock, ScHandle service, const std::string& name) {
    auto state = read_state(os, service, name);
    if (!state) return std::unexpected(state.error());
    // A service that is already stopped gets no stop control and no wait.
    if (*state == kStateStopped) return {};
    // A failed stop control is tolerated when a fresh query shows the service stopped anyway, for
    // example because it stopped between the query and the control. In every other case the
    // message carries the control's error, not the error of the query.
    if (auto stopped = os.control_stop(service); !stopped) {
        auto again = read_state(os, service, name);
        if (!again) return std::unexpected(again.error());
        if (*again != kStateStopped)
            return std::unexpected(
                fmt::format("cannot stop service '{}': {}", name, service_error_text(os, stopped.error())));
    }
    // The state is checked before the deadline is, so a service that reaches stopped on the last
    // poll still counts as stopped. With 30 s and 500 ms that is roughly sixty polls.
    const auto deadline = clock.now() + kStopWaitLimit;
    while (true) {
        auto now_state = read_state(os, service, name);
        if (!now_state) return std::unexpected(now_state.error());
        if (*now_state == kStateStopped) return {};
        if (clock.now() >= deadline)
            return std::unexpected(
                fmt::format("service '{}' did not stop within {} s; not removed", name, kStopWaitLimit.count()));
        clock.sleep(kStopPollInterval);
    }
}

std::expected<Path, std::string> service_log_dir(Os& os, ScHandle service, const std::string& name) {
    // Any failure of the registry read, whether the value is missing or too long, falls back
    // silently to parsing the service's configured command line.
    if (auto recorded = os.reg_get_string(service_parameters_key(name), "LogDir", kLogDirMaxUnits))
        return Path(*recorded);
    auto binary = os.query_binary_path(service);
    if (!binary)
        return std::unexpected(fmt::format("cannot read the configuration of service '{}': {}", name,
                                           service_error_text(os, binary.error())));
    return log_dir_from_command_line(os, display(*binary));
}

// The message gives both ways to recover: retry the uninstall, or remove the grant by hand with
// icacls and then retry.
std::string advice(const std::string& name, const std::string& account, const Path& dir, const std::string& cause) {
    return fmt::format(
        "cannot remove {} from {}: {}\n\nService '{}' is stopped and was NOT removed, so the account still resolves. "
        "Fix the cause and run --uninstall-service {} again, or remove the grant with: icacls \"{}\" /remove \"{}\" "
        "and then run --uninstall-service {} again.",
        account, display(dir), cause, name, name, display(dir), account, name);
}

}  // namespace

CommandOutcome uninstall_service_core(Os& os, Clock& clock, const std::string& name) {
    // Created before the first call that can fail, so every return below closes whatever handles
    // were opened.
    Handles handles{os, std::nullopt, std::nullopt};
    const auto fail = [](const std::string& message) { return CommandOutcome{1, "", fmt::format("Error: {}\n", message)}; };

    auto scm = os.open_sc_manager(kScManagerConnect);
    if (!scm)
        return fail(fmt::format("cannot open the Service Control Manager (run as Administrator): {}",
                                service_error_text(os, scm.error())));
    handles.scm = *scm;
    // A name with an embedded nul is rejected before open_service is ever called with it.
    if (name.find('\0') != std::string::npos)
        return fail(fmt::format("cannot open service '{}': service name contains a nul byte", name));
    auto service = os.open_service(*scm, name, kServiceAccessForRemoval);
    if (!service)
        return fail(fmt::format("cannot open service '{}': {}", name, service_error_text(os, service.error())));
    handles.service = *service;

    if (auto stopped = stop_and_wait(os, clock, *service, name); !stopped) return fail(stopped.error());

    // Example: name "svc" gives the account "NT SERVICE\svc".
    const std::string account = fmt::format("NT SERVICE\\{}", name);
    auto log_dir = service_log_dir(os, *service, name);
    if (!log_dir) return fail(log_dir.error());

    std::string removed;
    // Handles the log directory and the TLS directory in turn and skips any that is not an
    // existing directory. The first failed grant removal stops the loop before deletion, so the
    // service stays registered and its account keeps resolving, as the advice says.
    for (const Path& dir : {*log_dir, service_tls_dir(os, name)}) {
        if (!os.is_directory(dir)) continue;
        if (auto grant = remove_grant(os, dir, account); !grant) return fail(advice(name, account, dir, grant.error()));
        removed += fmt::format(" and its access to {}", display(dir));
    }
    // Deletion comes last, after the service has stopped and every grant is gone.
    if (auto deleted = os.delete_service(*service); !deleted)
        return fail(fmt::format("cannot delete service '{}': {}", name, service_error_text(os, deleted.error())));
    // Example: a service "svc" with only a log directory D gives "Removed service 'svc' and its
    // access to D. Log files are kept. TLS files are kept."
    return CommandOutcome{0, fmt::format("Removed service '{}'{}. Log files are kept. TLS files are kept.\n", name, removed),
                          ""};
}

}  // namespace corvantis::winsvc
