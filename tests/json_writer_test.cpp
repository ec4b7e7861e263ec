// Canonical JSON writer: golden texts for escapes, key order, integers and doubles; round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace corvantis::json {
namespace {

// Wraps append_string into a fresh string so the tests compare whole texts.
std::string string_text(std::string_view s) {
    std::string out;
    append_string(out, s);
    return out;
}

std::string double_text(double d) {
    std::string out;
    append_double(out, d);
    return out;
}

TEST(WriteString, EscapesOnlyWhatJsonRequires) {
    EXPECT_EQ(string_text(""), "\"\"");
    EXPECT_EQ(string_text(std::string("a\"b\\c\b\f\n\r\t") + '\0' + "\x01\x1f\x7f/\xC3\xA9<"),
              "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f/\xC3\xA9<\"");
}

TEST(WriteDouble, ShortestRoundTripAlwaysShowsPointOrExponent) {
    // Integral doubles gain ".0" so they read back as doubles. Plain decimals cover 1e-5 up to
    // 1e15; outside that range the shortest digits take an exponent with no plus sign or leading
    // zeros. 12345678901234567.0 is not representable, so its nearest double prints as
    // 1.2345678901234568e16. Non-finite values have no JSON form and are written as null.
    const std::pair<double, const char*> cases[] = {
        {5.0, "5.0"},
        {0.5, "0.5"},
        {1e22, "1e22"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e16"},
        {12345678901234567.0, "1.2345678901234568e16"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {1.5e300, "1.5e300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(double_text(value), text) << text;
}

TEST(WriteIntegers, ExactOverFullRange) {
    std::string out;
    append_uint(out, std::numeric_limits<std::uint64_t>::max());
    out.push_back(' ');
    append_int(out, std::numeric_limits<std::int64_t>::min());
    out.push_back(' ');
    append_uint(out, 0);
    EXPECT_EQ(out, "18446744073709551615 -9223372036854775808 0");
}

// The pointer writers give the same text as the appending ones, at every change of digit count.
TEST(WriteIntegers, PointerWritersMatchTheAppendingOnes) {
    std::vector<std::uint64_t> values = {0, 1, 4294967295u, 4294967296u,
                                         std::numeric_limits<std::uint64_t>::max()};
    // Covers the powers 10 through 10^19, each with neighbours below and above it.
    for (std::uint64_t power = 10; power <= 10'000'000'000'000'000'000u; power *= 10) {
        values.push_back(power - 1);
        values.push_back(power);
        values.push_back(power + 7);  // zeros inside a group of digits
        // Adds a value with mixed digits; unsigned multiplication wraps modulo 2^64, which is
        // defined.
        values.push_back(power / 10 * 12'345'678 % 18'446'744'073'709'551'557u);
        // Stops after 10^19: multiplying it by ten would wrap past the uint64 range, and the loop
        // condition could then stay true.
        if (power > std::numeric_limits<std::uint64_t>::max() / 10) break;
    }
    std::uint64_t x = 0x9E37'79B9'7F4A'7C15u;  // and a spread of values of every length
    for (int i = 0; i < 2'000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each step of the xorshift sequence is shifted right by 0 to 63 bits, giving values from
        // one digit up to twenty.
        values.push_back(x >> (i % 64));
    }
    for (const std::uint64_t v : values) {
        // Twenty bytes hold the longest uint64, 18446744073709551615. write_uint adds no
        // terminator and returns the end of its digits.
        char buffer[20];
        char* end = write_uint(buffer, v);
        EXPECT_EQ(std::string(static_cast<char*>(buffer), end), std::to_string(v));
    }
    const std::string text = std::string("a\"b\\c\b\n") + '\0' + "\x1f\xC3\xA9";
    // Sizes the buffer with max_string_text so the quoted, escaped text can be written through a
    // raw pointer.
    std::string buffer(max_string_text(text.size()), '\0');
    char* end = write_string(buffer.data(), text);
    EXPECT_EQ(std::string(buffer.data(), end), string_text(text));
}

TEST(WriteValue, CompactWithKeysInByteOrderAtEveryLevel) {
    boost::json::value v = {
        {"b", {{"z", 1}, {"a", boost::json::array{boost::json::object{{"y", nullptr}, {"x", true}}}}}},
        {"a", ""},
        {"B", -2},
        {"\xC3\xA9", 1.0},
        {"ab", boost::json::array{}},
        {"a\x01", boost::json::object{}},
    };
    // Keys sort by raw bytes. "B" comes before lowercase, "a" before its longer extensions, and
    // the UTF-8 key's lead byte 0xC3 puts it last. Objects nested inside arrays are sorted too,
    // while array order is kept.
    EXPECT_EQ(
        to_string(v),
        "{\"B\":-2,\"a\":\"\",\"a\\u0001\":{},\"ab\":[],\"b\":{\"a\":[{\"x\":true,\"y\":null}],\"z\":1},"
        "\"\xC3\xA9\":1.0}");
}

TEST(WriteValue, SortsLargeObjects) {
    boost::json::object obj;
    // Keys are inserted in descending order. Byte order puts "10" between "1" and "2", giving the
    // 21-character prefix checked next.
    for (int i = 99; i >= 0; --i) obj[std::to_string(i)] = i;
    std::string text = to_string(obj);
    EXPECT_EQ(text.substr(0, 21), "{\"0\":0,\"1\":1,\"10\":10,");
    EXPECT_EQ(text.substr(text.size() - 8), "\"99\":99}");
}

TEST(RoundTrip, ReadThenWriteGivesCanonicalText) {
    // Whitespace is dropped, and escapes JSON does not require are written as plain bytes. 1E3
    // becomes the double 1000.0 and -0 the double -0.0. 18446744073709551616 exceeds uint64 and is
    // read as a double, while both integer extremes stay exact. Of duplicate keys, the last one is
    // kept.
    const std::pair<const char*, const char*> cases[] = {
        {R"( { "b" : [ 1 , -2 , 3.0 , 1E3 , -0 ] , "a" : "\u00e9\/\u001F" } )",
         "{\"a\":\"\xC3\xA9/\\u001f\",\"b\":[1,-2,3.0,1000.0,-0.0]}"},
        {"[18446744073709551615,-9223372036854775808,18446744073709551616,10000000000000000000000]",
         "[18446744073709551615,-9223372036854775808,1.8446744073709552e19,1e22]"},
        {"{\"x\":{\"x\":1,\"x\":2}}", "{\"x\":{\"x\":2}}"},
    };
    for (const auto& [input, canonical] : cases) {
        auto v = read_value(input);
        ASSERT_TRUE(v.has_value()) << input << ": " << v.error().to_string();
        const std::string text = to_string(*v);
        EXPECT_EQ(text, canonical);
        auto again = read_value(text);
        ASSERT_TRUE(again.has_value());
        // Reading the canonical text back gives a value equal to the first reading.
        EXPECT_EQ(*again, *v);
    }
}

TEST(RoundTrip, DoublesReadBackBitExact) {
    const double values[] = {0.1,
                             1.0 / 3.0,
                             2.0 / 3.0 * 1e-300,
                             6.02214076e23,
                             9007199254740993.0,
                             std::numeric_limits<double>::min(),
                             4.35e-320,
                             -1e-7,
                             123456.789e10};
    // Each written double must read back equal to the original, including the smallest normal and
    // a subnormal.
    for (double d : values) {
        auto v = read_value(double_text(d));
        ASSERT_TRUE(v.has_value()) << double_text(d);
        EXPECT_EQ(v->get_double(), d) << double_text(d);
    }
}

}  // namespace
}  // namespace corvantis::json
