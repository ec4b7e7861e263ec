// Linux back end of the machine and process facts.
#ifndef _WIN32
#include "platform/system_info.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/std_output.hpp"

namespace corvantis::platform {

namespace {

constexpr unsigned kFallbackProcessors = 8;

// Counts the CPUs of the affinity mask. The mask may be wider than the default cpu_set_t
// on very large machines, so the set is grown until the kernel accepts its size.
unsigned count_affinity_cpus() noexcept {
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : -1;
        const int err = errno;
        CPU_FREE(set);
        if (rc == 0) return static_cast<unsigned>(count);
        if (err != EINVAL) return 0;
    }
    return 0;
}

}  // namespace

unsigned processor_count() noexcept {
    const unsigned count = count_affinity_cpus();
    return count == 0 ? kFallbackProcessors : count;
}

std::optional<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
    buf[HOST_NAME_MAX] = '\0';
    std::string name(buf);
    if (name.empty()) return std::nullopt;
    return name;
}

std::filesystem::path program_data_dir() {
    const char* value = std::getenv("ProgramData");
    if (value != nullptr && *value != '\0') return std::filesystem::path(value);
    return std::filesystem::path("/var/lib");
}

void set_environment(const char* name, const char* value) {
    if (setenv(name, value, 1) != 0) {
        write_stderr(fmt::format("fatal: cannot set the environment variable {}\n", name));
        std::abort();
    }
}

}  // namespace corvantis::platform

#endif
