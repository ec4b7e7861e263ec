// What a ring reads the time from: when a record is appended, and so how long its tag has been
// silent (the idle timeout, the silence of fleet answers). The program's rings read the steady
// clock; a test can hand its dispatchers a clock that moves only when the test moves it.
#pragma once

#include <chrono>

namespace corvantis::storage {

using RingClock = std::chrono::steady_clock::time_point (*)() noexcept;

inline std::chrono::steady_clock::time_point steady_now() noexcept {
    return std::chrono::steady_clock::now();
}

}  // namespace corvantis::storage
