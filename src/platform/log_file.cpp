// Log file redirection and rotation. dup2 swaps the file behind descriptors 1 and 2 in one step, so
// every writer (which always writes to 1 or 2) follows the switch at once; a write already in flight
// on the old file finishes there, in PATH.1, and the old file closes when its last user lets go. No
// replaced file has to be kept open for a grace period. On Windows the C runtime's descriptors
// behave the same way (its writes and dup2 take the descriptor's lock), the standard handles follow
// them, and log files are opened so that they can be renamed while open.
#include "platform/log_file.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/files.hpp"
#include "platform/system_info.hpp"

namespace corvantis::platform {
namespace {

std::filesystem::path generation_path(const std::filesystem::path& path, int generation) {
    std::filesystem::path out = path;
    out += fmt::format(".{}", generation);
    return out;
}

// False when a target could not be switched.
bool point_targets(int fd, const std::vector<int>& targets) {
    bool all = true;
    for (int target : targets) all = redirect_descriptor(fd, target) && all;
    return all;
}

// True when the targets still write to the file now at PATH.1: a rotation moved it but could not
// open or switch to a new PATH. The reopen is retried at every check.
bool targets_left_behind(const std::filesystem::path& path, const std::vector<int>& targets) {
    if (targets.empty()) return false;
    return is_same_file(targets.front(), generation_path(path, 1));
}

bool switch_to_new_file(const std::filesystem::path& path, const std::vector<int>& targets) {
    auto fd = open_log_file(path);
    if (!fd) return false;
    const bool switched = point_targets(*fd, targets);
    close_file(*fd);
    return switched;
}

void shift_generations(const std::filesystem::path& path) {
    remove_file(generation_path(path, kLogGenerations));
    for (int g = kLogGenerations - 1; g >= 1; --g)
        rename_replacing(generation_path(path, g), generation_path(path, g + 1));
}

}  // namespace

std::expected<int, std::string> open_log_file(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        auto created = make_directories(path.parent_path());
        if (!created) return std::unexpected(created.error());
    }
    return open_for_appending(path);
}

bool rotate_log_file_once(const std::filesystem::path& path, const LogFileOptions& options) {
    if (targets_left_behind(path, options.target_fds)) return switch_to_new_file(path, options.target_fds);
    auto size = platform::file_size(path);
    if (!size || *size < options.rotate_bytes) return false;
    // The current file moves first, under a name of its own: when it cannot be moved, no older
    // generation has been touched, and output keeps growing it until a later check.
    std::filesystem::path moving = path;
    moving += ".rotating";
    if (!rename_replacing(path, moving)) return false;
    shift_generations(path);
    if (!rename_replacing(moving, generation_path(path, 1))) {
        rename_replacing(moving, path);
        return false;
    }
    // Without a new file (or when the switch fails), output goes on into PATH.1 and the next
    // check tries again.
    return switch_to_new_file(path, options.target_fds);
}

struct LogRotator::State {
    std::filesystem::path path;
    LogFileOptions options;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

LogRotator::LogRotator(std::filesystem::path path, LogFileOptions options)
    : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    state_->options = std::move(options);
    state_->thread = std::thread([state = state_] {
        std::unique_lock lock(state->mutex);
        while (!state->wake.wait_for(lock, state->options.check_interval, [&] { return state->stopping; })) {
            lock.unlock();
            rotate_log_file_once(state->path, state->options);
            lock.lock();
        }
    });
    pthread_setname_np(state_->thread.native_handle(), "log-rotate");
}

LogRotator::~LogRotator() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
}

std::expected<void, std::string> redirect_output_to_log_file(const std::filesystem::path& path,
                                                             const LogFileOptions& options) {
    set_environment("NO_COLOR", "1");
    auto fd = open_log_file(path);
    if (!fd) return std::unexpected(fd.error());
    const bool switched = point_targets(*fd, options.target_fds);
    const int switch_error = errno;
    close_file(*fd);
    if (!switched) return std::unexpected(std::generic_category().message(switch_error));
    try {
        // Runs for the life of the process and is never joined.
        static LogRotator* rotator = new LogRotator(path, options);
        (void)rotator;
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

std::filesystem::path default_log_dir() {
    return program_data_dir() / "tesmerwand" / "logs";
}

std::filesystem::path default_log_path(std::string_view name) {
    return default_log_dir() / fmt::format("{}.log", name);
}

}  // namespace corvantis::platform
