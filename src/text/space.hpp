// Unicode white space (the White_Space property) in UTF-8 text, and trimming by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantis::text {

// True for the 25 code points with the White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `text` without the white-space characters at either end. Trimming stops at a fault, which is
// never white space.
std::string_view trim(std::string_view text) noexcept;

// True when every character of `text` is white space (also for ""); text with a fault is not blank.
bool is_blank(std::string_view text) noexcept;

// An optional text made only of white space counts as absent; a kept text is not trimmed.
std::optional<std::string> non_blank(std::optional<std::string> text);

}  // namespace corvantis::text
