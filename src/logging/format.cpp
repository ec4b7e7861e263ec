// Pretty and JSON line layouts, timestamps and the escaping of field values.
#include "logging/format.hpp"

#include <cmath>
#include <cstdint>

#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace corvantis::logging::detail {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Walks `text`, handing each ASCII byte to `on_ascii`, copying whole UTF-8 sequences and replacing
// each fault (its maximal invalid subpart) by U+FFFD, as every other reader of outside text does.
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
        const text::Sequence sequence = text::sequence_at(text, i);
        if (!sequence.valid) {
            // The invalid subpart is skipped by sequence.length, so each fault yields one U+FFFD.
            out += text::replacement_character;
        } else if (escape_c1 && sequence.code_point < 0xA0) {
            // C1 controls (U+0080..U+009F); some terminals obey them.
            out += "\\u{";
            out += kHexDigits[sequence.code_point >> 4];
            out += kHexDigits[sequence.code_point & 0xF];
            out += '}';
        } else {
            out.append(text.substr(i, sequence.length));
        }
        i += sequence.length;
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
    // C0 controls and DEL only. Bytes from 0x80 up are handled by walk_utf8 before on_ascii sees
    // them.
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
            // ANSI color around a five-column name (" INFO" is padded), so messages line up
            // whether color is on or off.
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
    // Reached only for a value outside the enumerators.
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
    // floor rounds toward negative infinity, so a point 1 µs before 1970 prints as
    // 1969-12-31T23:59:59.999999Z rather than with a negative fraction.
    const auto micros = floor<microseconds>(time);  // floor, not truncation, before 1970
    const auto day = floor<days>(micros);
    const year_month_day ymd{day};
    // micros - day lies in [0, 24 h), so hh_mm_ss splits it without a sign.
    const hh_mm_ss hms{micros - day};
    // Written digit by digit: this runs for every line, and fmt's general path costs several times more.
    char text[] = "0000-00-00T00:00:00.000000Z";
    // Writes `width` digits ending at index `end`, lowest digit first. put(6, 7, 2) fills
    // positions 5 and 6 with "07"; digits beyond `width` are dropped.
    const auto put = [&text](std::size_t end, std::uint64_t value, std::size_t width) {
        for (std::size_t k = 0; k < width; ++k, value /= 10)
            text[end - k] = static_cast<char>('0' + value % 10);
    };
    const int y = static_cast<int>(ymd.year());
    // Years before year 0 print as 0000, and years above 9999 keep only their last four digits.
    put(3, static_cast<std::uint64_t>(y < 0 ? 0 : y), 4);
    put(6, static_cast<unsigned>(ymd.month()), 2);
    put(9, static_cast<unsigned>(ymd.day()), 2);
    put(12, static_cast<std::uint64_t>(hms.hours().count()), 2);
    put(15, static_cast<std::uint64_t>(hms.minutes().count()), 2);
    put(18, static_cast<std::uint64_t>(hms.seconds().count()), 2);
    // hh_mm_ss of microseconds counts subseconds in microseconds, which gives the six fraction
    // digits.
    put(25, static_cast<std::uint64_t>(hms.subseconds().count()), 6);
    // sizeof counts the terminating NUL, which is left out.
    out.append(text, sizeof text - 1);
}

void append_json_text(std::string& out, std::string_view text) {
    // The JSON writer copies non-ASCII bytes as they are, so malformed UTF-8 is replaced first; the
    // check is one pass, and the copy is made only for text that needs it.
    if (text::is_valid(text)) {
        json::append_string(out, text);
        return;
    }
    json::append_string(out, text::repair(text));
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

// Writes name:value pairs separated by commas, without braces; format_json_line supplies them.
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
    // Names and targets are written unquoted, so only control bytes are escaped; a '"' or '='
    // inside them passes through.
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
    // Text values are quoted with '"' and '\\' escaped, so a"b shows as "a\"b" and cannot be
    // mistaken for the field's end.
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
    // The span chain appears only when the event carries spans.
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
    // The comma is written only when fields follow the message, so an event with no fields still
    // gives {"message":...} as valid JSON.
    if (event.fields.size() != 0) out += ',';
    append_json_fields(out, event.fields);
    out += "},\"target\":";
    append_json_text(out, event.target);
    // With spans present, the line gains the current span as "span" and the full chain as the
    // array "spans".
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
