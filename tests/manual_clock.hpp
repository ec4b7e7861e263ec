// A ring clock that moves only when a test moves it, for rings and dispatchers whose silence and
// idle eviction a test drives without depending on the wall clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvantis::storage::testing {

// One per process: a test that uses it starts from wherever an earlier one left it.
class ManualClock {
  public:
    static std::chrono::steady_clock::time_point now() noexcept {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks_.load()));
    }
    static void advance(std::chrono::nanoseconds by) { ticks_ += by.count(); }

  private:
    static inline std::atomic<std::int64_t> ticks_{0};
};

}  // namespace corvantis::storage::testing
