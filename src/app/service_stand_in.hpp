// Service control on this platform: there is no service control manager yet, so running as a
// service and (un)installing one end with an error. The service host replaces these.
#pragma once

#include <filesystem>
#include <string>

#include "app/entry.hpp"
#include "config/cli.hpp"

namespace corvantis::app {

[[noreturn]] void run_as_service(const std::string& name, const std::filesystem::path& log_path,
                                 config::Args args);
[[noreturn]] void install_service(const std::string& name, const InstallOptions& options);
[[noreturn]] void uninstall_service(const std::string& name);
// Tells the service control manager that the service runs; nothing in a console run.
void report_running();

}  // namespace corvantis::app
