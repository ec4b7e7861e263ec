// Pretty and JSON line layouts, timestamps and the escaping of field values.
#include "logging/format.hpp"

#include <cmath>
#include <cstdint>

#include "json/writer.hpp"

namespace corvantis::logging::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence starting at s[i] (no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return len;
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Walks `text`, handing each ASCII byte to `on_ascii`, copying whole UTF-8 sequences and replacing each
// byte that starts no valid sequence by U+FFFD.
template <typename OnAscii>
void walk_utf8(std::string& out, std::string_view text, OnAscii on_ascii, bool escape_c1) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            on_ascii(static_cast<char>(b));
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // C1 controls (U+0080..U+009F) are encoded C2 80..C2 9F; some terminals obey them.
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        if (escape_c1 && b == 0xC2 && b1 < 0xA0) {
            out += "\\u{";
            out += kHexDigits[b1 >> 4];
            out += kHexDigits[b1 & 0xF];
            out += '}';
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
}

void append_pretty_control(std::string& out, char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    const auto b = static_cast<unsigned char>(c);
    out += "\\u{";
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
    out += '}';
}

bool is_control(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// Pretty lines show doubles as JSON does, and the words for the values JSON cannot hold.
void append_pretty_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
    } else {
        json::append_double(out, d);
    }
}

std::string_view colored_level(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "\x1b[35mTRACE\x1b[0m";
        case Level::Debug:
            return "\x1b[34mDEBUG\x1b[0m";
        case Level::Info:
            return "\x1b[32m INFO\x1b[0m";
        case Level::Warn:
            return "\x1b[33m WARN\x1b[0m";
        case Level::Error:
            return "\x1b[31mERROR\x1b[0m";
    }
    return "";
}

std::string_view padded_level(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    return "";
}

}  // namespace

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);  // floor, not truncation, before 1970
    const auto day = floor<days>(micros);
    const year_month_day ymd{day};
    const hh_mm_ss hms{micros - day};
    // Written digit by digit: this runs for every line, and fmt's general path costs several times more.
    char text[] = "0000-00-00T00:00:00.000000Z";
    const auto put = [&text](std::size_t end, std::uint64_t value, std::size_t width) {
        for (std::size_t k = 0; k < width; ++k, value /= 10)
            text[end - k] = static_cast<char>('0' + value % 10);
    };
    const int y = static_cast<int>(ymd.year());
    put(3, static_cast<std::uint64_t>(y < 0 ? 0 : y), 4);
    put(6, static_cast<unsigned>(ymd.month()), 2);
    put(9, static_cast<unsigned>(ymd.day()), 2);
    put(12, static_cast<std::uint64_t>(hms.hours().count()), 2);
    put(15, static_cast<std::uint64_t>(hms.minutes().count()), 2);
    put(18, static_cast<std::uint64_t>(hms.seconds().count()), 2);
    put(25, static_cast<std::uint64_t>(hms.subseconds().count()), 6);
    out.append(text, sizeof text - 1);
}

void append_json_text(std::string& out, std::string_view text) {
    // The JSON writer copies non-ASCII bytes as they are, so malformed UTF-8 is replaced first; the
    // check is one pass, and the copy is made only for text that needs it.
    if (is_valid_utf8(text)) {
        json::append_string(out, text);
        return;
    }
    std::string repaired;
    walk_utf8(
        repaired, text, [&repaired](char c) { repaired += c; }, false);
    json::append_string(out, repaired);
}

void append_json_value(std::string& out, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Bool:
            out += value.as_bool() ? "true" : "false";
            return;
        case Value::Kind::Int:
            json::append_int(out, value.as_int());
            return;
        case Value::Kind::Uint:
            json::append_uint(out, value.as_uint());
            return;
        case Value::Kind::Double:
            json::append_double(out, value.as_double());
            return;
        case Value::Kind::Text:
            append_json_text(out, value.as_text());
            return;
    }
}

void append_json_fields(std::string& out, std::initializer_list<Field> fields) {
    bool first = true;
    for (const Field& field : fields) {
        if (!first) out += ',';
        first = false;
        append_json_text(out, field.name);
        out += ':';
        append_json_value(out, field.value);
    }
}

void append_pretty_text(std::string& out, std::string_view text) {
    walk_utf8(
        out, text,
        [&out](char c) {
            if (is_control(c)) {
                append_pretty_control(out, c);
            } else {
                out += c;
            }
        },
        true);
}

void append_pretty_value(std::string& out, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Bool:
            out += value.as_bool() ? "true" : "false";
            return;
        case Value::Kind::Int:
            json::append_int(out, value.as_int());
            return;
        case Value::Kind::Uint:
            json::append_uint(out, value.as_uint());
            return;
        case Value::Kind::Double:
            append_pretty_double(out, value.as_double());
            return;
        case Value::Kind::Text:
            break;
    }
    out += '"';
    walk_utf8(
        out, value.as_text(),
        [&out](char c) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (is_control(c)) {
                append_pretty_control(out, c);
            } else {
                out += c;
            }
        },
        true);
    out += '"';
}

void append_pretty_fields(std::string& out, std::initializer_list<Field> fields) {
    for (const Field& field : fields) {
        out += ' ';
        append_pretty_text(out, field.name);
        out += '=';
        append_pretty_value(out, field.value);
    }
}

void format_pretty_line(std::string& out, const Event& event, bool color) {
    append_timestamp(out, event.time);
    out += ' ';
    out += color ? colored_level(event.level) : padded_level(event.level);
    out += ' ';
    if (event.spans != nullptr) {
        out += event.spans->pretty_chain();
        out += ' ';
    }
    append_pretty_text(out, event.target);
    out += ": ";
    append_pretty_text(out, event.message);
    append_pretty_fields(out, event.fields);
    out += '\n';
}

void format_json_line(std::string& out, const Event& event) {
    out += "{\"timestamp\":\"";
    append_timestamp(out, event.time);
    out += "\",\"level\":\"";
    out += level_name(event.level);
    out += "\",\"fields\":{\"message\":";
    append_json_text(out, event.message);
    if (event.fields.size() != 0) out += ',';
    append_json_fields(out, event.fields);
    out += "},\"target\":";
    append_json_text(out, event.target);
    if (event.spans != nullptr) {
        out += ",\"span\":";
        out += event.spans->json_object();
        out += ",\"spans\":[";
        out += event.spans->json_chain();
        out += ']';
    }
    out += "}\n";
}

}  // namespace corvantis::logging::detail
