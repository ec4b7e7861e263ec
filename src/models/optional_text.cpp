// Diagnostic texts of optional values.
#include "models/optional_text.hpp"

#include <fmt/format.h>

namespace corvantis::models {

// An empty optional gives "None" and a held value gives "Some(v)", so a value of -5 reads
// "Some(-5)".
std::string debug_text(const std::optional<std::int64_t>& value) {
    if (!value) return "None";
    return fmt::format("Some({})", *value);
}

std::string debug_text(const std::optional<std::uint64_t>& value) {
    if (!value) return "None";
    return fmt::format("Some({})", *value);
}

std::string debug_text(const std::optional<std::string>& value) {
    if (!value) return "None";
    // The {:?} spec quotes and escapes the text, so a value of a"b is shown as Some("a\"b").
    return fmt::format("Some({:?})", *value);
}

}  // namespace corvantis::models
