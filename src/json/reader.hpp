// Strict JSON reader: one JSON text in, a boost::json tree or the first error out.
//
// Every error carries a fixed description (the vocabulary below) and the position where reading
// stopped: the line counted from 1 and the number of bytes consumed on that line. Errors found by
// looking at the next byte count that byte; errors found after consuming bytes count those bytes.
//
// Descriptions: "EOF while parsing a value", "EOF while parsing an object", "EOF while parsing a list",
// "EOF while parsing a string", "expected value", "expected ident", "key must be a string",
// "expected `:`", "expected `,` or `}`", "expected `,` or `]`", "trailing comma",
// "trailing characters", "invalid escape", "unexpected end of hex escape", "invalid unicode code point",
// "lone leading surrogate in hex escape", "control character (\u0000-\u001F) found while parsing a
// string", "invalid number", "number out of range", "recursion limit exceeded",
// "invalid type: <describe_value>, expected <what>".
//
// Strings: escapes are decoded; a leading surrogate escape must be followed by a trailing one
// ("unexpected end of hex escape" when no `\u` follows, "lone leading surrogate in hex escape" when
// the next escape is not a trailing surrogate, also for a trailing surrogate on its own). Raw bytes
// must form valid UTF-8; a string holding invalid UTF-8 fails with "invalid unicode code point" at
// the position after its closing quote. Callers normally check UTF-8 before; this is the safety net.
//
// Numbers are read exactly (correctly rounded doubles); a number too large for a double fails, one
// too small reads as zero. Nesting is limited to 127 levels; the reader uses an explicit stack, so no
// input can exhaust the machine stack.
//
// Readers of fixed shapes that need positions for their own errors (configuration, JSON-RPC) read
// with json::Cursor (json/typed.hpp), which shares this reader's scanner, words and position rules.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvantis::json {

struct ReadError {
    std::string description;        // e.g. "expected value", "invalid type: sequence, expected a map"
    std::size_t line = 1;           // from 1
    std::size_t column = 0;         // bytes consumed on the current line
    std::string to_string() const;  // "<description> at line L column C"
    bool operator==(const ReadError&) const = default;
};

// One JSON value, surrounded by optional JSON whitespace. Duplicate keys: the last one wins.
// Numbers: a non-negative integer that fits -> uint64, a negative integer that fits -> int64,
// anything else (fraction, exponent, -0, too big for 64 bits) -> double. Depth limit 127.
std::expected<boost::json::value, ReadError> read_value(std::string_view text);

// Same, but the top-level value must be an object. An array is refused as soon as its `[` is seen
// ("invalid type: sequence, expected a map" at the bracket, not counting it); a scalar is read
// first and then refused with its description, positioned after it.
std::expected<boost::json::object, ReadError> read_object(std::string_view text);
// Same, with the tree's memory taken from `storage` (a short-lived object can live in a
// monotonic buffer and cost no heap allocation).
std::expected<boost::json::object, ReadError> read_object(std::string_view text,
                                                         const boost::json::storage_ptr& storage);

// Description of a value for "invalid type: {}, expected {}" texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const boost::json::value& v);

// Pieces of describe_value, for typed readers that describe what they found without a tree.
std::string describe_string(std::string_view s);  // string "x" with \" \\ \n \r \t and \u{..} escapes
std::string describe_double(double d);            // floating point `1.5`

// Line and column of a byte offset into `text` (offset clamped to the text).
ReadError make_error(std::string_view text, std::size_t offset, std::string description);

}  // namespace corvantis::json
