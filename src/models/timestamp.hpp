// RFC 3339 timestamps: reading the text that senders and query arguments carry, and writing the
// fixed 30-character UTC form (nine fractional digits, "Z") used in every answer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvantis::models {

// Length of every text format_timestamp produces.
inline constexpr std::size_t timestamp_text_size = 30;

// Reads an RFC 3339 date-time into signed nanoseconds since the Unix epoch. Fails with
// "timestamp is not valid RFC 3339: '<text>'" or, for an instant outside the signed 64-bit
// nanosecond range, "timestamp out of range for nanosecond conversion: '<text>'".
std::expected<std::int64_t, std::string> parse_timestamp(std::string_view text);

// The same reading without the conversion: an instant outside the nanosecond range passes.
std::expected<void, std::string> validate_timestamp(std::string_view text);

// YYYY-MM-DDTHH:MM:SS.fffffffffZ for any value; the inverse of parse_timestamp.
std::string format_timestamp(std::int64_t nanos);
void append_timestamp(std::string& out, std::int64_t nanos);
// The same text written at `out`, which must have room for timestamp_text_size characters; returns the
// end of what was written.
char* write_timestamp(char* out, std::int64_t nanos) noexcept;

}  // namespace corvantis::models
