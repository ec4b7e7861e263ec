// Tag and event validation with the exact messages senders and query users see.
#include "models/validation.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace corvantis::models {
namespace {

constexpr bool is_tag_char(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::expected<void, std::string> validate_tag(std::string_view tag) {
    if (tag.empty()) return std::unexpected(std::string("tag must not be empty"));
    if (tag.size() > max_tag_size) {
        return std::unexpected(fmt::format("tag must be at most 64 characters, got {}", tag.size()));
    }
    for (std::size_t i = 0; i < tag.size(); ++i) {
        if (is_tag_char(static_cast<unsigned char>(tag[i]))) continue;
        // Name the whole character, not its first byte; bytes that are not UTF-8 show as U+FFFD.
        const text::Sequence sequence = text::sequence_at(tag, i);
        const std::string_view shown =
            sequence.valid ? tag.substr(i, sequence.length) : text::replacement_character;
        return std::unexpected(fmt::format("tag contains invalid character: '{}'", shown));
    }
    return {};
}

std::expected<void, std::string> validate_event(std::string_view text) {
    if (parse_event(text)) return {};
    return std::unexpected(fmt::format("event must be 'stats' or 'final', got '{}'", text));
}

}  // namespace corvantis::models
