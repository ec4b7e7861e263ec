// UTF-8 as the whole program reads it: only well-formed sequences count (no overlong forms, no
// surrogates, nothing above U+10FFFF), and a fault is measured by its maximal invalid subpart, the
// longest start of a sequence that could still have become valid. "E2 82 41" is one fault of two
// bytes followed by an "A"; "C0 80" is two faults of one byte each.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::text {

// U+FFFD, what a lossy repair puts in place of each fault: the code point and its UTF-8 form.
inline constexpr char32_t replacement_code_point = 0xFFFD;
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// One sequence read at a position.
struct Sequence {
    std::size_t length = 1;   // valid: the whole sequence; invalid: its maximal invalid subpart (1 to 3)
    char32_t code_point = 0;  // only when valid
    bool valid = true;
    bool truncated = false;  // invalid only because the text ends where the sequence needed more bytes
};

// The sequence that starts at `at` (which must be inside `text`), by the table of well-formed
// byte sequences: the lead byte fixes the length and the range of the second byte (E0 and F0
// exclude overlong forms, ED the surrogates, F4 everything above U+10FFFF); every further byte is
// 80..BF. A sequence is cut at the first byte outside its range, which makes the bytes read so far
// the maximal invalid subpart. Inline: the JSON scanner and the logger call it per character.
inline Sequence sequence_at(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return Sequence{1, lead, true, false};
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return Sequence{1, 0, false, false};
    }
    for (std::size_t taken = 1; taken < length; ++taken) {
        if (at + taken >= text.size()) return Sequence{taken, 0, false, true};
        const unsigned char next = byte(at + taken);
        if (next < low || next > high) return Sequence{taken, 0, false, false};
        value = (value << 6) | (next & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return Sequence{length, value, true, false};
}

// Writes the UTF-8 form of `code_point` (a Unicode scalar value: no surrogate, nothing above
// U+10FFFF) to `out`, which has room for four bytes, and returns its length. Inline: the JSON scanner
// calls it for every unicode escape.
inline std::size_t encode(char32_t code_point, char* out) noexcept {
    auto byte = [](char32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
    if (code_point < 0x80) {
        out[0] = byte(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = byte(0xC0 | (code_point >> 6));
        out[1] = byte(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = byte(0xE0 | (code_point >> 12));
        out[1] = byte(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = byte(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = byte(0xF0 | (code_point >> 18));
    out[1] = byte(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = byte(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = byte(0x80 | (code_point & 0x3F));
    return 4;
}

// The end of the run of ASCII bytes that starts at `at`, eight bytes at a time.
std::size_t skip_ascii(std::string_view text, std::size_t at) noexcept;

// Where the first fault starts and how long it is.
struct Utf8Error {
    std::size_t valid_up_to = 0;              // bytes of valid text before the fault
    std::optional<std::size_t> error_length;  // 1 to 3; none when the text ends inside a sequence
};

// The first fault of `text`, or nothing when all of it is valid.
std::optional<Utf8Error> first_error(std::string_view text) noexcept;

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Error& error);

inline bool is_valid(std::string_view text) noexcept {
    return !first_error(text);
}

// `bytes` with each fault replaced by U+FFFD, appended to `out`.
void append_repaired(std::string& out, std::string_view bytes);

// `bytes` with each fault replaced by U+FFFD.
std::string repair(std::string_view bytes);

}  // namespace corvantis::text
