// UTF-16 conversion and the error frames of the service host; the UTF-8 rules are those of text/.
#include "winsvc/text.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace corvantis::winsvc {

namespace {

// Encodes one code point as UTF-8 into a four-byte scratch buffer and appends as many bytes as
// text::encode reports writing.
void append_code_point(std::string& out, char32_t cp) {
    char bytes[4];
    out.append(bytes, text::encode(cp, bytes));
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view units) {
    std::string out;
    // Each UTF-16 unit yields at least one UTF-8 byte, so the unit count is a lower bound for the
    // output size.
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        // A high surrogate counts as a pair only when the next unit exists and is a low surrogate;
        // a high surrogate at the end of the input takes the replacement branch.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Example: units D83D DE00 give (0x3D << 10) + 0x200 = 0xF600, plus 0x10000 = U+1F600.
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            append_code_point(out, cp);
            // Skips the low surrogate that the pair has already consumed.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_code_point(out, text::replacement_code_point);
        } else {
            append_code_point(out, u);
        }
    }
    return out;
}

std::string display(const OsString& native) {
    // Chosen at compile time: byte-sized units are repaired as UTF-8, wider units are decoded as
    // UTF-16.
    if constexpr (sizeof(OsString::value_type) == 1) {
        return text::repair(std::string_view(reinterpret_cast<const char*>(native.data()), native.size()));
    } else {
        std::u16string units(native.begin(), native.end());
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
        // The loop moves forward only by sequence.length, so every position must give a length of
        // at least one.
        for (std::size_t i = 0; i < utf8.size();) {
            const text::Sequence sequence = text::sequence_at(utf8, i);
            i += sequence.length;
            const char32_t cp = sequence.valid ? sequence.code_point : text::replacement_code_point;
            // Example: U+1F600 minus 0x10000 is 0xF600; 0xF600 >> 10 = 0x3D gives 0xD83D, and
            // 0xF600 & 0x3FF = 0x200 gives 0xDE00.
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

std::string os_error_text(Os& os, OsError error) {
    // Example: code 5 with message M gives "M (os error 5)".
    return fmt::format("{} (os error {})", os.error_message(error.code), error.code);
}

std::string service_error_text(Os& os, OsError error) {
    return fmt::format("{}: {}", kWinapiError, os_error_text(os, error));
}

std::string exit_status_text(std::uint32_t code) {
    // Example: 0x80000001 prints as "exit code: 0x80000001", and 3 prints as "exit code: 3".
    if ((code & 0x80000000U) != 0) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

}  // namespace corvantis::winsvc
