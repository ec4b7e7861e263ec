// Command-line arguments: argv itself on Linux.
#ifndef _WIN32
#include "platform/arguments.hpp"

namespace corvantis::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace corvantis::platform

#endif
