// Windows command lines: quoting one argument, splitting a command line back into arguments, the
// arguments an installed service is started with, and the log directory named on a service's
// command line.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "winsvc/os.hpp"

namespace corvantis::winsvc {

// The form in which `arg` stands in a Windows command line: unchanged when it is not empty and
// holds no space, TAB, LF, VT or double quote; otherwise quoted, with backslashes doubled before
// a double quote and at the end.
OsString quote_command_argument(const OsString& arg);

// The executable path and every argument quoted, separated by one space.
OsString build_command_line(const OsString& program, const std::vector<OsString>& args);

// Splits a command line by the Windows rules: the program path first (up to the next quote when it
// starts with one, else up to the first space or tab), then the arguments.
std::vector<std::string> split_command_line(const std::string& text);

struct ServiceArguments {
    std::vector<OsString> args;     // ends with --service NAME
    std::optional<Path> log_path;   // the last --log-file value, made absolute
};

// The installing command line's arguments (without the program) rewritten for the service: the
// install option dropped, every --log-file value made absolute, --service NAME appended.
std::expected<ServiceArguments, std::string> build_service_arguments(Os& os, const std::vector<OsString>& args,
                                                                     const std::string& name);

// The directory of the last --log-file value on a service's command line, or the default log
// directory when there is none or it has no directory part.
Path log_dir_from_command_line(Os& os, const std::string& command_line);

}  // namespace corvantis::winsvc
