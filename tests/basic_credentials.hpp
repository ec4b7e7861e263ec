// The Authorization header value of Basic credentials, for tests of the access checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvantis::testing {

// "Basic " + Base64 of `credentials`, padded.
inline std::string basic(std::string_view credentials) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    for (std::size_t i = 0; i < credentials.size(); i += 3) {
        std::size_t left = credentials.size() - i;
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<std::uint8_t>(credentials[i])) << 16;
        if (left > 1) n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(credentials[i + 1])) << 8;
        if (left > 2) n |= static_cast<std::uint8_t>(credentials[i + 2]);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back(left > 2 ? kAlphabet[n & 63] : '=');
    }
    return out;
}

}  // namespace corvantis::testing
