// Unsigned integers as decimal text, inline: the record writers write some twenty of them per record,
// and the call per number cost as many instructions as a fifth of the number itself. Included through
// json/writer.hpp.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvantis::json {
namespace detail {

// "00" to "99", for writing integers two digits at a time.
inline constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

inline constexpr std::array<std::uint64_t, 20> kPowersOf10 = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t p = 1;
    for (auto& power : powers) {
        power = p;
        p *= 10;
    }
    return powers;
}();

// Writes the digits of `v` backwards from `end`, two at a time; 32-bit arithmetic once it fits.
template <class UInt>
inline char* write_pairs_backwards(char* end, UInt v) noexcept {
    while (v >= 100) {
        const auto pair = static_cast<std::size_t>(2 * (v % 100));
        v /= 100;
        end -= 2;
        std::memcpy(end, &kDigitPairs[pair], 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, &kDigitPairs[static_cast<std::size_t>(2 * v)], 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

// The eight decimal digits of v < 10^8 as byte values 0..9 in one word, the most significant digit
// in the lowest byte (the first in memory on a little-endian machine). All eight digits come out of
// a few multiplications that work on every group at once, with no loop and no table: the two groups
// of four digits sit in the word's two halves, each group is split into two pairs of digits in its
// 16-bit lanes, each pair into two digits in its bytes. Division by 100 and by 10 are multiplications
// by 10486 / 2^20 (exact below 43,699) and 103 / 2^10 (exact below 179), and no lane's product
// reaches the next lane.
inline std::uint64_t digit_bytes(std::uint32_t v) noexcept {
    std::uint64_t x = (v / 10'000) | (std::uint64_t{v % 10'000} << 32);
    std::uint64_t q = ((x * 10'486) >> 20) & 0x0000'007F'0000'007Full;
    x = q | ((x - q * 100) << 16);
    q = ((x * 103) >> 10) & 0x000F'000F'000F'000Full;
    return q | ((x - q * 10) << 8);
}

inline constexpr std::uint64_t kZeroDigits = 0x3030'3030'3030'3030ull;  // '0' in every byte

// v < 10^8 with all eight digits, leading zeros kept, at out[0 .. 8).
inline void write_full_group(char* out, std::uint32_t v) noexcept {
    const std::uint64_t text = digit_bytes(v) | kZeroDigits;
    std::memcpy(out, &text, 8);
}

// The last `count` (1 to 8) of v's eight digits, v < 10^8, at out[0 .. count); writes 8 bytes.
inline void write_leading_group(char* out, std::uint32_t v, std::size_t count) noexcept {
    const std::uint64_t text = (digit_bytes(v) | kZeroDigits) >> (8 * (8 - count));
    std::memcpy(out, &text, 8);
}

}  // namespace detail

// The decimal text of `v` written at `out`, which has room for 20 bytes; returns its end. The bytes
// after the end, up to the 20, may be overwritten.
inline char* write_uint(char* out, std::uint64_t v) noexcept {
    // floor(log10(v)) from the bit width, corrected by one comparison; 0 counts as 1, which has
    // the same number of digits. The end comes from this short computation alone, so that a writer
    // of many numbers in a row does not wait for each one's digits before it places the next.
    const std::uint64_t w = v | 1;
    const auto guess = static_cast<std::size_t>((std::bit_width(w) * 1233) >> 12);
    const std::size_t digits = guess + 1 - (w < detail::kPowersOf10[guess] ? 1 : 0);
    char* end = out + digits;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t e8 = 100'000'000;
        if (v < e8) {
            detail::write_leading_group(out, static_cast<std::uint32_t>(v), digits);
        } else if (v < e8 * e8) {
            detail::write_leading_group(out, static_cast<std::uint32_t>(v / e8), digits - 8);
            detail::write_full_group(end - 8, static_cast<std::uint32_t>(v % e8));
        } else {
            const std::uint64_t rest = v % (e8 * e8);
            detail::write_leading_group(out, static_cast<std::uint32_t>(v / (e8 * e8)), digits - 16);
            detail::write_full_group(end - 16, static_cast<std::uint32_t>(rest / e8));
            detail::write_full_group(end - 8, static_cast<std::uint32_t>(rest % e8));
        }
    } else if (v <= UINT32_MAX) {
        detail::write_pairs_backwards(end, static_cast<std::uint32_t>(v));
    } else {
        detail::write_pairs_backwards(end, v);
    }
    return end;
}

}  // namespace corvantis::json
