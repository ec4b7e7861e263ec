// Hand-written RFC 3339 reader and writer. The grammar is narrow on purpose (fixed-width fields,
// a required offset with a colon) so that one text always means one instant.
#include "models/timestamp.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "json/writer.hpp"

namespace corvantis::models {
namespace {

constexpr std::int64_t nanos_per_second = 1'000'000'000;
constexpr std::int64_t seconds_per_day = 86'400;

// The signed 64-bit nanosecond range as whole seconds (floored) and the nanoseconds within them:
// 1677-09-21T00:12:43.145224192Z and 2262-04-11T23:47:16.854775807Z.
constexpr std::int64_t min_seconds = -9'223'372'037;
constexpr std::int64_t min_second_nanos = 145'224'192;
constexpr std::int64_t max_seconds = 9'223'372'036;
constexpr std::int64_t max_second_nanos = 854'775'807;

// An instant read from text: whole seconds since the epoch (UTC) and the nanoseconds within them.
struct Instant {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
};

constexpr bool is_leap_year(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr int days_in_month(std::int64_t y, int m) noexcept {
    constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date (eras of 400 years, March-based years).
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (m + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

// Inverse of days_from_civil.
constexpr CivilDate civil_from_days(std::int64_t z) noexcept {
    z += 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> read_digits(std::string_view s, std::size_t pos, std::size_t count) {
    if (pos + count > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(s[i])) return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool has_char(std::string_view s, std::size_t pos, char c) {
    return pos < s.size() && s[pos] == c;
}

// Reads the fraction after "." at `pos`: at least one digit; digits past the ninth are dropped.
std::optional<std::int64_t> read_fraction(std::string_view s, std::size_t& pos) {
    const std::size_t start = pos;
    std::int64_t nanos = 0;
    while (pos < s.size() && is_digit(s[pos])) {
        if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
        ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    return nanos;
}

// Reads the offset at `pos` as seconds east of UTC; the offset must end the text.
std::optional<std::int64_t> read_offset(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        return pos + 1 == s.size() ? std::optional<std::int64_t>(0) : std::nullopt;
    }
    std::int64_t sign = 0;
    if (s[pos] == '+') {
        sign = 1;
        pos += 1;
    } else if (s[pos] == '-') {
        sign = -1;
        pos += 1;
    } else if (s.substr(pos, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
        sign = -1;
        pos += 3;
    } else {
        return std::nullopt;
    }
    const auto hour = read_digits(s, pos, 2);
    const auto minute = read_digits(s, pos + 3, 2);
    if (!hour || !has_char(s, pos + 2, ':') || !minute || pos + 5 != s.size()) return std::nullopt;
    if (*hour > 23 || *minute > 59) return std::nullopt;
    return sign * (*hour * 3600 + *minute * 60);
}

// The grammar: date, separator, time, optional fraction, offset, nothing else.
std::optional<Instant> read_rfc3339(std::string_view s) {
    if (s.size() < 19) return std::nullopt;
    const auto year = read_digits(s, 0, 4);
    const auto month = read_digits(s, 5, 2);
    const auto day = read_digits(s, 8, 2);
    const auto hour = read_digits(s, 11, 2);
    const auto minute = read_digits(s, 14, 2);
    const auto second = read_digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (has_char(s, pos, '.')) {
        ++pos;
        const auto fraction = read_fraction(s, pos);
        if (!fraction) return std::nullopt;
        nanos = *fraction;
    }
    const auto offset = read_offset(s, pos);
    if (!offset) return std::nullopt;

    // A leap second (60) is the instant one second after second 59, which plain addition gives.
    const std::int64_t seconds = days_from_civil(*year, *month, *day) * seconds_per_day + *hour * 3600 +
                                 *minute * 60 + *second - *offset;
    return Instant{seconds, nanos};
}

std::optional<std::int64_t> to_nanos(Instant t) {
    if (t.seconds < min_seconds || t.seconds > max_seconds) return std::nullopt;
    if (t.seconds == min_seconds && t.nanos < min_second_nanos) return std::nullopt;
    if (t.seconds == max_seconds && t.nanos > max_second_nanos) return std::nullopt;
    // The product may leave the signed range on the way (at the lower end) while the sum does not:
    // compute modulo 2^64 and convert once.
    const std::uint64_t wrapped =
        static_cast<std::uint64_t>(t.seconds) * static_cast<std::uint64_t>(nanos_per_second) +
        static_cast<std::uint64_t>(t.nanos);
    return static_cast<std::int64_t>(wrapped);
}

std::string invalid_message(std::string_view text) {
    return fmt::format("timestamp is not valid RFC 3339: '{}'", text);
}

// The last `width` decimal digits of `v` (not negative: every part of a civil date-time in the
// nanosecond range is), zero-padded.
void put_digits(char* out, std::int64_t v, int width) {
    json::write_digits(out, static_cast<std::uint32_t>(v % 1'000'000'000), width);
}

// Two digits of 0..99.
void put_two(char* out, int v) noexcept {
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    std::memcpy(out, pairs + 2 * v, 2);
}

}  // namespace

std::expected<std::int64_t, std::string> parse_timestamp(std::string_view text) {
    const auto instant = read_rfc3339(text);
    if (!instant) return std::unexpected(invalid_message(text));
    const auto nanos = to_nanos(*instant);
    if (!nanos)
        return std::unexpected(fmt::format("timestamp out of range for nanosecond conversion: '{}'", text));
    return *nanos;
}

std::expected<void, std::string> validate_timestamp(std::string_view text) {
    if (!read_rfc3339(text)) return std::unexpected(invalid_message(text));
    return {};
}

char* write_timestamp(char* p, std::int64_t nanos) noexcept {
    // Flooring division keeps the remainder in 0..999999999 for instants before the epoch.
    std::int64_t seconds = nanos / nanos_per_second;
    std::int64_t fraction = nanos % nanos_per_second;
    if (fraction < 0) {
        fraction += nanos_per_second;
        seconds -= 1;
    }
    std::int64_t days = seconds / seconds_per_day;
    std::int64_t second_of_day = seconds % seconds_per_day;
    if (second_of_day < 0) {
        second_of_day += seconds_per_day;
        days -= 1;
    }
    // Answers list records of one day after another: the date text of the last day written is kept.
    thread_local std::int64_t cached_days = std::numeric_limits<std::int64_t>::min();
    thread_local std::array<char, 11> cached_date{};
    if (days != cached_days) {
        const CivilDate date = civil_from_days(days);
        char* d = cached_date.data();
        put_digits(d, date.year, 4);
        d[4] = '-';
        put_digits(d + 5, date.month, 2);
        d[7] = '-';
        put_digits(d + 8, date.day, 2);
        d[10] = 'T';
        cached_days = days;
    }
    std::memcpy(p, cached_date.data(), cached_date.size());
    put_two(p + 11, static_cast<int>(second_of_day / 3600));
    p[13] = ':';
    put_two(p + 14, static_cast<int>(second_of_day / 60 % 60));
    p[16] = ':';
    put_two(p + 17, static_cast<int>(second_of_day % 60));
    p[19] = '.';
    // Nine digits as a four- and a five-digit group: fewer dependent divisions than one digit at a time.
    const auto frac = static_cast<std::uint32_t>(fraction);
    const std::uint32_t high = frac / 100'000;  // 0..9999
    const std::uint32_t low = frac % 100'000;   // 0..99999
    put_two(p + 20, static_cast<int>(high / 100));
    put_two(p + 22, static_cast<int>(high % 100));
    p[24] = static_cast<char>('0' + low / 10'000);
    put_two(p + 25, static_cast<int>(low / 100 % 100));
    put_two(p + 27, static_cast<int>(low % 100));
    p[29] = 'Z';
    return p + timestamp_text_size;
}

void append_timestamp(std::string& out, std::int64_t nanos) {
    std::array<char, timestamp_text_size> buf{};
    write_timestamp(buf.data(), nanos);
    out.append(buf.data(), buf.size());
}

std::string format_timestamp(std::int64_t nanos) {
    std::string out;
    out.reserve(timestamp_text_size);
    append_timestamp(out, nanos);
    return out;
}

}  // namespace corvantis::models
