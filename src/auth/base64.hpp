// Strict Base64 decoding (RFC 4648 standard alphabet) for Basic credentials and PEM bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantis::auth {

enum class Base64Padding : unsigned char {
    Required,  // length a multiple of 4, canonical "=" padding at the end
    Absent,    // no "=" at all; the length may not leave a single dangling character
};

// Decodes `text` or returns nothing. No white space, no URL-safe alphabet, and the unused low bits
// of the last character must be zero, so every byte string has exactly one accepted encoding
// (per padding form).
std::optional<std::string> decode_base64(std::string_view text, Base64Padding padding);

}  // namespace corvantis::auth
