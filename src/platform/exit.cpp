// Process exit: flush the C streams, then _exit.
#include "platform/exit.hpp"

#include <unistd.h>

#include <cstdio>

namespace corvantis::platform {

void exit_process(int code) noexcept {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace corvantis::platform
