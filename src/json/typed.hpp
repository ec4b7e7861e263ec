// Typed reading of JSON: fixed-shape readers (configuration, JSON-RPC) read a text straight into their
// own types with errors that name what was found and what was expected, positioned where reading
// stopped.
//
// Cursor is a streaming reader: the caller asks for what it expects next, in document order, and
// the first problem -- a syntax error in the reader's words, or a typed error -- ends the reading
// with " at line L column C". Because the text is read in order, an early typed error wins over a
// later syntax error, exactly as the caller reads.
//
//     Cursor cur(text);
//     if (cur.begin_object("struct NetworkConfig")) {
//         while (auto key = cur.next_key()) {
//             if (*key == "port") {
//                 if (seen_port) return cur.fail_in_object(duplicate_field("port")), ...;
//                 seen_port = true;
//                 if (!cur.read_null()) port = cur.read_unsigned(65535, "u16");
//             } else {
//                 cur.fail_in_object(unknown_field(*key, network_fields));
//             }
//         }
//         cur.end_object();
//     }
//     cur.finish();
//     if (cur.failed()) return cur.error().to_string();
//
// Positions of typed errors:
// - a scalar of the wrong kind or out of range is read first; the error stands after it
//   ("invalid type: string \"3000\", expected u16", "invalid value: integer `65536`, expected u16");
// - an array or object of the wrong kind is not entered; the error stands before its bracket
//   ("invalid type: map, expected a string");
// - record-level errors (unknown, duplicate or missing field, invalid length, a value that matches no
//   accepted form) go through fail_in_object / fail_in_array, which first finish the container the way
//   a record reader stops: white space is skipped and a closing bracket right there is consumed
//   (in an array a ',' is consumed too).
// - fail() records an error where reading stands now: right after a key from next_key, before the
//   closing bracket when next_element gave false, right after the last value read.
//
// After a failure every operation does nothing and returns an empty result, so readers can be
// written straight through and check failed() at the end. Nesting is limited to 127 levels in all.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/scanner.hpp"

namespace corvantis::json {

// What the next value is, judged by its first byte (white space skipped).
enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Other };

class Cursor {
  public:
    // The text is not copied: it must outlive the cursor.
    explicit Cursor(std::string_view text) noexcept : scanner_(text) {}

    bool failed() const noexcept { return scanner_.failed(); }
    ReadError error() const { return scanner_.error(); }  // only meaningful when failed()

    // The kind of the next value, without consuming it.
    Token peek();

    // Scalars. A value of another kind gives "invalid type: <found>, expected <expected>".
    std::optional<std::string> read_string(std::string_view expected = "a string");
    std::optional<bool> read_bool(std::string_view expected = "a boolean");
    // A JSON integer from 0 to max; a negative or larger integer gives
    // "invalid value: integer `N`, expected <expected>", a floating number an invalid type.
    std::optional<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
    // True when the next value is null (consumed); false otherwise, nothing consumed.
    bool read_null();
    // Any value, as a tree; and any value, checked and dropped.
    std::optional<boost::json::value> read_value();
    bool skip_value();

    // Objects: begin_object, then next_key until it gives nothing, then end_object. The value of each
    // key is read with any read_* call; a value left unread is skipped by the next next_key.
    bool begin_object(std::string_view expected);
    std::optional<std::string> next_key();
    bool end_object();

    // Arrays: begin_array, then next_element before each element until it gives false, then end_array.
    // end_array after fewer elements than the array holds gives "trailing characters" (or
    // "trailing comma"), which is how a record written as an array refuses extra elements.
    bool begin_array(std::string_view expected);
    bool next_element();
    bool end_array();

    // After the top-level value: only white space may follow ("trailing characters").
    bool finish();

    // Errors of the caller's own. Each returns false.
    bool fail(std::string description);
    bool fail_in_object(std::string description);
    bool fail_in_array(std::string description);
    // Reads the next value to describe it: "invalid type: <found>, expected <expected>".
    bool fail_invalid_type(std::string_view expected);
    // The same naming only the kind of the value ("integer", "string", ...), for values such as
    // secrets whose content must not be echoed.
    bool fail_invalid_kind(std::string_view expected);

  private:
    bool fail_invalid(std::string_view expected, bool kind_only);
    bool take_colon();
    bool push_container(bool object);
    // A number as a typed value; one that runs on into more number characters ("0.0.0", "1e5e") is
    // a syntax error where it ends, reported as the container's next step would report it.
    bool parse_number(Number& n);
    bool check_number_end();

    Scanner scanner_;
    bool colon_pending_ = false;  // a key was read and its value not yet started
    std::size_t depth_ = 0;
    std::array<bool, Scanner::max_depth + 1> first_{};   // per open container: no member read yet
    std::array<bool, Scanner::max_depth + 1> object_{};  // per open container: an object, not an array
};

// Message texts for typed errors.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t found, std::string_view expected);  // "invalid length 2, expected ..."
// "unknown field `x`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`, `c`",
// "unknown field `x`, there are no fields".
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string duplicate_field(std::string_view key);  // "duplicate field `x`"
std::string missing_field(std::string_view key);    // "missing field `x`"

// Checks on a value already in a tree (no position), with the same messages.
std::expected<std::string_view, std::string> expect_string(const boost::json::value& v,
                                                           std::string_view expected = "a string");
std::expected<bool, std::string> expect_bool(const boost::json::value& v,
                                             std::string_view expected = "a boolean");
std::expected<std::uint64_t, std::string> expect_unsigned(const boost::json::value& v, std::uint64_t max,
                                                          std::string_view expected);
// The first key of `obj` that is not one of `fields`, as an unknown-field message.
std::expected<void, std::string> expect_known_keys(const boost::json::object& obj,
                                                   std::span<const std::string_view> fields);

}  // namespace corvantis::json
