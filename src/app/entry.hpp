// Process entry: what this process is (service administration, console run, service run),
// the asynchronous runtime, and the one-line error exits of start-up.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/cli.hpp"
#include "platform/exit.hpp"
#include "platform/std_output.hpp"
#include "winsvc/configure.hpp"

namespace corvantis::app {

// What the entry hands the service installer.
using InstallOptions = winsvc::InstallOptions;

InstallOptions make_install_options(std::string_view name);

// Decides the run from the parsed command line; returns only after a console run ended normally.
void run_entry(config::Args args);

// Builds the multi-threaded runtime (one worker per usable processor), runs async_main on it until
// it completes and tears the runtime down.
void run_console(config::Args args);

// On a value returns it; on an error writes "Error: {path}: {error}" and ends the process with code 1.
template <class T>
T exit_with_error(std::expected<T, std::string> result, const std::filesystem::path& path) {
    if (result) return std::move(*result);
    platform::write_stderr(fmt::format("Error: {}: {}\n", path.string(), result.error()));
    platform::exit_process(1);
}

}  // namespace corvantis::app
