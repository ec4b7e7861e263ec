// Stand-in for the service host until it exists on this platform.
#include "app/service_stand_in.hpp"

#include <cstdio>

#include "platform/exit.hpp"

namespace corvantis::app {

namespace {
constexpr const char* kUnsupported = "not supported on this platform";
}

void run_as_service(const std::string& name, const std::filesystem::path&, config::Args) {
    std::fprintf(stderr,
                 "Error: --service only works when started by the Windows Service Control Manager (use "
                 "--install-service, then `sc.exe start %s`): %s\n",
                 name.c_str(), kUnsupported);
    platform::exit_process(1);
}

void install_service(const std::string& name, const InstallOptions&) {
    std::fprintf(stderr, "Error: cannot install the service %s: %s\n", name.c_str(), kUnsupported);
    platform::exit_process(1);
}

void uninstall_service(const std::string& name) {
    std::fprintf(stderr, "Error: cannot uninstall the service %s: %s\n", name.c_str(), kUnsupported);
    platform::exit_process(1);
}

void report_running() {}

}  // namespace corvantis::app
