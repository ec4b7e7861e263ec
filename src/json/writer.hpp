// Canonical JSON writer: compact, object keys in ascending byte order at every level.
//
// Strings escape only what JSON requires: `\"`, `\\`, `\b \f \n \r \t`, other control characters as
// lowercase `\u00xx`; everything else (non-ASCII included) is copied as it is. Integers are exact over
// the full signed and unsigned 64-bit ranges. Doubles are written as the shortest text that reads back
// to the same value and always show a `.` or an exponent: plain digits with ".0" up to 16 integer
// digits (`5.0`, `100.0`), `0.000ddd` down to 1e-5, exponent form otherwise (`1e22`, `1e-7`,
// `1.8446744073709552e19`; no "+" in the exponent). JSON has no infinities or NaN: those are written
// as `null`.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/uint_text.hpp"

namespace corvantis::json {

void append_string(std::string& out, std::string_view s);  // quoted and escaped
// The most bytes the quoted, escaped text of a string of `size` bytes can take (every byte \u00xx).
constexpr std::size_t max_string_text(std::size_t size) noexcept {
    return 2 + 6 * size;
}
// The quoted, escaped text written at `out`, which has room for max_string_text(s.size()) bytes;
// returns its end. For writers that size their output once instead of appending piece by piece.
char* write_string(char* out, std::string_view s) noexcept;
void append_double(std::string& out, double d);
void append_uint(std::string& out, std::uint64_t v);
// write_uint(out, v), the decimal text of `v` at a pointer, is in json/uint_text.hpp.
// The last `width` decimal digits of `v`, zero-padded, written at out[0 .. width).
void write_digits(char* out, std::uint32_t v, int width) noexcept;
void append_int(std::string& out, std::int64_t v);

// Appends the canonical text of `v`. Recursion follows the depth of the tree; trees from the reader
// are at most 127 levels deep.
void write(std::string& out, const boost::json::value& v);
std::string to_string(const boost::json::value& v);

}  // namespace corvantis::json
