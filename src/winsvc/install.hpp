// --install-service NAME: registers the program as a service that runs with the installing
// command line's arguments, all or nothing. The core returns what to print and the exit code; the
// command-line entry prints it and ends the process.
#pragma once

#include <string>

#include "winsvc/configure.hpp"

namespace corvantis::winsvc {

// What an administration command prints and the code the process ends with.
struct CommandOutcome {
    int code = 0;
    std::string out;
    std::string err;
};

CommandOutcome install_service_core(Os& os, const std::string& name, const InstallOptions& options);

}  // namespace corvantis::winsvc
