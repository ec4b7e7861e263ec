// Basic credentials and the strict Base64 decoder under them. Every accepted Base64 text is the one
// canonical encoding of what it decodes to (per padding form), every byte string encodes to text
// that decodes back to it, and a header matches exactly when its decoded (repaired) credentials are
// the account's user and password.
#include <string>

#include "auth/base64.hpp"
#include "auth/basic_auth.hpp"
#include "fuzz_check.hpp"
#include "text/utf8.hpp"

namespace auth = corvantis::auth;

namespace {

constexpr std::string_view kPassword = "s3cret:with:colons";

std::string encode_base64(std::string_view bytes, bool padded) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                                  static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                                  static_cast<unsigned char>(bytes[i + 2]));
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(n >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest != 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2) out += alphabet[(n >> 6) & 63];
        if (padded) out.append(3 - rest, '=');
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvantis::fuzz::as_text(data, size);

    for (const bool padded : {true, false}) {
        const auto form = padded ? auth::Base64Padding::Required : auth::Base64Padding::Absent;
        if (const auto decoded = auth::decode_base64(input, form)) {
            CORVANTIS_FUZZ_CHECK(encode_base64(*decoded, padded) == input, input);
        }
        const auto again = auth::decode_base64(encode_base64(input, padded), form);
        CORVANTIS_FUZZ_CHECK(again && *again == input, input);
    }

    // The input as a whole header, and as the credentials inside one.
    (void)auth::check_credentials(input, auth::kSenderUser, kPassword);
    const std::string expected = std::string(auth::kSenderUser) + ":" + std::string(kPassword);
    const auto check = auth::check_credentials("Basic " + encode_base64(input, true), auth::kSenderUser, kPassword);
    CORVANTIS_FUZZ_CHECK((check == auth::CredentialCheck::Match) == (corvantis::text::repair(input) == expected),
                         input);

    // Method, target and Authorization value as three lines.
    const std::size_t first = input.find('\n');
    const std::size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
    if (second != std::string_view::npos) {
        const auth::AuthState state{std::string("sender"), std::string("reader"), std::string("mcp")};
        const auto decision = auth::decide_access(state, input.substr(0, first),
                                                  input.substr(first + 1, second - first - 1),
                                                  input.substr(second + 1));
        (void)decision;
    }
    return 0;
}
