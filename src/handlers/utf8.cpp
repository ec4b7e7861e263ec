// UTF-8 validation by maximal subparts: a sequence is cut at the first byte that cannot continue
// it, so "E2 82 41" has an invalid part of two bytes and the "A" after it is text again.
#include "handlers/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace corvantis::handlers {
namespace {

struct Sequence {
    std::size_t length = 1;  // bytes taken: the whole sequence, or the maximal invalid subpart
    bool valid = true;
    bool truncated = false;  // the text ended while the bytes so far could still begin a sequence
};

Sequence read_sequence(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {};
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false, false};
    }
    std::size_t taken = 1;
    while (taken < length) {
        if (at + taken >= text.size()) return {taken, false, true};
        const unsigned char next = byte(at + taken);
        if (next < low || next > high) return {taken, false, false};
        low = 0x80;
        high = 0xBF;
        ++taken;
    }
    return {length, true, false};
}

// The end of the run of ASCII bytes that starts at `at`, eight bytes at a time (bodies are
// almost always all ASCII).
std::size_t skip_ascii(std::string_view text, std::size_t at) noexcept {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (at + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        if ((word & kHighBits) != 0) break;
        at += 8;
    }
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
    return at;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        at = skip_ascii(text, at);
        if (at == text.size()) break;
        const Sequence sequence = read_sequence(text, at);
        if (!sequence.valid) {
            if (sequence.truncated) return Utf8Error{at, std::nullopt};
            return Utf8Error{at, sequence.length};
        }
        at += sequence.length;
    }
    return std::nullopt;
}

std::string describe_utf8_error(const Utf8Error& error) {
    if (!error.error_length)
        return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_length,
                       error.valid_up_to);
}

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Sequence sequence = read_sequence(bytes, at);
        if (sequence.valid) {
            out.append(bytes.substr(at, sequence.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        at += sequence.length;
    }
    return out;
}

}  // namespace corvantis::handlers
