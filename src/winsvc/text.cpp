// UTF-8 and UTF-16 repair, lower-casing and the error frames of the service host.
#include "winsvc/text.hpp"

#include <fmt/format.h>

namespace corvantis::winsvc {

namespace {

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one well-formed sequence at `i`; on an invalid one returns U+FFFD and consumes the
// maximal invalid subpart (at least one byte).
char32_t decode_at(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return kReplacement;
    }
    std::size_t k = i + 1;
    for (std::size_t n = 0; n < need; ++n, ++k) {
        if (k >= s.size()) {
            i = k;
            return kReplacement;
        }
        const unsigned char b = byte(k);
        const unsigned char low = n == 0 ? lo : 0x80;
        const unsigned char high = n == 0 ? hi : 0xBF;
        if (b < low || b > high) {
            i = k;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i = k;
    return cp;
}

char32_t lower_code_point(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        const bool even_upper = (c < 0x139) || (c > 0x148 && c < 0x179);
        if (even_upper) return (c % 2 == 0) ? c + 1 : c;
        return (c % 2 == 1) ? c + 1 : c;
    }
    if (c == 0x130) return 'i';
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) append_code_point(out, decode_at(bytes, i));
    return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            append_code_point(out, cp);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_code_point(out, kReplacement);
        } else {
            append_code_point(out, u);
        }
    }
    return out;
}

std::string display(const OsString& text) {
    if constexpr (sizeof(OsString::value_type) == 1) {
        return lossy_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } else {
        std::u16string units(text.begin(), text.end());
        return utf16_to_utf8(units);
    }
}

std::string display(const Path& path) {
    return display(path.native());
}

OsString to_os(std::string_view utf8) {
    if constexpr (sizeof(OsString::value_type) == 1) {
        return OsString(utf8.begin(), utf8.end());
    } else {
        OsString out;
        for (std::size_t i = 0; i < utf8.size();) {
            const char32_t cp = decode_at(utf8, i);
            if (cp >= 0x10000) {
                out += static_cast<OsString::value_type>(0xD800 + ((cp - 0x10000) >> 10));
                out += static_cast<OsString::value_type>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out += static_cast<OsString::value_type>(cp);
            }
        }
        return out;
    }
}

std::string to_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) append_code_point(out, lower_code_point(decode_at(utf8, i)));
    return out;
}

std::string trim_white_space(std::string_view utf8) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t at = i;
        const char32_t cp = decode_at(utf8, i);
        if (is_white_space(cp)) continue;
        if (!seen) begin = at;
        seen = true;
        end = i;
    }
    return seen ? std::string(utf8.substr(begin, end - begin)) : std::string();
}

std::string os_error_text(Os& os, OsError error) {
    return fmt::format("{} (os error {})", os.error_message(error.code), error.code);
}

std::string service_error_text(Os& os, OsError error) {
    return fmt::format("{}: {}", kWinapiError, os_error_text(os, error));
}

std::string exit_status_text(std::uint32_t code) {
    if ((code & 0x80000000U) != 0) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

}  // namespace corvantis::winsvc
