// The log target of the HTTP server core's own events: connections and their answers, and the
// router's trace of each request and of failed answers.
#pragma once

#include <string_view>

namespace corvantis::http {

inline constexpr std::string_view kTarget = "corvantis::http";

}  // namespace corvantis::http
