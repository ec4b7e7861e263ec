// The log target of the listeners' events: accept failures, allow-list drops and TLS handshakes.
#pragma once

#include <string_view>

namespace corvantis::listen {

inline constexpr std::string_view kTarget = "corvantis::listen";

}  // namespace corvantis::listen
