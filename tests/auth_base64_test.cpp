// Strict Base64: padded and unpadded forms, alphabet and canonical trailing bits.
#include <gtest/gtest.h>

#include "auth/base64.hpp"
#include "basic_credentials.hpp"

namespace corvantis::auth {
namespace {

// One table row: the text to decode, the padding mode to decode it with, and the expected bytes. A
// nullopt expectation means the decoder must refuse that text.
struct Case {
    std::string_view text;
    Base64Padding padding;
    std::optional<std::string_view> decoded;
};

TEST(Base64, DecodesOnlyCanonicalText) {
    using enum Base64Padding;
    const Case cases[] = {
        {"", Required, ""},
        {"", Absent, ""},
        {"Zg==", Required, "f"},
        {"Zm8=", Required, "fo"},
        {"Zm9v", Required, "foo"},
        {"Zm9vYmFy", Required, "foobar"},
        {"Zg", Absent, "f"},
        {"Zm8", Absent, "fo"},
        {"Zm9vYg", Absent, "foob"},
        {"Zg==", Absent, std::nullopt},   // padding in the unpadded form
        {"Zg", Required, std::nullopt},   // missing padding
        {"Zg=", Required, std::nullopt},  // short padding
        {"Zm9v=", Required, std::nullopt},
        {"Zm8==", Required, std::nullopt},
        {"Z===", Required, std::nullopt},
        {"====", Required, std::nullopt},
        {"Zg=a", Required, std::nullopt},
        {"Z", Absent, std::nullopt},       // a dangling single character
        {"Zh==", Required, std::nullopt},  // non-zero trailing bits
        {"Zm9=", Required, std::nullopt},
        {"Zh", Absent, std::nullopt},
        {"Zm9v YmFy", Required, std::nullopt},
        {"Zm9v\nYmFy", Required, std::nullopt},
        {"-_-_", Required, std::nullopt},  // URL-safe alphabet
        {"+/+/", Required, "\xfb\xff\xbf"},
        {std::string_view("AA\0A", 4), Required, std::nullopt},
    };
    for (const Case& c : cases) {
        auto decoded = decode_base64(c.text, c.padding);
        // ASSERT stops the whole test at the first row whose acceptance differs, so *c.decoded
        // below is only read when both sides hold a value.
        ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(*decoded, *c.decoded) << c.text;
        }
    }
}

TEST(Base64, DecodesEveryByteValue) {
    // "AAECAwQF...": bytes 0..255 in standard Base64.
    std::string all;
    // 256 bytes are 85 full three-byte groups plus one leftover byte, so the encoded text ends in
    // "==" and the padded tail is exercised as well as every alphabet character.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // The input comes from the test helper's own encoder, so this checks that decoding inverts
    // that encoder's padded output.
    EXPECT_EQ(decode_base64(testing::base64(all), Base64Padding::Required), all);
}

}  // namespace
}  // namespace corvantis::auth
