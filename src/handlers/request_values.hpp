// Small readings of a request that several handlers share: how an optional query value shows in a
// request event, and the Content-Type header as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace corvantis::handlers {

// The value, or "None" when it was not given.
std::string_view shown(const std::optional<std::string>& value);

// The Content-Type header as text: empty when missing or not visible ASCII (tab allowed).
std::string_view content_type_of(const http::Request& request);

}  // namespace corvantis::handlers
