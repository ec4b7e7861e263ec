// Log file output: standard output and standard error redirected to one file that a background
// thread, "log-rotate", rotates at a size threshold keeping five older generations (PATH.1 newest
// to PATH.5 oldest).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::platform {

struct LogFileOptions {
    std::uint64_t rotate_bytes = 10 * 1024 * 1024;  // a file of at least this size is rotated
    std::chrono::milliseconds check_interval = std::chrono::seconds(30);
    std::vector<int> target_fds = {1, 2};  // descriptors that follow the current log file
};

inline constexpr int kLogGenerations = 5;

// Opens `path` for appending (creating it and its missing parent directories; an existing file is
// never truncated). Returns the new descriptor (the caller closes it) or the operating system's
// error text with its code, "{message} (os error {code})".
std::expected<int, std::string> open_log_file(const std::filesystem::path& path);

// One rotation check: when the file at `path` has at least `rotate_bytes`, shifts the generations,
// moves the file to PATH.1, opens a new PATH and points the target descriptors at it. Returns true
// when the target descriptors now write to a new file. Failures leave output where it was.
bool rotate_log_file_once(const std::filesystem::path& path, const LogFileOptions& options);

// The rotation thread ("log-rotate"). The process-wide one runs until the process ends; tests stop
// theirs by destroying it.
class LogRotator {
  public:
    LogRotator(std::filesystem::path path, LogFileOptions options);
    ~LogRotator();
    LogRotator(const LogRotator&) = delete;
    LogRotator& operator=(const LogRotator&) = delete;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Sets NO_COLOR=1, sends standard output and standard error to `path` and starts the process-wide
// rotation thread. Call once, before other threads start. Returns the operating system's error text
// on failure (the caller reports "Error: cannot open log file {}: {}").
std::expected<void, std::string> redirect_output_to_log_file(const std::filesystem::path& path,
                                                             const LogFileOptions& options = {});

// <ProgramData>/tesmerwand/logs, ProgramData being program_data_dir() (system_info.hpp).
std::filesystem::path default_log_dir();
// default_log_dir()/<name>.log
std::filesystem::path default_log_path(std::string_view name);

}  // namespace corvantis::platform
