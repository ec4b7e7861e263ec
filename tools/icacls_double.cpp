// icacls.exe for the Linux stand-in of the service host: grants and removals on the access lists
// of the stand-in directory named by CORVANTIS_WINSVC_STANDIN. Tests place it at
// $SystemRoot/System32/icacls.exe.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "winsvc/standin/standin_os.hpp"

int main(int argc, char** argv) {
    using namespace corvantis::winsvc::standin;
    const char* dir = std::getenv(kStandinDirVariable);
    if (dir == nullptr) {
        std::fprintf(stderr, "icacls double: %s is not set\n", kStandinDirVariable);
        return 1;
    }
    Store store{std::filesystem::path(dir)};
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto result = run_icacls_double(store, args);
    std::fwrite(result.out.data(), 1, result.out.size(), stdout);
    std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    return static_cast<int>(result.exit_code & 0xFF);
}
