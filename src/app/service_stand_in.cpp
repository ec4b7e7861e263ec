// Process entry's service commands, forwarded to the service host.
#include "app/service_stand_in.hpp"

#include "winsvc/service.hpp"

namespace corvantis::app {

void run_as_service(const std::string& name, const std::filesystem::path& log_path, config::Args args) {
    // The service worker: the ordinary main body on the service thread.
    winsvc::run_as_service(name, log_path, [args = std::move(args)]() mutable { run_console(std::move(args)); });
}

void install_service(const std::string& name, const InstallOptions& options) {
    winsvc::install_service(name, options);
}

void uninstall_service(const std::string& name) {
    winsvc::uninstall_service(name);
}

void report_running() {
    winsvc::report_running();
}

}  // namespace corvantis::app
