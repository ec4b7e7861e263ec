// The log target of the dispatcher and tag actor tasks.
#pragma once

#include <string_view>

namespace corvantis::storage {

inline constexpr std::string_view kTarget = "corvantis::storage::dispatcher";

}  // namespace corvantis::storage
