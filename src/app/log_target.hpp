// The log target of the program's own events: start-up, configuration, shutdown and the drain.
#pragma once

#include <string_view>

namespace corvantis::app {

inline constexpr std::string_view kTarget = "corvantis";

}  // namespace corvantis::app
