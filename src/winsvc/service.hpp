// The service host as process entry and the main body see it: the three service commands, which
// end the process themselves, and the meeting points of a service run (report_running, the report
// on every exit with a code, the stop event).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "winsvc/configure.hpp"

namespace corvantis::winsvc {

[[noreturn]] void install_service(const std::string& name, const InstallOptions& options);
[[noreturn]] void uninstall_service(const std::string& name);

// Runs the process under the service control manager: `work` (the main body) runs on the service
// thread once the log file at `log_path` is open. Returns when the service has stopped; ends the
// process with 1 when the process was not started by the service control manager.
void run_as_service(const std::string& name, const std::filesystem::path& log_path, std::function<void()> work);

// Tells the service control manager that the service runs; nothing outside service mode.
void report_running();

}  // namespace corvantis::winsvc
