// Strict JSON reader: error descriptions and positions, number kinds, strings, depth, duplicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace corvantis::json {
namespace {

// `line` counts from 1. `column` is the number of bytes consumed on that line when the error was
// found, so it is 0 when nothing on that line was consumed.
struct ErrorCase {
    std::string text;
    std::string description;
    std::size_t line;
    std::size_t column;
};

// Lets gtest name a failing case by its quoted input text.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << '\'' << c.text << '\'';
}

class ReadObjectError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReadObjectError, GivesDescriptionAndPosition) {
    const ErrorCase& c = GetParam();
    // `read_object` accepts only an object at the top level; other values are reported as a type
    // error.
    auto result = read_object(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description, c.description);
    EXPECT_EQ(result.error().line, c.line);
    EXPECT_EQ(result.error().column, c.column);
}

const std::string control_message = "control character (\\u0000-\\u001F) found while parsing a string";

// Worked positions: in "{\"a\":1e400}" the error comes at column 10, after the whole number is
// consumed. In "  [1,,," it comes at column 2, before the bracket, so the array's bad contents are
// never reported. "-5" reports column 2, after the value. A leading byte-order mark is refused at
// its first byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadObjectError,
    ::testing::Values(
        // End of text: the column is the length of the last line.
        ErrorCase{"", "EOF while parsing a value", 1, 0},
        ErrorCase{"  \n   ", "EOF while parsing a value", 2, 3},
        ErrorCase{"{", "EOF while parsing an object", 1, 1},
        ErrorCase{"{\"a\"", "EOF while parsing an object", 1, 4},
        ErrorCase{"{\"a\":1", "EOF while parsing an object", 1, 6},
        ErrorCase{"{\"a\":", "EOF while parsing a value", 1, 5},
        ErrorCase{"{\"a\":1,", "EOF while parsing a value", 1, 7},
        ErrorCase{"{\"a\":[1", "EOF while parsing a list", 1, 7},
        ErrorCase{"{\"a\":[1,", "EOF while parsing a value", 1, 8},
        ErrorCase{"{\"a\":\"xy", "EOF while parsing a string", 1, 8},
        ErrorCase{"{\"a\":\"\\", "EOF while parsing a string", 1, 7},
        ErrorCase{"{\"a\":\"\\u00", "EOF while parsing a string", 1, 10},
        ErrorCase{"{\"a\":\"\\ud800", "EOF while parsing a string", 1, 12},
        ErrorCase{"{\"a\":nul", "EOF while parsing a value", 1, 8},
        ErrorCase{"{\"a\":-", "EOF while parsing a value", 1, 6},
        ErrorCase{"{\"a\":1.", "EOF while parsing a value", 1, 7},
        ErrorCase{"{\"a\":1e", "EOF while parsing a value", 1, 7},
        ErrorCase{"{\"a\":1e+", "EOF while parsing a value", 1, 8},
        // Found by looking at the next byte: that byte counts.
        ErrorCase{"{\"tag\":}", "expected value", 1, 8}, ErrorCase{"{\"a\":[}", "expected value", 1, 7},
        ErrorCase{"{\n\"a\":x}", "expected value", 2, 5}, ErrorCase{"\xEF\xBB\xBF{}", "expected value", 1, 1},
        ErrorCase{"x", "expected value", 1, 1}, ErrorCase{"{1:2}", "key must be a string", 1, 2},
        ErrorCase{"{\"a\":1,2}", "key must be a string", 1, 8}, ErrorCase{"{\"a\" 1}", "expected `:`", 1, 6},
        ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        ErrorCase{"{\"a\":[1 2]}", "expected `,` or `]`", 1, 9},
        ErrorCase{"{\"tag\":\"a\",}", "trailing comma", 1, 12},
        ErrorCase{"{\"a\":[1,]}", "trailing comma", 1, 9}, ErrorCase{"{} x", "trailing characters", 1, 4},
        ErrorCase{"{}\n\n  {}", "trailing characters", 3, 3}, ErrorCase{"{\"a\":01}", "invalid number", 1, 7},
        ErrorCase{"{\"a\":1.}", "invalid number", 1, 8},
        // Found after consuming bytes: those bytes count.
        ErrorCase{"{\"a\":tru}", "expected ident", 1, 9},
        ErrorCase{"{\n  \"a\": tru\n}", "expected ident", 3, 0},
        ErrorCase{"{\"a\":nulx}", "expected ident", 1, 9}, ErrorCase{"{\"a\":-}", "invalid number", 1, 7},
        ErrorCase{"{\"a\":-a}", "invalid number", 1, 7}, ErrorCase{"{\"a\":1ex}", "invalid number", 1, 8},
        ErrorCase{"{\"a\":1e400}", "number out of range", 1, 10},
        ErrorCase{"{\"a\":-1.8e308 }", "number out of range", 1, 13},
        ErrorCase{"{\"a\":\"\\x\"}", "invalid escape", 1, 8},
        ErrorCase{"{\"a\":\"\\u12G4\"}", "invalid escape", 1, 11},
        ErrorCase{"{\"a\":\"\\ud800\"}", "unexpected end of hex escape", 1, 13},
        ErrorCase{"{\"a\":\"\\ud800\\n\"}", "unexpected end of hex escape", 1, 14},
        ErrorCase{"{\"a\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape", 1, 18},
        ErrorCase{"{\"a\":\"\\udc00\"}", "lone leading surrogate in hex escape", 1, 12},
        ErrorCase{"{\"a\":\"\xff\"}", "invalid unicode code point", 1, 8},
        ErrorCase{"{\"a\":\"\xed\xa0\x80\"}", "invalid unicode code point", 1, 10},
        ErrorCase{"{\"a\":\"x\x01y\"}", control_message, 1, 8},
        ErrorCase{"{\"a\":\"x\ny\"}", control_message, 2, 0},
        // A value that is not an object.
        ErrorCase{"[", "invalid type: sequence, expected a map", 1, 0},
        ErrorCase{"  [1,,,", "invalid type: sequence, expected a map", 1, 2},
        ErrorCase{"null", "invalid type: null, expected a map", 1, 4},
        ErrorCase{"tru", "EOF while parsing a value", 1, 3},
        ErrorCase{"true ", "invalid type: boolean `true`, expected a map", 1, 4},
        ErrorCase{"-5", "invalid type: integer `-5`, expected a map", 1, 2},
        ErrorCase{"18446744073709551615", "invalid type: integer `18446744073709551615`, expected a map", 1,
                  20},
        ErrorCase{"1.5", "invalid type: floating point `1.5`, expected a map", 1, 3},
        ErrorCase{"5.0", "invalid type: floating point `5.0`, expected a map", 1, 3},
        ErrorCase{"-0", "invalid type: floating point `-0.0`, expected a map", 1, 2},
        ErrorCase{"1e2", "invalid type: floating point `100.0`, expected a map", 1, 3},
        ErrorCase{"\"x\\\"y\"", "invalid type: string \"x\\\"y\", expected a map", 1, 6},
        ErrorCase{"\"x", "EOF while parsing a string", 1, 2}));

// `read_value` accepts any value at the top level, unlike `read_object`, yet still keeps the EOF,
// trailing-text and position rules.
TEST(ReadValue, ReadsArraysAndScalarsAtTopLevel) {
    auto v = read_value(" [1, \"a\", null, true, {\"k\": []}] ");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    ASSERT_TRUE(v->is_array());
    EXPECT_EQ(v->get_array().size(), 5u);
    EXPECT_TRUE(read_value("null")->is_null());
    EXPECT_EQ(read_value("[1,2").error().description, "EOF while parsing a list");
    // The stray "2" is the fifth byte, and it is counted once it is looked at.
    EXPECT_EQ(read_value("[1] 2").error().to_string(), "trailing characters at line 1 column 5");
}

TEST(ReadError, FormatsWithPosition) {
    // `to_string` appends " at line L column C" to the description.
    EXPECT_EQ(read_object("{\"tag\":}").error().to_string(), "expected value at line 1 column 8");
    EXPECT_EQ(read_object("").error().to_string(), "EOF while parsing a value at line 1 column 0");
}

// Holds the input text, the boost::json kind it must be read as, and the text that writing it back
// must produce.
struct NumberCase {
    std::string text;
    boost::json::kind kind;
    std::string canonical;  // the value written back, to compare exact doubles and integers
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.text;
}

class NumberKinds : public ::testing::TestWithParam<NumberCase> {};

// Writing the value back and comparing text checks the exact double or integer, not just the kind.
TEST_P(NumberKinds, ClassifiesAndReadsExactly) {
    const NumberCase& c = GetParam();
    auto v = read_value(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(to_string(*v), c.canonical);
}

// Integers that fit become uint64 if non-negative and int64 if negative. A fraction, an exponent,
// "-0" or an integer past those ranges makes a double; 18446744073709551616 is one more than the
// uint64 maximum. Underflow becomes a signed zero instead of an error, and so does a zero with a
// huge exponent. Doubles are written shortest, with ".0" when they are whole.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberKinds,
    ::testing::Values(
        NumberCase{"0", boost::json::kind::uint64, "0"}, NumberCase{"5", boost::json::kind::uint64, "5"},
        NumberCase{"18446744073709551615", boost::json::kind::uint64, "18446744073709551615"},
        NumberCase{"-1", boost::json::kind::int64, "-1"},
        NumberCase{"-9223372036854775808", boost::json::kind::int64, "-9223372036854775808"},
        NumberCase{"-0", boost::json::kind::double_, "-0.0"},
        NumberCase{"-0.0", boost::json::kind::double_, "-0.0"},
        NumberCase{"5.0", boost::json::kind::double_, "5.0"},
        NumberCase{"1e2", boost::json::kind::double_, "100.0"},
        NumberCase{"1E+2", boost::json::kind::double_, "100.0"},
        NumberCase{"0.1", boost::json::kind::double_, "0.1"},
        NumberCase{"18446744073709551616", boost::json::kind::double_, "1.8446744073709552e19"},
        NumberCase{"-9223372036854775809", boost::json::kind::double_, "-9.223372036854776e18"},
        NumberCase{"123456789012345678901234567890.5e-10", boost::json::kind::double_,
                   "1.2345678901234567e19"},
        NumberCase{"1.7976931348623157e308", boost::json::kind::double_, "1.7976931348623157e308"},
        NumberCase{"4.9e-324", boost::json::kind::double_, "5e-324"},
        NumberCase{"2.2250738585072011e-308", boost::json::kind::double_, "2.225073858507201e-308"},
        NumberCase{"1e-400", boost::json::kind::double_, "0.0"},
        NumberCase{"-1e-400", boost::json::kind::double_, "-0.0"},
        NumberCase{"0e999999999999999999", boost::json::kind::double_, "0.0"},
        NumberCase{"0.000000000000000000000000000001e-99999999999", boost::json::kind::double_, "0.0"}));

// "-0" must stay a double so that its sign bit survives.
TEST(ReadNumbers, SignOfNegativeZeroIsKept) {
    auto v = read_value("-0");
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(std::signbit(v->get_double()));
}

TEST(ReadStrings, DecodesEscapesAndKeepsRawUtf8) {
    auto v = read_value(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00\u0000é")");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    const std::string expected = std::string("\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80") + '\0' + "\xC3\xA9";
    EXPECT_EQ(std::string_view(v->get_string()), expected);
}

TEST(ReadStrings, KeysAreDecodedToo) {
    auto v = read_object(R"({"a\u0062":1,"\u00e9x":2})");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_TRUE(v->contains("ab"));
    EXPECT_TRUE(v->contains("\xC3\xA9x"));
}

// A later duplicate replaces the earlier value in place and may change its type, so 4 pairs leave
// 2 keys.
TEST(ReadObject, LastDuplicateKeyWins) {
    auto v = read_object(R"({"tag":"a","x":1,"tag":"b","x":{"y":2}})");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(v->size(), 2u);
    EXPECT_EQ(v->at("tag").as_string(), "b");
    EXPECT_TRUE(v->at("x").is_object());
}

// Builds `depth` opening brackets followed by as many closing ones; nested(2) is "[[]]".
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The error falls on the 128th bracket, so column 128. Inside an object the 5-byte prefix
// "{\"a\":" comes first, so the 127th bracket is at 5 + 127 = 132.
TEST(ReadDepth, AllowsLevel127AndRefusesLevel128AtItsBracket) {
    EXPECT_TRUE(read_value(nested(127)).has_value());
    auto too_deep = read_value(nested(128));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 128");

    // The object itself counts as the first level.
    auto object_ok = read_object("{\"a\":" + nested(126) + "}");
    EXPECT_TRUE(object_ok.has_value());
    auto object_deep = read_object("{\"a\":" + nested(127) + "}");
    ASSERT_FALSE(object_deep.has_value());
    EXPECT_EQ(object_deep.error().to_string(), "recursion limit exceeded at line 1 column 132");
}

// A million brackets fail at the depth limit instead of reading on to the end. With 200,000 braces
// the second one is already refused, because a key must come next, so depth never matters.
TEST(ReadDepth, HugeNestingFailsWithoutExhaustingTheStack) {
    auto v = read_value(std::string(1'000'000, '['));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().description, "recursion limit exceeded");
    EXPECT_EQ(read_value(std::string(200'000, '{')).error().description, "key must be a string");
}

TEST(ReadRobustness, EveryPrefixOfAValidBodyFailsCleanly) {
    const std::string body =
        R"({"tag":"probe-1","a":[1,-2,3.5e-1,true,false,null,{"k":"\u00e9\ud83d\ude00\n"}],"b":{}})";
    ASSERT_TRUE(read_object(body).has_value());
    for (std::size_t n = 0; n < body.size(); ++n) {
        auto prefix = read_object(body.substr(0, n));
        ASSERT_FALSE(prefix.has_value()) << n;
        EXPECT_EQ(prefix.error().line, 1u);
        EXPECT_EQ(prefix.error().column, n) << body.substr(0, n);
    }
}

// Mutated bodies: every outcome is either a tree that survives a write/read round trip or an error
// positioned inside the text.
TEST(ReadRobustness, MutatedBodiesNeverEscapeTheText) {
    // The alphabet mixes JSON syntax with a control byte, a newline, the UTF-8 bytes of é and a
    // byte invalid in UTF-8. The fixed seed makes every run test the same 20,000 texts.
    const std::string seed =
        R"({"tag":"p","a":[1,-2,3.5e-1,true,null,{"k":"\u00e9\ud83d\ude00\n"}],"b":{},"c":-0.0,"d":18446744073709551615})";
    const std::string_view alphabet = "{}[],:\"\\ -+.eE0123456789tfnul\x01\n\xc3\xa9\xff";
    std::mt19937 rng(7);
    for (int iteration = 0; iteration < 20000; ++iteration) {
        std::string text = seed;
        for (int edit = 0; edit < 3; ++edit) {
            // Edits only replace or insert, so the text is never empty and the modulo is always
            // valid.
            const std::size_t pos = rng() % text.size();
            const char c = alphabet[rng() % alphabet.size()];
            if (rng() % 2 == 0) {
                text[pos] = c;
            } else {
                text.insert(pos, 1, c);
            }
        }
        // `read_value` is used so that mutations turning the top level into another kind still
        // reach the round trip.
        auto v = read_value(text);
        if (v.has_value()) {
            auto again = read_value(to_string(*v));
            ASSERT_TRUE(again.has_value()) << text;
            EXPECT_EQ(*again, *v) << text;
        } else {
            // A text with k newlines has k + 1 lines, and no column may exceed the text's byte
            // length.
            const auto lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            EXPECT_LE(v.error().line, lines) << text;
            EXPECT_LE(v.error().column, text.size()) << text;
        }
    }
}

TEST(Describe, NamesEachKind) {
    EXPECT_EQ(describe_value(nullptr), "null");
    EXPECT_EQ(describe_value(false), "boolean `false`");
    EXPECT_EQ(describe_value(std::uint64_t{5}), "integer `5`");
    EXPECT_EQ(describe_value(std::int64_t{-3}), "integer `-3`");
    EXPECT_EQ(describe_value(1e-7), "floating point `1e-7`");
    EXPECT_EQ(describe_value(1.8446744073709552e19), "floating point `1.8446744073709552e19`");
    EXPECT_EQ(describe_value(boost::json::array{}), "sequence");
    EXPECT_EQ(describe_value(boost::json::object{}), "map");
    EXPECT_EQ(describe_value("a\"b\\c\nd\re\tf\x01g\x7f"),
              "string \"a\\\"b\\\\c\\nd\\re\\tf\\u{1}g\\u{7f}\"");
}

}  // namespace
}  // namespace corvantis::json
