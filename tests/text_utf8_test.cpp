// The UTF-8 rules every reader of outside text shares: faults by their maximal invalid subpart,
// lossy repair, Unicode white space and trimming.
#include <gtest/gtest.h>

#include "text/space.hpp"
#include "text/utf8.hpp"

namespace corvantis::text {
namespace {

TEST(TextUtf8, FirstErrorIsTheMaximalInvalidSubpart) {
    struct Case {
        std::string_view text;
        std::string detail;  // empty: valid
    };
    const Case cases[] = {
        {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
        {"abcde\xFF", "invalid utf-8 sequence of 1 bytes from index 5"},
        {"ab\xE2\x82"
         "A",
         "invalid utf-8 sequence of 2 bytes from index 2"},
        {"ab\xF0\x9F\x98"
         "A",
         "invalid utf-8 sequence of 3 bytes from index 2"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
        {"abc\xF0", "incomplete utf-8 byte sequence from index 3"},
        // Long ASCII runs are skipped by words: faults just inside and past a word boundary.
        {"0123456789abcdef\xFF", "invalid utf-8 sequence of 1 bytes from index 16"},
        {"0123456\xFF"
         "89abcdef",
         "invalid utf-8 sequence of 1 bytes from index 7"},
        {"01234567\xC3\xA9"
         "0123456789\xE2\x82",
         "incomplete utf-8 byte sequence from index 20"},
    };
    for (const auto& c : cases) {
        const auto error = first_error(c.text);
        EXPECT_EQ(error ? describe(*error) : std::string(), c.detail) << c.detail;
    }
}

TEST(TextUtf8, SequenceAtDecodesOrMeasuresTheFault) {
    struct Case {
        std::string_view text;
        std::size_t length;
        char32_t code_point;
        bool valid;
        bool truncated;
    };
    const Case cases[] = {
        {"A", 1, U'A', true, false},
        {"\xC3\xA9", 2, U'\u00E9', true, false},
        {"\xE2\x82\xAC", 3, U'\u20AC', true, false},
        {"\xF0\x9F\x98\x80", 4, U'\U0001F600', true, false},
        {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF', true, false},
        {"\x80", 1, 0, false, false},              // continuation byte on its own
        {"\xC1\xBF", 1, 0, false, false},          // overlong lead
        {"\xE0\x9F\x80", 1, 0, false, false},      // overlong three-byte form
        {"\xED\xA0\x80", 1, 0, false, false},      // surrogate
        {"\xF4\x90\x80\x80", 1, 0, false, false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 1, 0, false, false},
        {"\xF0\x9F\x98"
         "A",
         3, 0, false, false},
        {"\xF0\x9F\x98", 3, 0, false, true},
        {"\xE2", 1, 0, false, true},
    };
    for (const Case& c : cases) {
        const Sequence sequence = sequence_at(c.text, 0);
        EXPECT_EQ(sequence.length, c.length) << c.text;
        EXPECT_EQ(sequence.valid, c.valid) << c.text;
        EXPECT_EQ(sequence.truncated, c.truncated) << c.text;
        if (c.valid) {
            EXPECT_EQ(sequence.code_point, c.code_point) << c.text;
        }
    }
}

TEST(TextUtf8, RepairReplacesEachMaximalInvalidSubpart) {
    const std::string r(replacement_character);
    const std::pair<std::string_view, std::string> cases[] = {
        {"a\xE2\x82"
         "b\xFF\xFE",
         "a" + r + "b" + r + r},
        {"a\xff"
         "b",
         "a" + r + "b"},
        {"\xe2\x82", r},              // truncated sequence: one U+FFFD
        {"\xed\xa0\x80", r + r + r},  // surrogate
        {"\xC0\x80", r + r},          // overlong NUL
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"0123456789abcdef\x80"
         "0123456789",
         "0123456789abcdef" + r + "0123456789"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(repair(in), want) << in;
}

TEST(TextSpace, TrimAndBlank) {
    EXPECT_EQ(trim(" \t\xc2\xa0x y\xe2\x80\x83\r\n"), "x y");
    EXPECT_EQ(trim("\xff "), "\xff");
    EXPECT_EQ(trim(" \xe3\x80\x80"), "");
    EXPECT_EQ(trim("\xe2\x80\x8b"), "\xe2\x80\x8b");  // zero-width space is not white space
    // A lone byte that reads as NEL or NO-BREAK SPACE in Latin-1 is a fault, never white space.
    EXPECT_EQ(trim("\x85x\xa0"), "\x85x\xa0");
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank("\u3000\u00a0\u2028\r\n"));
    EXPECT_FALSE(is_blank(" \xa0"));
}

}  // namespace
}  // namespace corvantis::text
