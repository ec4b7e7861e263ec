// UTF-8 faults, repair and the ASCII fast path.
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace corvantis::text {

// `at` must not exceed text.size(), since text.size() - at is unsigned and would wrap.
std::size_t skip_ascii(std::string_view text, std::size_t at) noexcept {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    // Copies eight bytes through memcpy, so there is no alignment requirement, and stops at the
    // first word that has any high bit set; the byte loop below then finds the exact non-ASCII
    // byte or the end.
    while (text.size() - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        if ((word & kHighBits) != 0) break;
        at += 8;
    }
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
    return at;
}

std::optional<Utf8Error> first_error(std::string_view text) noexcept {
    // Alternates the ASCII fast path with one sequence_at call per non-ASCII sequence, so
    // valid_up_to is the start of the first bad sequence.
    for (std::size_t at = skip_ascii(text, 0); at < text.size(); at = skip_ascii(text, at)) {
        const Sequence sequence = sequence_at(text, at);
        if (!sequence.valid) {
            // A sequence cut off by the end of the text gets no error_length, which describe
            // reports as incomplete.
            if (sequence.truncated) return Utf8Error{at, std::nullopt};
            return Utf8Error{at, sequence.length};
        }
        at += sequence.length;
    }
    return std::nullopt;
}

std::string describe(const Utf8Error& error) {
    if (!error.error_length)
        return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_length,
                       error.valid_up_to);
}

void append_repaired(std::string& out, std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t ascii_end = skip_ascii(bytes, at);
        out.append(bytes.substr(at, ascii_end - at));
        at = ascii_end;
        // Stops here because sequence_at needs a position inside the text.
        if (at == bytes.size()) break;
        const Sequence sequence = sequence_at(bytes, at);
        if (sequence.valid) {
            out.append(bytes.substr(at, sequence.length));
        } else {
            out.append(replacement_character);
        }
        // Advancing by the maximal invalid subpart gives one U+FFFD per fault: "E2 82 41" becomes
        // U+FFFD followed by "A".
        at += sequence.length;
    }
}

std::string repair(std::string_view bytes) {
    std::string out;
    // Only a lower bound: each one-byte fault grows into the three bytes of U+FFFD.
    out.reserve(bytes.size());
    append_repaired(out, bytes);
    return out;
}

}  // namespace corvantis::text
