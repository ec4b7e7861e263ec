// The byte-level rules of URL and protocol text: percent-decoding with its hex digits, and ASCII
// letter case.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/ascii.hpp"
#include "text/percent.hpp"

namespace corvantis::text {
namespace {

TEST(TextPercent, DecodesHexPairsAndReadsPlusByMode) {
    struct Case {
        std::string_view text;
        std::string literal;  // a path segment: "+" is itself
        std::string space;    // a form component: "+" is a space
    };
    const Case cases[] = {
        {"a%41%4a%4A%zz%4%", "aAJJ%zz%4%", "aAJJ%zz%4%"},
        {"a+b%2B", "a+b+", "a b+"},
        {"%", "%", "%"},
        {"x%4", "x%4", "x%4"},
        {"x%41", "xA", "xA"},  // a pair that ends the text
        {"%%41", "%A", "%A"},
        // Bytes next to the digit ranges are not digits.
        {"%/0%:0%@0%G0%`0%g0", "%/0%:0%@0%G0%`0%g0", "%/0%:0%@0%G0%`0%g0"},
        {"%00%fF", std::string("\0\xFF", 2), std::string("\0\xFF", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.text, PlusSign::Literal), c.literal) << c.text;
        EXPECT_EQ(percent_decode(c.text, PlusSign::Space), c.space) << c.text;
    }
}

TEST(TextAscii, OnlyAsciiLettersMatchAcrossCase) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"LOCALHOST", "localhost", true},
        {"", "", true},
        {"basic", "basics", false},
        {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
        {"@", "`", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: beyond ASCII nothing pairs up
    };
    for (const auto& c : cases) EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace corvantis::text
