// The process's command-line arguments as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace corvantis::platform {

// argv on Linux. On Windows argv holds the arguments in the ANSI code page, which cannot carry every
// character, so they are read from the UTF-16 command line instead.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace corvantis::platform
