// Bit-level building blocks of the column block codec: wrapping differences, zigzag, bit lengths,
// little-endian words and the packing of fixed-width entries into a byte string.
//
// Everything here is a template over an unsigned value type. Only unsigned arithmetic wraps by
// definition, so every difference (including the signed ones: timestamps, delta-of-delta) is computed
// unsigned and reinterpreted as two's complement at the edge, never by overflowing a signed type.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace corvantis::storage::bits {

// zigzag folds the sign into bit 0 so that small differences of either sign get small codes:
//
//   signed x   bit pattern (x)     zigzag(x)   bit pattern
//   ---------  ------------------  ----------  ------------------
//          0   0000 ... 0000 0000          0   0000 ... 0000 0000
//         -1   1111 ... 1111 1111          1   0000 ... 0000 0001
//          1   0000 ... 0000 0001          2   0000 ... 0000 0010
//         -2   1111 ... 1111 1110          3   0000 ... 0000 0011
//          2   0000 ... 0000 0010          4   0000 ... 0000 0100
//   2^62       0100 ... 0000 0000   2^63       1000 ... 0000 0000   (width 64)
//   -2^63      1000 ... 0000 0000   2^64 - 1   1111 ... 1111 1111   (width 64)
//
// zigzag(x) = (x << 1) XOR (x >> 63, sign extended); with x held unsigned the sign extension is
// 0 - (x >> 63), which is all ones or all zeros.
template <typename U>
constexpr U zigzag_encode(U x) noexcept {
    static_assert(std::is_unsigned_v<U>, "codec arithmetic must be unsigned so that it wraps");
    constexpr unsigned top = sizeof(U) * 8 - 1;
    return static_cast<U>(static_cast<U>(x << 1) ^ static_cast<U>(U{0} - static_cast<U>(x >> top)));
}

// Inverse of zigzag_encode: (u >> 1) XOR (0 - (u AND 1)).
template <typename U>
constexpr U zigzag_decode(U u) noexcept {
    static_assert(std::is_unsigned_v<U>, "codec arithmetic must be unsigned so that it wraps");
    return static_cast<U>(static_cast<U>(u >> 1) ^ static_cast<U>(U{0} - static_cast<U>(u & 1U)));
}

// a - b modulo 2^bits; read as two's complement where a signed difference is meant.
template <typename U>
constexpr U wrapping_sub(U a, U b) noexcept {
    static_assert(std::is_unsigned_v<U>, "codec arithmetic must be unsigned so that it wraps");
    return static_cast<U>(a - b);
}

template <typename U>
constexpr U wrapping_add(U a, U b) noexcept {
    static_assert(std::is_unsigned_v<U>, "codec arithmetic must be unsigned so that it wraps");
    return static_cast<U>(a + b);
}

// Position of the highest set bit plus 1; 0 for 0.
template <typename U>
constexpr unsigned bit_length(U v) noexcept {
    static_assert(std::is_unsigned_v<U>, "codec arithmetic must be unsigned so that it wraps");
    return static_cast<unsigned>(std::bit_width(v));
}

// The lowest `width` bits set; width is 0 to the type's bit count.
template <typename U>
constexpr U low_mask(unsigned width) noexcept {
    static_assert(std::is_unsigned_v<U>, "codec arithmetic must be unsigned so that it wraps");
    constexpr unsigned all = sizeof(U) * 8;
    return width >= all ? static_cast<U>(~U{0}) : static_cast<U>((U{1} << width) - 1U);
}

// Little-endian load and store of `count` bytes (at most sizeof(U)), independent of the host order.
template <typename U>
constexpr U load_le(const std::uint8_t* p, std::size_t count = sizeof(U)) noexcept {
    static_assert(std::is_unsigned_v<U>, "codec arithmetic must be unsigned so that it wraps");
    U v = 0;
    for (std::size_t i = 0; i < count; ++i) v = static_cast<U>(v | static_cast<U>(U{p[i]} << (8 * i)));
    return v;
}

template <typename U>
constexpr void store_le(std::uint8_t* p, U v, std::size_t count = sizeof(U)) noexcept {
    static_assert(std::is_unsigned_v<U>, "codec arithmetic must be unsigned so that it wraps");
    for (std::size_t i = 0; i < count; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bytes taken by `count` entries of `width` bits: ceil(count * width / 8). The caller guarantees that
// count * width does not overflow.
constexpr std::size_t packed_size(std::size_t count, unsigned width) noexcept {
    return (count * width + 7) / 8;
}

// Packs entries of `width` bits (1 to the type's bit count) into `out`, least significant bit first:
// entry k occupies bits k*width .. k*width+width-1 of the bit string, and bit j of the string is bit
// (j mod 8) of byte (j div 8). Entries are gathered into words from the low bit up; every full word is
// written as sizeof(U) little-endian bytes and the last, partial word as just the bytes it needs, so
// the unused high bits of the final byte stay 0. `out` must hold exactly packed_size(values, width).
template <typename U>
void pack_entries(std::span<const U> values, unsigned width, std::uint8_t* out) noexcept {
    static_assert(std::is_unsigned_v<U>, "codec arithmetic must be unsigned so that it wraps");
    constexpr unsigned word_bits = sizeof(U) * 8;
    const U mask = low_mask<U>(width);
    U word = 0;
    unsigned filled = 0;  // bits of `word` in use, always below word_bits between entries
    for (const U raw : values) {
        const U v = static_cast<U>(raw & mask);
        word = static_cast<U>(word | static_cast<U>(v << filled));
        filled += width;
        if (filled >= word_bits) {
            store_le<U>(out, word);
            out += sizeof(U);
            filled -= word_bits;
            // The bits of v that did not fit start the next word (none when v ended on the boundary).
            word = filled == 0 ? U{0} : static_cast<U>(v >> (width - filled));
        }
    }
    if (filled > 0) store_le<U>(out, word, (filled + 7) / 8);
}

}  // namespace corvantis::storage::bits
