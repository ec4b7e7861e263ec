// UTF-8 and UTF-16 repair and the error frames of the service host.
#include "winsvc/text.hpp"

#include <fmt/format.h>

#include "text/space.hpp"
#include "text/utf8.hpp"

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

// Decodes the sequence at `i` by the program's UTF-8 rules; a fault gives U+FFFD and consumes its
// maximal invalid subpart. Only the header-inline parts of text/ are used, so the Windows build of
// the service host needs no more sources.
char32_t decode_at(std::string_view s, std::size_t& i) {
    const text::Sequence sequence = text::sequence_at(s, i);
    i += sequence.length;
    return sequence.valid ? sequence.code_point : kReplacement;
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

std::string trim_white_space(std::string_view utf8) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t at = i;
        const char32_t cp = decode_at(utf8, i);
        if (text::is_white_space(cp)) continue;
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
