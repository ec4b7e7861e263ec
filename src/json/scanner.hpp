// Streaming JSON scanner: the byte-level reader under read_value/read_object and the typed readers.
//
// It walks the text token by token and keeps the first error with its byte offset. All positions
// follow one rule: an error found by looking at the next byte without consuming it counts that byte
// (`fail_peek`), an error found after consuming bytes counts what was consumed (`fail_here`).
// After a failure every operation returns false; the first error is kept.
//
// Containers are walked by the caller (typed readers) or read whole into a tree (`parse_value`).
// The nesting limit is shared: each `[` or `{` entered takes one level, 127 levels in all.
#pragma once

#include <array>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace boost::json {
class value_stack;
}

namespace corvantis::json {

// A number as read: which of the three kinds, and its value in that kind.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Floating };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0.0;
};

class Scanner {
  public:
    static constexpr int end_of_text = -1;
    static constexpr int max_depth = 127;

    explicit Scanner(std::string_view text) noexcept : text_(text) {}

    std::string_view text() const noexcept { return text_; }
    std::size_t offset() const noexcept { return pos_; }
    bool failed() const noexcept { return failed_; }
    // The first failure with its line and column (only meaningful when failed()).
    ReadError error() const;

    // Record a failure; the first one is kept. Both return false for convenient `return fail_...`.
    bool fail_here(std::string description);  // at the bytes consumed so far
    bool fail_peek(std::string description);  // counting the next byte too

    // Skip white space and return the next byte (0..255) without consuming it, or end_of_text.
    int peek() noexcept {
        while (pos_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++pos_;
        }
        return end_of_text;
    }
    void eat() noexcept { ++pos_; }

    // Scalars. Each starts at the first byte of the token (not consumed yet; peek() first).
    bool parse_literal(bool& is_null, bool& flag);  // at 'n', 't' or 'f'
    bool parse_number(Number& out);                 // at '-' or a digit
    bool parse_string(std::string& out);            // at '"'; out receives the decoded text

    // Any value, built as a tree with memory from `sp`. Starts with peek() itself.
    bool parse_value(boost::json::value& out, const boost::json::storage_ptr& sp = {});
    // Any value, checked like parse_value and dropped.
    bool skip_value();

    // Containers walked by the caller.
    bool enter_container();  // at '[' or '{' (peeked): takes a nesting level, consumes the bracket
    void leave_container() noexcept { ++remaining_depth_; }
    // Before each key: 1 when a key (a '"', not consumed) follows, 0 at '}' (not consumed), -1 on error.
    int next_key(bool first);
    bool parse_colon();  // after a key
    // Before each element: 1 when an element follows, 0 at ']' (not consumed), -1 on error.
    int next_element(bool first);
    bool end_object();  // the closing '}' (after next_key gave 0)
    bool end_array();   // the closing ']'; a ',' here means more elements than the reader wanted
                        // ("trailing characters"), anything else is "expected `,` or `]`"
    // After the top-level value: only white space may follow.
    bool finish();

  private:
    template <class Sink>
    bool scan_string(Sink& sink, std::string_view& tail);
    bool scan_escape(char* out, std::size_t& n);
    bool scan_hex(std::uint32_t& out);
    bool build_value(boost::json::value_stack& st);

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = max_depth + 1;
    bool failed_ = false;
    std::size_t error_offset_ = 0;
    std::string error_description_;
};

}  // namespace corvantis::json
