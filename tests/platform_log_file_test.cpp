// Log file output: appending, rotation at the size threshold with five generations, and the
// rotation thread.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/log_file.hpp"
#include "tls_test_support.hpp"

namespace corvantis::platform {
namespace {

using corvantis::testing::read_text;
using corvantis::testing::ScratchDir;
using corvantis::testing::write_text;

// This appends ".n" to the whole path, so corvantis.log becomes corvantis.log.3.
std::filesystem::path gen(const std::filesystem::path& path, int n) {
    auto out = path;
    out += fmt::format(".{}", n);
    return out;
}

// The write must complete in a single call; a short write fails the test.
void write_fd(int fd, std::string_view text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A descriptor standing in for standard output: it follows the log file like 1 and 2 do.
class LogRotation : public ::testing::Test {
  protected:
    // The rotation threshold is set to 64 bytes. target_fds lists the descriptors that a rotation
    // repoints at the new file.
    void SetUp() override {
        path_ = scratch_ / "logs" / "corvantis.log";
        auto fd = open_log_file(path_);
        ASSERT_TRUE(fd.has_value()) << fd.error();
        target_ = *fd;
        options_.rotate_bytes = 64;
        options_.target_fds = {target_};
    }
    void TearDown() override { ::close(target_); }

    ScratchDir scratch_;
    std::filesystem::path path_;
    int target_ = -1;
    LogFileOptions options_;
};

// A file one byte under the threshold is not rotated. At exactly 64 bytes it is: .1 to .4 shift to
// .2 to .5, the old .5 is dropped rather than becoming .6, and the current file becomes .1. A new
// empty file then receives the target's output. That leaves six entries: the log plus five
// generations.
TEST_F(LogRotation, RotatesAtTheThresholdAndKeepsFiveGenerations) {
    write_fd(target_, std::string(63, 'a'));
    EXPECT_FALSE(rotate_log_file_once(path_, options_));  // one byte short
    for (int g = 1; g <= 5; ++g) write_text(gen(path_, g), fmt::format("generation {}", g));
    write_fd(target_, "b");
    ASSERT_TRUE(rotate_log_file_once(path_, options_));  // exactly the threshold

    EXPECT_EQ(read_text(gen(path_, 1)), std::string(63, 'a') + "b");
    for (int g = 2; g <= 5; ++g) EXPECT_EQ(read_text(gen(path_, g)), fmt::format("generation {}", g - 1));
    EXPECT_FALSE(std::filesystem::exists(gen(path_, 6)));
    EXPECT_EQ(std::filesystem::file_size(path_), 0U);
    // Output now goes to the new file.
    write_fd(target_, "after rotation\n");
    EXPECT_EQ(read_text(path_), "after rotation\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path_.parent_path()),
                            std::filesystem::directory_iterator()),
              6);
}

// Only generations that exist are shifted, so nothing is created at .2. Once the file has been
// removed, a check returns false and leaves the rest for a later check.
TEST_F(LogRotation, MissingGenerationsAndMissingFileAreNoError) {
    write_fd(target_, std::string(100, 'x'));
    ASSERT_TRUE(rotate_log_file_once(path_, options_));
    EXPECT_TRUE(std::filesystem::exists(gen(path_, 1)));
    EXPECT_FALSE(std::filesystem::exists(gen(path_, 2)));
    std::filesystem::remove(path_);
    EXPECT_FALSE(rotate_log_file_once(path_, options_));  // nothing at PATH: wait for a later check
}

// Here PATH has already been renamed to PATH.1, but the target still writes into it. The check
// returns true, opens a new PATH and moves the target there, without shifting PATH.1 to PATH.2.
TEST_F(LogRotation, ReopenThatFailedIsRetriedAtTheNextCheck) {
    // Where a rotation leaves output when the new file could not be opened: still in PATH.1.
    write_fd(target_, "old\n");
    std::filesystem::rename(path_, gen(path_, 1));
    ASSERT_TRUE(rotate_log_file_once(path_, options_));
    write_fd(target_, "new\n");
    EXPECT_EQ(read_text(path_), "new\n");
    EXPECT_EQ(read_text(gen(path_, 1)), "old\n");
    EXPECT_FALSE(std::filesystem::exists(gen(path_, 2)));
}

// A second open appends after the first descriptor's output. Opening a path below a regular file
// fails with the system's message followed by "(os error 20)".
TEST_F(LogRotation, OpeningAppendsAndNeverTruncates) {
    write_fd(target_, "first\n");
    auto fd = open_log_file(path_);
    ASSERT_TRUE(fd.has_value());
    write_fd(*fd, "second\n");
    ::close(*fd);
    EXPECT_EQ(read_text(path_), "first\nsecond\n");
    auto blocked = open_log_file(path_ / "below-a-file.log");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

// With checks every 5 ms, the rotator must run as a thread named "log-rotate"; comm ends with a
// newline. The loop waits up to ten seconds for PATH.1. Leaving the block destroys the rotator,
// after which PATH.1 holds the 70 bytes and new output goes to the fresh PATH.
TEST_F(LogRotation, ThreadRotatesInTheBackground) {
    options_.check_interval = std::chrono::milliseconds(5);
    {
        LogRotator rotator(path_, options_);
        bool named = false;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (read_text(task.path() / "comm") == "log-rotate\n") named = true;
        }
        EXPECT_TRUE(named);
        write_fd(target_, std::string(70, 'y'));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(gen(path_, 1)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_EQ(read_text(gen(path_, 1)), std::string(70, 'y'));
    write_fd(target_, "z");
    EXPECT_EQ(read_text(path_), "z");
}

// When ProgramData is unset or empty, the log directory is under /var/lib; otherwise it is under
// that value. The variable is restored to its earlier state either way.
TEST(LogPaths, DefaultServiceLog) {
    const char* saved = std::getenv("ProgramData");
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("ProgramData");
    EXPECT_EQ(default_log_path("corvantis"), "/var/lib/tesmerwand/logs/corvantis.log");
    ::setenv("ProgramData", "", 1);
    EXPECT_EQ(default_log_dir(), "/var/lib/tesmerwand/logs");
    ::setenv("ProgramData", "/srv/pd", 1);
    EXPECT_EQ(default_log_dir(), "/srv/pd/tesmerwand/logs");
    if (restore) {
        ::setenv("ProgramData", restore->c_str(), 1);
    } else {
        ::unsetenv("ProgramData");
    }
}

}  // namespace
}  // namespace corvantis::platform
