// Shared pieces of the platform layer: configuration levels, the real clock and the choice of
// back end on Linux.
#include "winsvc/os.hpp"

#include <cstdlib>
#include <thread>

#ifndef _WIN32
#include "winsvc/standin/standin_os.hpp"
#endif

namespace corvantis::winsvc {

std::uint32_t config2_level(const ServiceConfig2& config) {
    // SERVICE_CONFIG_DESCRIPTION 1, FAILURE_ACTIONS 2, DELAYED_AUTO_START_INFO 3,
    // FAILURE_ACTIONS_FLAG 4, SERVICE_SID_INFO 5, PRESHUTDOWN_INFO 7.
    static constexpr std::uint32_t kLevels[] = {1, 5, 3, 2, 4, 7};
    return kLevels[config.index()];
}

namespace {

class RealClock final : public Clock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

#ifndef _WIN32
Os& process_os() {
    // Built once and never destroyed: service threads may use it until the process ends.
    static Os* os = [] {
        const char* dir = std::getenv(standin::kStandinDirVariable);
        if (dir != nullptr && *dir != '\0') return static_cast<Os*>(new standin::StandinOs(std::filesystem::path(dir)));
        return static_cast<Os*>(new standin::StandinOs(std::nullopt, false));
    }();
    return *os;
}
#endif

}  // namespace corvantis::winsvc
