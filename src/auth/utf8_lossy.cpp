// Lossy UTF-8 decoding (maximal-subpart replacement) and Unicode white-space trimming.
#include "auth/utf8_lossy.hpp"

#include <array>
#include <cstdint>

namespace corvantis::auth {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or the length of its maximal invalid prefix
// (at least 1) negated.
int measure_sequence(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = at(i);
    if (b0 < 0x80) return 1;
    int need = 0;
    // The first continuation byte gets a narrower range for four lead bytes: E0 and F0 raise the
    // floor to reject overlong forms, ED lowers the ceiling to exclude surrogates, and F4 lowers
    // it to stay at or below U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Lone continuation bytes, C0, C1 and F5 to FF each form a one-byte invalid run.
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        std::size_t pos = i + static_cast<std::size_t>(k);
        unsigned char low = k == 1 ? lo : 0x80;
        unsigned char high = k == 1 ? hi : 0xBF;
        // The k bytes before the failing one are the maximal invalid prefix and become one
        // replacement. For example, E2 82 followed by "A" returns -2, and "A" is then read on its
        // own.
        if (pos >= s.size() || at(pos) < low || at(pos) > high) return -k;
    }
    return need + 1;
}

// Decodes the code point at `i` of valid UTF-8 and its length, or {0, 0} when invalid.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    int n = measure_sequence(s, i);
    if (n <= 0) return {0, 0};
    auto len = static_cast<std::size_t>(n);
    auto b0 = static_cast<unsigned char>(s[i]);
    // Keeps only the payload bits of the lead byte for each sequence length.
    std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1FU) : len == 3 ? (b0 & 0x0FU) : (b0 & 0x07U);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3FU);
    return {cp, len};
}

bool is_unicode_space(std::uint32_t cp) {
    // The same set as the Unicode White_Space property.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Start of the UTF-8 sequence that ends just before `end`, or `end` when there is none valid.
std::size_t last_sequence_start(std::string_view s, std::size_t end) {
    std::size_t start = end;
    // Tries start offsets 1 to 4 back and takes the nearest one whose valid sequence ends exactly
    // at `end`.
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        auto [cp, len] = decode_at(s, end - back);
        if (len == back) {
            start = end - back;
            break;
        }
    }
    return start;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // A one-byte fault grows to three bytes, so this is only a starting size.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        int n = measure_sequence(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(kReplacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, len] = decode_at(text, begin);
        // An invalid byte is never treated as space, so it ends the leading trim.
        if (len == 0 || !is_unicode_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = last_sequence_start(text, end);
        // Stops when the tail is not valid UTF-8, or when the trailing scan would reach bytes the
        // leading scan already removed.
        if (start == end || start < begin) break;
        auto [cp, len] = decode_at(text, start);
        if (!is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace corvantis::auth
