// ASCII letter case, as the protocols compare their names: header field names, host names, media
// types, log levels. Only A-Z and a-z pair up; every other byte, UTF-8 included, matches only itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvantis::text {

constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` have the same length and differ at most in the case of ASCII letters.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace corvantis::text
