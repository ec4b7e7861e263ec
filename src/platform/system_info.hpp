// Facts about the machine and the process that differ between operating systems:
// the usable processor count, the host name and the shared program-data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvantis::platform {

// Number of processors this process may run on (its affinity mask, so `taskset` limits it);
// 8 when the mask cannot be read. Never 0.
unsigned processor_count() noexcept;

// The machine's host name, or nothing when it cannot be read.
std::optional<std::string> host_name();

// The directory Windows calls ProgramData: `$ProgramData` when set and not empty, else /var/lib
// (C:\ProgramData on Windows).
std::filesystem::path program_data_dir();

// Sets an environment variable of this process (used for NO_COLOR before any thread starts).
void set_environment(const char* name, const char* value);

}  // namespace corvantis::platform
