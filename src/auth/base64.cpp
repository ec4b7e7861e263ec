// Strict Base64 decoder: one accepted text per byte string and padding form.
#include "auth/base64.hpp"

#include <array>
#include <cstdint>

namespace corvantis::auth {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto kDecodeTable = make_decode_table();

// Decodes a run of alphabet characters whose length is not 1 mod 4; refuses non-zero trailing bits.
std::optional<std::string> decode_symbols(std::string_view symbols) {
    if (symbols.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(symbols.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (char c : symbols) {
        std::uint8_t v = kDecodeTable[static_cast<unsigned char>(c)];
        if (v == kInvalid) return std::nullopt;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits (2 or 4) must be zero for the encoding to be canonical.
    if ((acc & ((1U << bits) - 1U)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text, Base64Padding padding) {
    if (padding == Base64Padding::Absent) {
        if (text.find('=') != std::string_view::npos) return std::nullopt;
        return decode_symbols(text);
    }
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    std::string_view symbols = text.substr(0, text.size() - pads);
    // Padding must be exactly what the symbol count calls for (a 3-symbol tail takes one "=",
    // a 2-symbol tail two); a stray "=" inside the symbols fails the alphabet check.
    std::size_t tail = symbols.size() % 4;
    if ((tail == 0 && pads != 0) || (tail != 0 && tail + pads != 4)) return std::nullopt;
    return decode_symbols(symbols);
}

}  // namespace corvantis::auth
