// Command-line arguments on Windows: the UTF-16 command line split by the system's own rules.
#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include "platform/arguments.hpp"
#include "platform/win32/win_text.hpp"

namespace corvantis::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(win32::to_utf8(words[i]));
    LocalFree(words);
    return out;
}

}  // namespace corvantis::platform

#endif
