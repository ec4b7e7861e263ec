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

namespace corvantis::json {

void append_string(std::string& out, std::string_view s);  // quoted and escaped
void append_double(std::string& out, double d);
void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);

// The same texts written at `out`, for writers that size their buffer once: the caller provides room
// for the longest form (max_string_text(s.size()), 20 characters for an unsigned integer). Each returns
// the end of what it wrote.
constexpr std::size_t max_string_text(std::size_t size) noexcept {
    return 6 * size + 2;
}
char* write_string(char* out, std::string_view s) noexcept;
char* write_uint(char* out, std::uint64_t v) noexcept;

// Appends the canonical text of `v`. Recursion follows the depth of the tree; trees from the reader
// are at most 127 levels deep.
void write(std::string& out, const boost::json::value& v);
std::string to_string(const boost::json::value& v);

}  // namespace corvantis::json
