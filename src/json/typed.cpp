// Typed reading: the streaming cursor over the scanner, and the typed error messages.
#include "json/typed.hpp"

#include <fmt/format.h>

namespace corvantis::json {
namespace {

// Integers are described with their value in their own kind, so `-5` gives "integer `-5`";
// floating values go to describe_double, the same text the tree-based describe_value uses.
std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return fmt::format("integer `{}`", n.u);
        case Number::Kind::Signed:
            return fmt::format("integer `{}`", n.i);
        case Number::Kind::Floating:
            break;
    }
    return describe_double(n.d);
}

// The kind of a number without its value.
std::string_view kind_of(const Number& n) {
    // Signed and unsigned both read as "integer"; this is the wording fail_invalid_kind uses when
    // the value itself is left out of the message.
    return n.kind == Number::Kind::Floating ? "floating point" : "integer";
}

}  // namespace

// After next_key returns a key, the colon is left pending and consumed by the first operation on
// that key's value. Reading, skipping and failing all pass through here, so the colon is checked
// exactly once. Returns false once any failure is recorded.
bool Cursor::take_colon() {
    if (scanner_.failed()) return false;
    if (!colon_pending_) return true;
    colon_pending_ = false;
    return scanner_.parse_colon();
}

// Only the first non-blank byte is classified: "nul" still gives Null, and the literal's error
// appears when it is parsed. Other also comes back when the pending colon failed, so callers must
// not treat Other as a syntax error alone.
Token Cursor::peek() {
    if (!take_colon()) return Token::Other;
    const int c = scanner_.peek();
    switch (c) {
        case Scanner::end_of_text:
            return Token::End;
        case 'n':
            return Token::Null;
        case 't':
        case 'f':
            return Token::Bool;
        case '"':
            return Token::String;
        case '[':
            return Token::Array;
        case '{':
            return Token::Object;
        default:
            return c == '-' || (c >= '0' && c <= '9') ? Token::Number : Token::Other;
    }
}

bool Cursor::fail_invalid_type(std::string_view expected) {
    return fail_invalid(expected, false);
}

bool Cursor::fail_invalid_kind(std::string_view expected) {
    return fail_invalid(expected, true);
}

// End and Other report the syntax error rather than a type error. A scalar is consumed first, so
// the message is positioned after it. A container is only peeked, so its bracket is not counted.
// With kind_only the value is dropped, e.g. "boolean" instead of "boolean `true`".
bool Cursor::fail_invalid(std::string_view expected, bool kind_only) {
    if (!take_colon()) return false;
    std::string found;
    switch (peek()) {
        case Token::End:
            return scanner_.fail_peek("EOF while parsing a value");
        case Token::Other:
            return scanner_.fail_peek("expected value");
        case Token::Array:
            found = "sequence";
            break;  // not entered: the error stands before it
        case Token::Object:
            found = "map";
            break;
        case Token::Null:
        case Token::Bool: {
            bool is_null = false, flag = false;
            if (!scanner_.parse_literal(is_null, flag)) return false;
            found = is_null ? "null" : kind_only ? "boolean" : flag ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Token::String: {
            std::string s;
            if (!scanner_.parse_string(s)) return false;
            found = kind_only ? "string" : describe_string(s);
            break;
        }
        case Token::Number: {
            Number n;
            // Uses the cursor's parse_number, so a run-on text such as "0.0.0" fails as malformed
            // before any type message about "0.0".
            if (!parse_number(n)) return false;
            found = kind_only ? std::string(kind_of(n)) : describe_number(n);
            break;
        }
    }
    return scanner_.fail_here(invalid_type(found, expected));
}

std::optional<std::string> Cursor::read_string(std::string_view expected) {
    // The comma expression records the type error and then yields nullopt.
    if (peek() != Token::String) return fail_invalid_type(expected), std::nullopt;
    std::string s;
    if (!scanner_.parse_string(s)) return std::nullopt;
    return s;
}

std::optional<bool> Cursor::read_bool(std::string_view expected) {
    if (peek() != Token::Bool) return fail_invalid_type(expected), std::nullopt;
    bool is_null = false, flag = false;
    if (!scanner_.parse_literal(is_null, flag)) return std::nullopt;
    return flag;
}

// Example with max 65535: "70000" and "-1" fail with "invalid value: integer `…`", while "1.5"
// fails with "invalid type: floating point …" since its kind is wrong. An Unsigned above max falls
// through to the Signed branch to share the invalid-value message.
std::optional<std::uint64_t> Cursor::read_unsigned(std::uint64_t max, std::string_view expected) {
    if (peek() != Token::Number) return fail_invalid_type(expected), std::nullopt;
    Number n;
    if (!parse_number(n)) return std::nullopt;
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u <= max) return n.u;
            [[fallthrough]];
        case Number::Kind::Signed:
            scanner_.fail_here(invalid_value(describe_number(n), expected));
            break;
        case Number::Kind::Floating:
            scanner_.fail_here(invalid_type(describe_number(n), expected));
            break;
    }
    return std::nullopt;
}

// Returns false without recording an error when the next token is not null, so the caller can go
// on to read another shape. A broken literal such as "nul" does record its error.
bool Cursor::read_null() {
    if (peek() != Token::Null) return false;
    bool is_null = false, flag = false;
    return scanner_.parse_literal(is_null, flag) && is_null;
}

// The scanner stops a number at the first byte that cannot extend it. The end check makes "1e5e"
// fail here, at the number's end, instead of handing back 1e5 to a caller that might report
// something else first.
std::optional<boost::json::value> Cursor::read_value() {
    if (!take_colon()) return std::nullopt;
    boost::json::value v;
    if (!scanner_.parse_value(v)) return std::nullopt;
    if (v.is_number() && !check_number_end()) return std::nullopt;
    return v;
}

// Same end check as read_value, so skipping a malformed number fails at the same place as reading
// it.
bool Cursor::skip_value() {
    if (!take_colon()) return false;
    const bool number = peek() == Token::Number;
    return scanner_.skip_value() && (!number || check_number_end());
}

// A fresh first flag lets the next next_key or next_element call accept the first entry without a
// leading comma.
bool Cursor::push_container(bool object) {
    if (!scanner_.enter_container()) return false;
    object_[depth_] = object;
    first_[depth_++] = true;
    return true;
}

bool Cursor::parse_number(Number& n) {
    return scanner_.parse_number(n) && check_number_end();
}

// Only the byte right after the number is examined, with no white space skipped. "[1 2]" passes
// here and is caught by the container's next step instead.
bool Cursor::check_number_end() {
    const std::string_view text = scanner_.text();
    const std::size_t at = scanner_.offset();
    if (at == text.size()) return true;
    const char next = text[at];
    if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return true;
    // "0.0.0" or "1e5e": a number runs on into what cannot follow it. The text is malformed where
    // the number ends, which the container's next step reports, before any typed check of "0.0".
    if (depth_ == 0) return scanner_.fail_peek("trailing characters");
    // The message matches what the enclosing container's next step would give. Example: in
    // "[0.0.0]" the error is "expected `,` or `]`", counting the second '.'.
    return scanner_.fail_peek(object_[depth_ - 1] ? "expected `,` or `}`" : "expected `,` or `]`");
}

bool Cursor::begin_object(std::string_view expected) {
    if (peek() != Token::Object) return fail_invalid_type(expected);
    return push_container(true);
}

// A value left unread after the previous key is skipped first, so the walk stays in step with the
// text. Nullopt means either the closing '}' or a failure, and failed() tells which. The first
// flag is cleared after every call, whatever its result.
std::optional<std::string> Cursor::next_key() {
    if (colon_pending_ && !skip_value()) return std::nullopt;  // the previous value was left unread
    if (scanner_.failed() || depth_ == 0) return std::nullopt;
    bool& first = first_[depth_ - 1];
    const int r = scanner_.next_key(first);
    first = false;
    if (r <= 0) return std::nullopt;
    std::string key;
    if (!scanner_.parse_string(key)) return std::nullopt;
    colon_pending_ = true;
    return key;
}

// Also skips an unread last value, then requires the '}' and gives back the level taken by
// begin_object.
bool Cursor::end_object() {
    if (colon_pending_ && !skip_value()) return false;
    if (scanner_.failed() || depth_ == 0 || !scanner_.end_object()) return false;
    --depth_;
    return true;
}

bool Cursor::begin_array(std::string_view expected) {
    if (peek() != Token::Array) return fail_invalid_type(expected);
    return push_container(false);
}

// Unlike next_key, nothing unread is skipped here: each element must be consumed before the next
// call. False covers both ']' and a failure.
bool Cursor::next_element() {
    if (scanner_.failed() || depth_ == 0) return false;
    bool& first = first_[depth_ - 1];
    const int r = scanner_.next_element(first);
    first = false;
    return r == 1;
}

// A ',' here means the text holds more elements than the caller read, reported as "trailing
// characters".
bool Cursor::end_array() {
    if (scanner_.failed() || depth_ == 0 || !scanner_.end_array()) return false;
    --depth_;
    return true;
}

bool Cursor::finish() {
    return !scanner_.failed() && scanner_.finish();
}

bool Cursor::fail(std::string description) {
    return scanner_.fail_here(std::move(description));
}

// Counting the closing '}' places object-level errors such as "missing field" after the object.
bool Cursor::fail_in_object(std::string description) {
    if (scanner_.failed()) return false;
    if (scanner_.peek() == '}') scanner_.eat();
    return scanner_.fail_here(std::move(description));
}

// At a ',' the comma and the white space after it are consumed (peek advances over blanks). An
// error about extra elements then lands at the first byte of the first extra element.
bool Cursor::fail_in_array(std::string description) {
    if (scanner_.failed()) return false;
    const int c = scanner_.peek();
    if (c == ']') {
        scanner_.eat();
    } else if (c == ',') {
        scanner_.eat();
        scanner_.peek();
    }
    return scanner_.fail_here(std::move(description));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t found, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", found, expected);
}

// Example with fields a, b, c: "unknown field `x`, expected one of `a`, `b`, `c`"; with no fields
// any key gives "there are no fields".
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
    std::string out = fmt::format("unknown field `{}`, ", key);
    switch (fields.size()) {
        case 0:
            out += "there are no fields";
            return out;
        case 1:
            out += fmt::format("expected `{}`", fields[0]);
            return out;
        case 2:
            out += fmt::format("expected `{}` or `{}`", fields[0], fields[1]);
            return out;
        default:
            break;
    }
    out += "expected one of ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", fields[i]);
    }
    return out;
}

std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::expected<std::string_view, std::string> expect_string(const boost::json::value& v,
                                                           std::string_view expected) {
    // The view points into v's string and stays valid only while v is alive and unchanged.
    if (const auto* s = v.if_string()) return std::string_view(*s);
    return std::unexpected(invalid_type(describe_value(v), expected));
}

std::expected<bool, std::string> expect_bool(const boost::json::value& v, std::string_view expected) {
    if (const auto* b = v.if_bool()) return *b;
    return std::unexpected(invalid_type(describe_value(v), expected));
}

// Accepts a non-negative value stored as either uint64 or int64. A negative integer or one above
// max is an invalid value; any other kind, including a double such as 5.0, is an invalid type.
std::expected<std::uint64_t, std::string> expect_unsigned(const boost::json::value& v, std::uint64_t max,
                                                          std::string_view expected) {
    if (const auto* u = v.if_uint64(); u != nullptr && *u <= max) return *u;
    if (const auto* i = v.if_int64(); i != nullptr && *i >= 0 && static_cast<std::uint64_t>(*i) <= max) {
        return static_cast<std::uint64_t>(*i);
    }
    if (v.is_uint64() || v.is_int64()) return std::unexpected(invalid_value(describe_value(v), expected));
    return std::unexpected(invalid_type(describe_value(v), expected));
}

// Keys are checked in the object's order, and only the first unknown one is reported.
std::expected<void, std::string> expect_known_keys(const boost::json::object& obj,
                                                   std::span<const std::string_view> fields) {
    for (const auto& kv : obj) {
        bool known = false;
        for (auto f : fields) known = known || f == kv.key();
        if (!known) return std::unexpected(unknown_field(kv.key(), fields));
    }
    return {};
}

}  // namespace corvantis::json
