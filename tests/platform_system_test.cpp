// Platform facts: processor count from the affinity mask, ProgramData, random bytes, host name.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <set>

#include "platform/random.hpp"
#include "platform/system_info.hpp"
#include "program_process.hpp"

namespace corvantis::platform {
namespace {

// processor_count follows the calling thread's affinity mask. Pinning this thread to its first
// allowed CPU gives 1, and restoring the mask gives back the original count.
TEST(PlatformSystem, ProcessorCountFollowsTheAffinityMask) {
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    const unsigned all = processor_count();
    EXPECT_GE(all, 1u);
    int first = -1;
    // The scan stops at the first CPU set in the original mask.
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
        if (CPU_ISSET(cpu, &original)) first = cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // The mask is per thread: a pinned thread sees a count of one.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(processor_count(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(processor_count(), all);
}

// The child runs the program under taskset on CPU 0 with stdout on the pipe. Exit status 127 comes
// from _exit after a failed exec, so the test is skipped rather than failed.
TEST(PlatformSystem, TemplateUnderTasksetShowsTheLimitedCount) {
    // The program's default for series_inflight is the count it may run on.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl("/usr/bin/taskset", "taskset", "-c", "0", CORVANTIS_BINARY, "--config",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // The parent closed its write end, so read returns 0 once the child and its descendants have
    // closed theirs.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 127) GTEST_SKIP() << "taskset cannot run here";
    EXPECT_NE(text.find("\"series_inflight\": 1,"), std::string::npos) << text;
}

// An empty value counts the same as an unset one and gives /var/lib. The variable is restored only
// if it was set; otherwise it stays unset after the last step.
TEST(PlatformSystem, ProgramDataFromTheEnvironment) {
    const char* saved = std::getenv("ProgramData");
    const std::string restore = saved ? saved : "";
    ::setenv("ProgramData", "/srv/data", 1);
    EXPECT_EQ(program_data_dir(), std::filesystem::path("/srv/data"));
    ::setenv("ProgramData", "", 1);
    EXPECT_EQ(program_data_dir(), std::filesystem::path("/var/lib"));
    ::unsetenv("ProgramData");
    EXPECT_EQ(program_data_dir(), std::filesystem::path("/var/lib"));
    if (saved) ::setenv("ProgramData", restore.c_str(), 1);
}

// Sixteen draws must all differ. The 100000-byte fill is checked only for returning.
TEST(PlatformSystem, RandomBytesAndHostName) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 16; ++i) seen.insert(random_u64());
    EXPECT_EQ(seen.size(), 16u);
    std::byte big[100000];
    fill_random(big);
    EXPECT_TRUE(host_name().has_value());
    EXPECT_FALSE(host_name()->empty());
}

}  // namespace
}  // namespace corvantis::platform
