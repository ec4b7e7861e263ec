// The log target of the HTTP routes' own events.
#pragma once

#include <string_view>

namespace corvantis::handlers {

inline constexpr std::string_view kTarget = "corvantis::handlers";

}  // namespace corvantis::handlers
