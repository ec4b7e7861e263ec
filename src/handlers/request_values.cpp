// Shared readings of a request; see request_values.hpp.
#include "handlers/request_values.hpp"

#include "auth/basic_auth.hpp"

namespace corvantis::handlers {

// The view points into the string held by `value`, so it is usable only while that optional lives
// unchanged.
std::string_view shown(const std::optional<std::string>& value) {
    return value ? std::string_view(*value) : std::string_view("None");
}

std::string_view content_type_of(const http::Request& request) {
    const auto value = request.header("content-type");
    // A header with any other byte reads as empty, the same as a missing one.
    if (!value || !auth::is_visible_ascii_or_tab(*value)) return {};
    return *value;
}

}  // namespace corvantis::handlers
