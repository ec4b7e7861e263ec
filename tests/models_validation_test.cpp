// Tag and event texts and their messages.
#include <gtest/gtest.h>

#include <string>

#include "models/validation.hpp"

namespace {

using corvantis::models::validate_event;
using corvantis::models::validate_tag;

// Mapping success to "ok" lets one table of expected texts cover both accepted and refused tags.
std::string tag_message(const std::string& tag) {
    const auto r = validate_tag(tag);
    return r ? "ok" : r.error();
}

TEST(Tag, Messages) {
    // Thirty-three two-byte characters are 66 bytes. The message reports 66, so the limit counts
    // bytes, not characters.
    std::string e_acute_33;
    for (int i = 0; i < 33; ++i) e_acute_33 += "\xC3\xA9";
    std::string dot_long(70, 'a');
    // This tag is both too long and holds a '.', and only the length error is expected.
    dot_long[3] = '.';
    const struct {
        std::string tag;
        std::string message;
    } cases[] = {
        {"probe-01_A", "ok"},
        {std::string(64, 'a'), "ok"},
        {"Z", "ok"},
        {"", "tag must not be empty"},
        {std::string(65, 'a'), "tag must be at most 64 characters, got 65"},
        {dot_long, "tag must be at most 64 characters, got 70"},  // the length is reported first
        {e_acute_33, "tag must be at most 64 characters, got 66"},
        {"a.b", "tag contains invalid character: '.'"},
        {"ab c", "tag contains invalid character: ' '"},
        {"caf\xC3\xA9-1", "tag contains invalid character: '\xC3\xA9'"},  // the whole character
        {"x\xF0\x9F\x98\x80", "tag contains invalid character: '\xF0\x9F\x98\x80'"},
        {"a/b.c", "tag contains invalid character: '/'"},             // the first one
        {"a\xFF", "tag contains invalid character: '\xEF\xBF\xBD'"},  // not UTF-8
        {"a\xC3", "tag contains invalid character: '\xEF\xBF\xBD'"},  // cut character
        {std::string("a\0b", 3), std::string("tag contains invalid character: '\0'", 35)},
    };
    // A tag that is not valid UTF-8, or ends in a cut sequence, is reported as one fixed
    // three-byte sequence rather than its raw bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(tag_message(c.tag), c.message) << c.tag;
    }
}

// The match is exact and case-sensitive: no trimming, no prefix match. A refused text is quoted
// back unchanged, including an empty one.
TEST(Event, OnlyTheTwoLowerCaseTexts) {
    EXPECT_TRUE(validate_event("stats").has_value());
    EXPECT_TRUE(validate_event("final").has_value());
    for (const char* text : {"Final", "STATS", "", "stats ", "finals"}) {
        const auto r = validate_event(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), "event must be 'stats' or 'final', got '" + std::string(text) + "'");
    }
}

}  // namespace
