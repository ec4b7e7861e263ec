// Hexadecimal digits as the readers of outside text accept them: 0-9, a-f and A-F.
#pragma once

namespace corvantis::text {

// The value of one hex digit (either case), or -1 for any other byte. Inline: the JSON scanner
// reads "\uXXXX" escapes with it.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace corvantis::text
