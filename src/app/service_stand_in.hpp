// The service commands of process entry, handed to the Windows service host (winsvc/), which runs
// over the real service control manager on Windows and over its stand-in on Linux.
#pragma once

#include <filesystem>
#include <string>

#include "app/entry.hpp"
#include "config/cli.hpp"

namespace corvantis::app {

// Returns once the service has stopped; ends the process with 1 when not started by the service
// control manager.
void run_as_service(const std::string& name, const std::filesystem::path& log_path, config::Args args);
[[noreturn]] void install_service(const std::string& name, const InstallOptions& options);
[[noreturn]] void uninstall_service(const std::string& name);
// Tells the service control manager that the service runs; nothing in a console run.
void report_running();

}  // namespace corvantis::app
