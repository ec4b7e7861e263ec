// RFC 3339 timestamps: the accepted grammar, the nanosecond range and the formatter round trip.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "models/timestamp.hpp"

namespace {

using corvantis::models::format_timestamp;
using corvantis::models::parse_timestamp;
using corvantis::models::validate_timestamp;

// These two limits are also the ends of the nanosecond range that parse_timestamp accepts.
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// On a parse failure this records a test failure together with the parser's message, then returns
// 0 so the surrounding comparison still runs.
std::int64_t nanos_of(const std::string& text) {
    const auto parsed = parse_timestamp(text);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    return parsed.value_or(0);
}

// Each text must give the same nanosecond count as its canonical form. Offsets are subtracted from
// local time, so 01:00:00+01:00 is 00:00:00Z and 00:00:00+23:59 is 00:01 on the previous day. A
// seconds value of 60 reads as second 0 of the next minute.
TEST(Timestamp, AcceptsTheGrammarsForms) {
    struct Case {
        const char* text;
        const char* same_instant_as;
    };
    const Case cases[] = {
        {"2024-01-01t00:00:00z", "2024-01-01T00:00:00Z"},
        {"2024-01-01 00:00:00Z", "2024-01-01T00:00:00Z"},
        {"2024-01-01T00:00:00-00:00", "2024-01-01T00:00:00Z"},
        {"2024-01-01T01:00:00+01:00", "2024-01-01T00:00:00Z"},
        {"2024-01-01T00:00:00-01:30", "2024-01-01T01:30:00Z"},
        {"2024-01-01T00:00:00\xE2\x88\x92"
         "01:30",
         "2024-01-01T01:30:00Z"},  // U+2212 minus sign
        {"2024-01-01T00:00:00+23:59", "2023-12-31T00:01:00Z"},
        {"2024-01-01T00:00:00.1234567891+01:00", "2023-12-31T23:00:00.123456789Z"},  // truncated, not rounded
        {"2024-01-01T00:00:00.9999999999Z", "2024-01-01T00:00:00.999999999Z"},
        {"2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.500000000Z"},
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},        // leap second
        {"2024-06-15T12:30:60.25Z", "2024-06-15T12:31:00.25Z"},  // leap second in any minute, with fraction
        {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(nanos_of(c.text), nanos_of(c.same_instant_as));
    }
    // 86'400'000'000'000 ns is one day. 2024 is a leap year, so March 1 follows February 29 by
    // exactly that much.
    EXPECT_EQ(nanos_of("2024-02-29T00:00:00Z") + 86'400'000'000'000, nanos_of("2024-03-01T00:00:00Z"));
    EXPECT_EQ(nanos_of("1970-01-01T00:00:00Z"), 0);
    // 1'704'067'200 seconds after the epoch, times 10^9.
    EXPECT_EQ(nanos_of("2024-01-01T00:00:00Z"), 1'704'067'200'000'000'000);
}

// Every refusal, whatever its cause, yields one message that quotes the input. The cases include
// impossible calendar days: 1900 is not a leap year, unlike 2000. They also include bad offsets,
// stray padding, and dashes or digits outside ASCII.
TEST(Timestamp, RefusesTextsOutsideTheGrammar) {
    const char* texts[] = {
        "",
        "2024-01-01",
        "2024-01-01T00:00:0",    // 18 bytes
        "2024-01-01T00:00:00",   // no offset
        "2024-02-30T00:00:00Z",  // no such day
        "2023-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2024-13-01T00:00:00Z",
        "2024-00-01T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-01-01T24:00:00Z",
        "2024-01-01T00:60:00Z",
        "2024-01-01T00:00:61Z",
        "2024-01-01T00:00:00+0100",  // colon required
        "2024-01-01T00:00:00+01",    // minutes required
        "2024-01-01T00:00:00+1:00",
        "2024-01-01T00:00:00+24:00",
        "2024-01-01T00:00:00+01:60",
        "2024-01-01T00:00:00\xE2\x88\x92"
        "0100",
        "2024-01-01T00:00:00\xE2\x88"
        "01:00",                  // a cut minus sign
        "2024-01-01T00:00:00.Z",  // fraction needs a digit
        "2024-01-01T00:00:00,5Z",
        "2024-01-01T00:00:00Z ",
        " 2024-01-01T00:00:00Z",
        "2024-01-01T00:00:00ZZ",
        "2024-01-01T00:00:00+01:00Z",
        "2024-01-01X00:00:00Z",
        "2024-01-01  00:00:00Z",
        "2024/01/01T00:00:00Z",
        "2024-1-01T00:00:00Z",
        "+2024-01-01T00:00:00Z",
        "２024-01-01T00:00:00Z",
        "2024-01-01T00:00:00\xE2\x80\x93"
        "01:00",  // en dash is not a minus sign
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // parse_timestamp and validate_timestamp must both produce exactly this message, so both
        // reject the same grammar.
        const std::string message = "timestamp is not valid RFC 3339: '" + std::string(text) + "'";
        const auto parsed = parse_timestamp(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), message);
        const auto validated = validate_timestamp(text);
        ASSERT_FALSE(validated.has_value());
        EXPECT_EQ(validated.error(), message);
    }
}

// The accepted range is exactly the signed 64-bit nanosecond count. The +01:00 text is the same
// instant as i64_max, and one nanosecond before the epoch is -1.
TEST(Timestamp, RangeEndsAreTheSigned64BitLimits) {
    EXPECT_EQ(nanos_of("1677-09-21T00:12:43.145224192Z"), i64_min);
    EXPECT_EQ(nanos_of("2262-04-11T23:47:16.854775807Z"), i64_max);
    EXPECT_EQ(nanos_of("2262-04-12T00:47:16.854775807+01:00"), i64_max);
    EXPECT_EQ(nanos_of("1969-12-31T23:59:59.999999999Z"), -1);

    // Each of these is grammatical but falls outside the range. They include one nanosecond past
    // either end, a year-0000 and a year-9999 leap second, and a -00:01 offset that pushes i64_max
    // a minute further.
    const char* beyond[] = {
        "1677-09-21T00:12:43.145224191Z",
        "2262-04-11T23:47:16.854775808Z",
        "2262-04-12T00:00:00Z",
        "2300-01-01T00:00:00Z",
        "0000-01-01T00:00:00Z",
        "9999-12-31T23:59:60.999999999Z",
        "2262-04-11T23:47:16.854775807-00:01",
    };
    for (const char* text : beyond) {
        SCOPED_TRACE(text);
        const auto parsed = parse_timestamp(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(),
                  "timestamp out of range for nanosecond conversion: '" + std::string(text) + "'");
        // validate_timestamp still accepts these texts, so it checks only the grammar. The
        // nanosecond range is enforced by parse_timestamp alone.
        EXPECT_TRUE(validate_timestamp(text).has_value());
    }
}

// Negative counts are split with floor division, so the fraction is never negative. For example,
// -1'000'000'001 ns is -2 s plus 999999999 ns, which formats as 23:59:58.999999999.
TEST(Timestamp, FormatsWithFlooringDivision) {
    EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00.000000000Z");
    EXPECT_EQ(format_timestamp(-1), "1969-12-31T23:59:59.999999999Z");
    EXPECT_EQ(format_timestamp(-1'000'000'000), "1969-12-31T23:59:59.000000000Z");
    EXPECT_EQ(format_timestamp(-1'000'000'001), "1969-12-31T23:59:58.999999999Z");
    EXPECT_EQ(format_timestamp(i64_min), "1677-09-21T00:12:43.145224192Z");
    EXPECT_EQ(format_timestamp(i64_max), "2262-04-11T23:47:16.854775807Z");
    // 951'782'400 s is midnight on 2000-02-29, plus one nanosecond.
    EXPECT_EQ(format_timestamp(951'782'400'000'000'001), "2000-02-29T00:00:00.000000001Z");
}

// Adding the step wraps modulo 2^64, so the cast values land on both sides of zero across the
// whole signed range. Every formatted text is 30 characters: date, T, time, nine fraction digits
// and Z.
TEST(Timestamp, ParseOfFormatGivesTheValueBackAcrossTheRange) {
    std::uint64_t step = 0x9E37'79B9'7F4A'7C15;  // odd, so the walk visits values of every residue
    std::uint64_t u = 0;
    for (int i = 0; i < 20'000; ++i) {
        const auto value = static_cast<std::int64_t>(u);
        const std::string text = format_timestamp(value);
        ASSERT_EQ(text.size(), 30u) << value;
        const auto back = parse_timestamp(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_EQ(*back, value) << text;
        u += step;
    }
    // The ends of the range and their neighbours are checked explicitly, since the stepped walk is
    // unlikely to hit them.
    for (const std::int64_t value :
         {i64_min, i64_min + 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, i64_max - 1, i64_max}) {
        EXPECT_EQ(parse_timestamp(format_timestamp(value)), value) << value;
    }
}

}  // namespace
