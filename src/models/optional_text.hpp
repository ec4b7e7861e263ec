// The diagnostic text of an optional value, in the shape of the records' own diagnostic text: "None",
// or "Some(v)" with a text shown as a quoted, escaped literal. Storage's message texts and the
// handlers' debug log fields both use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvantis::models {

std::string debug_text(const std::optional<std::int64_t>& value);
std::string debug_text(const std::optional<std::uint64_t>& value);
std::string debug_text(const std::optional<std::string>& value);

}  // namespace corvantis::models
