// The two line layouts of the logging facility and the text escaping they share. Internal to
// logging/; log.hpp is the module's interface.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace corvantis::logging::detail {

struct Event {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::initializer_list<Field> fields;
    const Span* spans;  // innermost, or null
};

// "2026-12-13T20:07:43.123456Z"
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);

// A quoted JSON string. Invalid UTF-8 becomes U+FFFD so that every line stays valid JSON.
void append_json_text(std::string& out, std::string_view text);
// Text as a JSON string, numbers as numbers (non-finite ones as null), booleans as booleans.
void append_json_value(std::string& out, const Value& value);
// `"name":value` pairs, comma-separated, no braces.
void append_json_fields(std::string& out, std::initializer_list<Field> fields);

// Text with every control character escaped ("\n", "\t", "\r", else "\u{hh}") and invalid UTF-8
// replaced by U+FFFD, so that one event is one line and no terminal control sequence gets through.
void append_pretty_text(std::string& out, std::string_view text);
// Text values quoted (with '"' and '\' escaped as well), numbers and booleans bare.
void append_pretty_value(std::string& out, const Value& value);
// " name=value" for each field.
void append_pretty_fields(std::string& out, std::initializer_list<Field> fields);

// One whole line, newline included, appended to `out`.
void format_pretty_line(std::string& out, const Event& event, bool color);
void format_json_line(std::string& out, const Event& event);

}  // namespace corvantis::logging::detail
