// The text rules shared by ingest and queries: what a tag and an event text may look like.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/records.hpp"

namespace corvantis::models {

inline constexpr std::size_t max_tag_size = 64;

// 1 to 64 bytes of ASCII letters, digits, "-" and "_". Messages: "tag must not be empty",
// "tag must be at most 64 characters, got <bytes>", "tag contains invalid character: '<c>'".
std::expected<void, std::string> validate_tag(std::string_view tag);

// Exactly "stats" or "final"; otherwise "event must be 'stats' or 'final', got '<text>'".
std::expected<void, std::string> validate_event(std::string_view text);

// The event a text names, if it is exactly "stats" or "final".
constexpr std::optional<EventKind> parse_event(std::string_view text) noexcept {
    if (text == "stats") return EventKind::Stats;
    if (text == "final") return EventKind::Final;
    return std::nullopt;
}

}  // namespace corvantis::models
