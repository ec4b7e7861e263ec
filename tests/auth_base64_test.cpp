// Strict Base64: padded and unpadded forms, alphabet and canonical trailing bits.
#include <gtest/gtest.h>

#include "auth/base64.hpp"

namespace corvantis::auth {
namespace {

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
        ASSERT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(*decoded, *c.decoded) << c.text;
        }
    }
}

TEST(Base64, DecodesEveryByteValue) {
    // "AAECAwQF...": bytes 0..255 in standard Base64.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < all.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint8_t>(all[i]) << 16;
        std::size_t left = all.size() - i;
        if (left > 1) n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(all[i + 1])) << 8;
        if (left > 2) n |= static_cast<std::uint8_t>(all[i + 2]);
        encoded.push_back(kAlphabet[(n >> 18) & 63]);
        encoded.push_back(kAlphabet[(n >> 12) & 63]);
        encoded.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
        encoded.push_back(left > 2 ? kAlphabet[n & 63] : '=');
    }
    EXPECT_EQ(decode_base64(encoded, Base64Padding::Required), all);
}

}  // namespace
}  // namespace corvantis::auth
