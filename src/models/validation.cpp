// Tag and event validation with the exact messages senders and query users see.
#include "models/validation.hpp"

#include <fmt/format.h>

namespace corvantis::models {
namespace {

constexpr bool is_tag_char(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

constexpr bool is_continuation(unsigned char c) noexcept {
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 character starting at `pos`, or 0 when the bytes there are
// not one (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_char_size(std::string_view s, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = at(pos);
    std::size_t size = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (pos + size > s.size()) return 0;
    if (at(pos + 1) < low || at(pos + 1) > high) return 0;
    for (std::size_t i = 2; i < size; ++i) {
        if (!is_continuation(at(pos + i))) return 0;
    }
    return size;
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
        const std::size_t size = utf8_char_size(tag, i);
        const std::string_view shown = size == 0 ? std::string_view("\xEF\xBF\xBD") : tag.substr(i, size);
        return std::unexpected(fmt::format("tag contains invalid character: '{}'", shown));
    }
    return {};
}

std::expected<void, std::string> validate_event(std::string_view text) {
    if (parse_event(text)) return {};
    return std::unexpected(fmt::format("event must be 'stats' or 'final', got '{}'", text));
}

}  // namespace corvantis::models
