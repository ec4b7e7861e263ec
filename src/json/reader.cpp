// Strict JSON reader entry points and the descriptions used in "invalid type" messages.
#include "json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "json/scanner.hpp"
#include "json/writer.hpp"

namespace corvantis::json {

std::string ReadError::to_string() const {
    return fmt::format("{} at line {} column {}", description, line, column);
}

ReadError make_error(std::string_view text, std::size_t offset, std::string description) {
    offset = std::min(offset, text.size());
    const std::string_view consumed = text.substr(0, offset);
    ReadError e;
    e.description = std::move(description);
    e.line = 1 + static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n'));
    const auto last_newline = consumed.rfind('\n');
    e.column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
    return e;
}

// The value must both parse and pass finish(); either failure returns the scanner's own recorded
// error.
std::expected<boost::json::value, ReadError> read_value(std::string_view text) {
    Scanner scanner(text);
    boost::json::value v;
    if (!scanner.parse_value(v) || !scanner.finish()) return std::unexpected(scanner.error());
    return v;
}

// Delegates with a default storage_ptr.
std::expected<boost::json::object, ReadError> read_object(std::string_view text) {
    return read_object(text, {});
}

std::expected<boost::json::object, ReadError> read_object(std::string_view text,
                                                         const boost::json::storage_ptr& storage) {
    Scanner scanner(text);
    if (scanner.peek() == '[') {
        // Refused before its contents are read: the bracket is not counted.
        scanner.fail_here("invalid type: sequence, expected a map");
        return std::unexpected(scanner.error());
    }
    // The value is built in the caller's storage, and the object moved out at the end keeps that
    // storage.
    boost::json::value v(storage);
    if (!scanner.parse_value(v, storage)) return std::unexpected(scanner.error());
    // The type is checked before finish(), so a non-object followed by stray text reports the type
    // error at the scanner's position after the value.
    if (!v.is_object()) {
        scanner.fail_here(fmt::format("invalid type: {}, expected a map", describe_value(v)));
        return std::unexpected(scanner.error());
    }
    if (!scanner.finish()) return std::unexpected(scanner.error());
    return std::move(v.get_object());
}

// Quotes the text, escaping the quote, the backslash and the common control characters by name.
// Bytes from 0x80 upward pass through unchanged, so UTF-8 text stays readable.
std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\0':
                out.append("\\0");
                break;
            default:
                // Other control characters never appear raw in a message.
                if (c < 0x20 || c == 0x7F) {
                    out.append(fmt::format("\\u{{{:x}}}", c));
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Uses the writer's append_double, so the number reads as the writer would write it.
std::string describe_double(double d) {
    std::string out = "floating point `";
    append_double(out, d);
    out.push_back('`');
    return out;
}

// Signed and unsigned integers both read as "integer". Arrays and objects are named only by their
// kind, never by their contents.
std::string describe_value(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case boost::json::kind::int64:
            return fmt::format("integer `{}`", v.get_int64());
        case boost::json::kind::uint64:
            return fmt::format("integer `{}`", v.get_uint64());
        case boost::json::kind::double_:
            return describe_double(v.get_double());
        case boost::json::kind::string:
            return describe_string(v.get_string());
        case boost::json::kind::array:
            return "sequence";
        case boost::json::kind::object:
            return "map";
    }
    return "map";
}

}  // namespace corvantis::json
