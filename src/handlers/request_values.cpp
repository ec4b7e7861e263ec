// Shared readings of a request; see request_values.hpp.
#include "handlers/request_values.hpp"

namespace corvantis::handlers {

std::string_view shown(const std::optional<std::string>& value) {
    return value ? std::string_view(*value) : std::string_view("None");
}

std::string_view content_type_of(const http::Request& request) {
    const auto value = request.header("content-type");
    if (!value) return {};
    for (const char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
    }
    return *value;
}

}  // namespace corvantis::handlers
