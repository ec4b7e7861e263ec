// Percent-decoding of URL text.
#include "text/percent.hpp"

#include "text/hex.hpp"

namespace corvantis::text {

// Each input byte gives at most one output byte, so reserving text.size() means the result never
// needs to grow.
std::string percent_decode(std::string_view text, PlusSign plus) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Under PlusSign::Literal a '+' falls through to the last branch and is kept as it is.
        if (c == '+' && plus == PlusSign::Space) {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // High digit times 16 plus low, so "%4a" gives 4*16+10 = 74, the byte 'J'; with the
            // loop's ++i, i += 2 steps past both digits.
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return bytes;
}

}  // namespace corvantis::text
