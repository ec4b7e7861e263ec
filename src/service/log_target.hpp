// The log target of the query layer, and the text of its events when storage cannot be reached.
#pragma once

#include <string_view>

namespace corvantis::service {

inline constexpr std::string_view kTarget = "corvantis::service";
inline constexpr std::string_view kChannelClosed = "Dispatcher channel closed";

}  // namespace corvantis::service
