// Log file redirection and rotation. On Linux, dup2 swaps the file behind descriptors 1 and 2 in
// one step, so every writer (which always writes to 1 or 2) follows the switch at once; a write
// already in flight on the old file finishes there, in PATH.1, and the kernel closes the old file
// when its last user lets go. No replaced handle has to be kept open for a grace period.
#include "platform/log_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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
    for (int target : targets) {
        int rc = 0;
        while ((rc = ::dup2(fd, target)) < 0 && errno == EINTR) {
        }
        all = all && rc >= 0;
    }
    return all;
}

// True when the targets still write to the file now at PATH.1: a rotation moved it but could not
// open or switch to a new PATH. The reopen is retried at every check.
bool targets_left_behind(const std::filesystem::path& path, const std::vector<int>& targets) {
    if (targets.empty()) return false;
    struct stat target {};
    struct stat previous {};
    if (::fstat(targets.front(), &target) != 0) return false;
    if (::stat((path.string() + ".1").c_str(), &previous) != 0) return false;
    return target.st_dev == previous.st_dev && target.st_ino == previous.st_ino;
}

bool switch_to_new_file(const std::filesystem::path& path, const std::vector<int>& targets) {
    auto fd = open_log_file(path);
    if (!fd) return false;
    const bool switched = point_targets(*fd, targets);
    ::close(*fd);
    return switched;
}

// Size of the file at `path`, or nothing when it cannot be read (no file there, for example).
std::optional<std::uint64_t> current_file_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

void shift_generations(const std::filesystem::path& path) {
    ::unlink(generation_path(path, kLogGenerations).c_str());
    for (int g = kLogGenerations - 1; g >= 1; --g) {
        ::rename(generation_path(path, g).c_str(), generation_path(path, g + 1).c_str());
    }
}

}  // namespace

std::expected<int, std::string> open_log_file(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::system_category().message(errno));
    return fd;
}

bool rotate_log_file_once(const std::filesystem::path& path, const LogFileOptions& options) {
    if (targets_left_behind(path, options.target_fds)) return switch_to_new_file(path, options.target_fds);
    auto size = current_file_size(path);
    if (!size || *size < options.rotate_bytes) return false;
    // The current file moves first, under a name of its own: when it cannot be moved, no older
    // generation has been touched, and output keeps growing it until a later check.
    const std::filesystem::path moving = path.string() + ".rotating";
    if (::rename(path.c_str(), moving.c_str()) != 0) return false;
    shift_generations(path);
    if (::rename(moving.c_str(), generation_path(path, 1).c_str()) != 0) {
        ::rename(moving.c_str(), path.c_str());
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
    ::setenv("NO_COLOR", "1", 1);
    auto fd = open_log_file(path);
    if (!fd) return std::unexpected(fd.error());
    const bool switched = point_targets(*fd, options.target_fds);
    const int switch_error = errno;
    ::close(*fd);
    if (!switched) return std::unexpected(std::system_category().message(switch_error));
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
