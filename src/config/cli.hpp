// The command line: the options the program accepts and the record a successful parse yields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace corvantis::config {

enum class LogFormat : std::uint8_t { Pretty, Json };

struct Args {
    std::optional<std::string> config;  // present and empty: --config given without a value
    LogFormat log_format = LogFormat::Pretty;
    bool license = false;
    bool tls_info = false;
    std::optional<std::string> service;
    std::optional<std::string> install_service;
    std::optional<std::string> uninstall_service;
    std::optional<std::filesystem::path> log_file;  // need not be valid UTF-8
};

// What the process prints and its exit code when the parse ends the run
// (help and version: code 0 on standard output; usage errors: code 2 on standard error).
struct CliExit {
    int code = 0;
    std::string out;
    std::string err;
};

// Parses an argument vector whose first element is the program name.
std::variant<Args, CliExit> parse_command_line(std::span<const std::string> argv);

// Parses the process's command line; on help, version or a usage error prints and exits.
Args parse_args(int argc, char** argv);

}  // namespace corvantis::config
