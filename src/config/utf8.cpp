// UTF-8 decoding for validity checks and the white-space rule of optional texts.
#include "config/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace corvantis::config {

namespace {

// Decodes one scalar value at `i`; returns false on malformed input.
bool decode_one(std::string_view text, std::size_t& i, char32_t& out) noexcept {
    // Casting to uint8_t keeps the range tests below correct where char is signed.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        out = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        // A two-byte lead keeps its low five bits. The minimum 0x80 rejects overlong forms: C0 80
        // decodes to 0, which is below 0x80 and is refused.
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        // A continuation byte (10xxxxxx) or a byte of 0xF8 and above cannot start a sequence.
        return false;
    }
    // A sequence cut off at the end of the text fails here, before any byte past the end is read.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t next = byte(i + k);
        if ((next & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (next & 0x3Fu);
    }
    // This refuses overlong forms, values above U+10FFFF such as F4 90 80 80 (0x110000), and the
    // surrogate range.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    out = value;
    i += length;
    return true;
}

bool is_white_space(char32_t c) noexcept {
    constexpr char32_t kOthers[] = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    return std::find(std::begin(kOthers), std::end(kOthers), c) != std::end(kOthers);
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    char32_t c = 0;
    while (i < text.size()) {
        if (!decode_one(text, i, c)) return false;
    }
    return true;
}

// The empty text passes because the loop never runs. An invalid byte stops the loop with false, so
// malformed text never counts as blank.
bool is_all_white_space(std::string_view text) noexcept {
    std::size_t i = 0;
    char32_t c = 0;
    while (i < text.size()) {
        if (!decode_one(text, i, c) || !is_white_space(c)) return false;
    }
    return true;
}

// Both an absent text and "" become nullopt. A kept text is returned whole, with any surrounding
// white space.
std::optional<std::string> non_blank(std::optional<std::string> text) {
    if (!text || is_all_white_space(*text)) return std::nullopt;
    return text;
}

}  // namespace corvantis::config
