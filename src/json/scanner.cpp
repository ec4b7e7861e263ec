// Streaming JSON scanner: tokens, strings, numbers and the tree builder.
//
// The tree builder keeps its own stack of open containers (bounded by the nesting limit) and feeds a
// boost::json::value_stack, which builds every array and object in one allocation once its size is
// known and keeps the last of duplicate keys.
#include "json/scanner.hpp"

#include <array>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace corvantis::json {
namespace {

constexpr bool is_digit(int c) noexcept {
    return c >= '0' && c <= '9';
}

// Bytes that end a run of plain string content: the quote, the backslash and control characters.
constexpr std::array<bool, 256> make_string_stops() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}
constexpr auto string_stops = make_string_stops();

// Word-at-a-time test for a byte below 0x20, a '"' or a '\\' (may report false positives after a
// true one, which only sends the caller to the byte loop).
constexpr bool has_string_stop(std::uint64_t x) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return (below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) != 0;
}

// Appends decoded pieces of a string to a std::string.
struct StringSink {
    std::string& out;
    void append(std::string_view s) { out.append(s); }
};

// Appends decoded pieces of a string to the value stack's pending characters.
struct StackSink {
    boost::json::value_stack& st;
    void append(std::string_view s) { st.push_chars(s); }
};

constexpr const char* control_in_string = "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

ReadError Scanner::error() const {
    return make_error(text_, error_offset_, error_description_);
}

bool Scanner::fail_here(std::string description) {
    if (!failed_) {
        failed_ = true;
        error_offset_ = pos_;
        error_description_ = std::move(description);
    }
    return false;
}

bool Scanner::fail_peek(std::string description) {
    if (!failed_) {
        failed_ = true;
        error_offset_ = pos_ < text_.size() ? pos_ + 1 : text_.size();
        error_description_ = std::move(description);
    }
    return false;
}

bool Scanner::parse_literal(bool& is_null, bool& flag) {
    const char first = text_[pos_++];
    std::string_view rest = first == 'n' ? "ull" : first == 't' ? "rue" : "alse";
    for (char expected : rest) {
        if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
        if (text_[pos_++] != expected) return fail_here("expected ident");
    }
    is_null = first == 'n';
    flag = first == 't';
    return true;
}

bool Scanner::parse_number(Number& out) {
    const char* s = text_.data();
    const std::size_t n = text_.size();
    const std::size_t start = pos_;
    const bool negative = s[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= n) return fail_here("EOF while parsing a value");

    // Integer part: one '0', or a non-zero digit and more digits.
    std::uint64_t mantissa = 0;
    bool too_big = false;          // the integer does not fit 64 bits
    bool significant = false;      // a non-zero digit was seen
    long long integer_digits = 0;  // digits of a non-zero integer part
    long long fraction_zeros = 0;  // zeros after the point before the first significant digit
    const char first = s[pos_++];
    if (first == '0') {
        if (pos_ < n && is_digit(s[pos_])) return fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        mantissa = static_cast<std::uint64_t>(first - '0');
        significant = true;
        integer_digits = 1;
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        while (pos_ < n && is_digit(s[pos_])) {
            auto digit = static_cast<std::uint64_t>(s[pos_] - '0');
            if (!too_big && mantissa > (max - digit) / 10) too_big = true;
            if (!too_big) mantissa = mantissa * 10 + digit;
            ++integer_digits;
            ++pos_;
        }
    } else {
        return fail_here("invalid number");
    }

    bool floating = too_big;
    if (pos_ < n && s[pos_] == '.') {
        ++pos_;
        floating = true;
        const std::size_t digits_start = pos_;
        while (pos_ < n && is_digit(s[pos_])) {
            if (!significant) {
                if (s[pos_] == '0') {
                    ++fraction_zeros;
                } else {
                    significant = true;
                }
            }
            ++pos_;
        }
        if (pos_ == digits_start) {
            return fail_peek(pos_ < n ? "invalid number" : "EOF while parsing a value");
        }
    }

    long long exponent = 0;
    if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
        ++pos_;
        floating = true;
        bool exponent_negative = false;
        if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) exponent_negative = s[pos_++] == '-';
        if (pos_ >= n) return fail_here("EOF while parsing a value");
        const char c = s[pos_++];
        if (!is_digit(c)) return fail_here("invalid number");
        exponent = c - '0';
        while (pos_ < n && is_digit(s[pos_])) {
            // Saturate: beyond this every non-zero number is out of range or rounds to zero.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[pos_] - '0');
            ++pos_;
        }
        if (exponent_negative) exponent = -exponent;
    }

    if (!floating) {
        if (!negative) {
            out.kind = Number::Kind::Unsigned;
            out.u = mantissa;
            return true;
        }
        constexpr auto limit = std::uint64_t{1} << 63;
        if (mantissa != 0 && mantissa <= limit) {
            out.kind = Number::Kind::Signed;
            out.i = mantissa == limit ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(mantissa);
            return true;
        }
    }
    out.kind = Number::Kind::Floating;
    if (!significant) {
        out.d = negative ? -0.0 : 0.0;
        return true;
    }
    double d = 0.0;
    auto [end, ec] = std::from_chars(s + start, s + pos_, d);
    if (ec == std::errc::result_out_of_range) {
        // Position of the first significant digit relative to the point: above zero the number is
        // at least 1, so it overflowed; otherwise it is too small and reads as zero.
        long long magnitude = integer_digits > 0 ? integer_digits + exponent : exponent - fraction_zeros;
        if (magnitude > 0) return fail_here("number out of range");
        d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || end != s + pos_) {
        return fail_here("invalid number");
    }
    out.d = d;
    return true;
}

bool Scanner::scan_hex(std::uint32_t& out) {
    const std::size_t n = text_.size();
    if (n - pos_ < 4) {
        pos_ = n;
        return fail_here("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = text::hex_value(text_[pos_++]);
        if (h < 0) return fail_here("invalid escape");
        v = v * 16 + static_cast<std::uint32_t>(h);
    }
    out = v;
    return true;
}

// After the backslash: decodes one escape (a surrogate pair counts as one) into out[0..n).
bool Scanner::scan_escape(char* out, std::size_t& n) {
    const std::size_t size = text_.size();
    if (pos_ >= size) return fail_here("EOF while parsing a string");
    n = 1;
    switch (text_[pos_++]) {
        case '"':
            out[0] = '"';
            return true;
        case '\\':
            out[0] = '\\';
            return true;
        case '/':
            out[0] = '/';
            return true;
        case 'b':
            out[0] = '\b';
            return true;
        case 'f':
            out[0] = '\f';
            return true;
        case 'n':
            out[0] = '\n';
            return true;
        case 'r':
            out[0] = '\r';
            return true;
        case 't':
            out[0] = '\t';
            return true;
        case 'u':
            break;
        default:
            return fail_here("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!scan_hex(cp)) return false;
    // A trailing surrogate can only follow a leading one; on its own it is as unpaired as a
    // leading surrogate without its partner.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
            if (pos_ >= size) return fail_here("EOF while parsing a string");
            if (text_[pos_++] != expected) return fail_here("unexpected end of hex escape");
        }
        std::uint32_t low = 0;
        if (!scan_hex(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    n = text::encode(cp, out);
    return true;
}

// At the opening quote. Decoded pieces before the last escape go to the sink; the final run of plain
// bytes is returned in `tail` so that a string without escapes is never copied here.
template <class Sink>
bool Scanner::scan_string(Sink& sink, std::string_view& tail) {
    const char* s = text_.data();
    const std::size_t n = text_.size();
    ++pos_;
    const std::size_t open = pos_;
    std::size_t run = pos_;
    std::uint64_t high = 0;
    for (;;) {
        // Eight bytes at a time while none of them is a quote, a backslash or a control character.
        while (n - pos_ >= 8) {
            std::uint64_t x;
            std::memcpy(&x, s + pos_, 8);
            if (has_string_stop(x)) break;
            high |= x;
            pos_ += 8;
        }
        while (pos_ < n) {
            auto c = static_cast<unsigned char>(s[pos_]);
            if (string_stops[c]) break;
            high |= c;
            ++pos_;
        }
        if (pos_ >= n) return fail_here("EOF while parsing a string");
        const char c = s[pos_];
        if (c == '"') {
            tail = std::string_view(s + run, pos_ - run);
            ++pos_;
            if ((high & 0x8080808080808080ULL) != 0 &&
                !text::is_valid(std::string_view(s + open, pos_ - 1 - open))) {
                return fail_here("invalid unicode code point");
            }
            return true;
        }
        if (c == '\\') {
            sink.append(std::string_view(s + run, pos_ - run));
            ++pos_;
            char decoded[4];
            std::size_t len = 0;
            if (!scan_escape(decoded, len)) return false;
            sink.append(std::string_view(decoded, len));
            run = pos_;
            continue;
        }
        ++pos_;  // the control character is consumed, so a raw line feed moves to the next line
        return fail_here(control_in_string);
    }
}

bool Scanner::parse_string(std::string& out) {
    out.clear();
    StringSink sink{out};
    std::string_view tail;
    if (!scan_string(sink, tail)) return false;
    out.append(tail);
    return true;
}

bool Scanner::enter_container() {
    if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
    eat();
    return true;
}

int Scanner::next_key(bool first) {
    int c = peek();
    if (c == end_of_text) return fail_peek("EOF while parsing an object"), -1;
    if (c == '}') return 0;
    if (first) {
        if (c == '"') return 1;
        return fail_peek("key must be a string"), -1;
    }
    if (c != ',') return fail_peek("expected `,` or `}`"), -1;
    eat();
    c = peek();
    if (c == '"') return 1;
    if (c == '}') return fail_peek("trailing comma"), -1;
    if (c == end_of_text) return fail_peek("EOF while parsing a value"), -1;
    return fail_peek("key must be a string"), -1;
}

bool Scanner::parse_colon() {
    int c = peek();
    if (c == ':') {
        eat();
        return true;
    }
    return fail_peek(c == end_of_text ? "EOF while parsing an object" : "expected `:`");
}

int Scanner::next_element(bool first) {
    int c = peek();
    if (c == end_of_text) return fail_peek("EOF while parsing a list"), -1;
    if (c == ']') return 0;
    if (first) return 1;
    if (c != ',') return fail_peek("expected `,` or `]`"), -1;
    eat();
    c = peek();
    if (c == ']') return fail_peek("trailing comma"), -1;
    if (c == end_of_text) return fail_peek("EOF while parsing a value"), -1;
    return 1;
}

bool Scanner::end_object() {
    int c = peek();
    if (c == '}') {
        eat();
        leave_container();
        return true;
    }
    if (c == ',') return fail_peek("trailing comma");
    if (c == end_of_text) return fail_peek("EOF while parsing an object");
    return fail_peek("trailing characters");
}

bool Scanner::end_array() {
    int c = peek();
    if (c == ']') {
        eat();
        leave_container();
        return true;
    }
    if (c == ',') {
        eat();
        return fail_peek(peek() == ']' ? "trailing comma" : "trailing characters");
    }
    if (c == end_of_text) return fail_peek("EOF while parsing a list");
    return fail_peek("expected `,` or `]`");  // as between elements: the text is not an array here
}

bool Scanner::finish() {
    if (peek() != end_of_text) return fail_peek("trailing characters");
    return true;
}

bool Scanner::parse_value(boost::json::value& out, const boost::json::storage_ptr& sp) {
    if (failed_) return false;
    unsigned char temp[4096];
    boost::json::value_stack st(boost::json::storage_ptr(), temp, sizeof temp);
    st.reset(sp);
    if (!build_value(st)) return false;
    out = st.release();
    return true;
}

bool Scanner::skip_value() {
    boost::json::value ignored;
    return parse_value(ignored);
}

bool Scanner::build_value(boost::json::value_stack& st) {
    struct Frame {
        std::size_t count;
        bool object;
    };
    std::array<Frame, max_depth + 1> frames;  // the nesting limit bounds the open containers
    std::size_t depth = 0;
    StackSink sink{st};
    enum class Step { Value, Key, After, Close };
    Step step = Step::Value;
    for (;;) {
        switch (step) {
            case Step::Value: {
                const int c = peek();
                if (c == '"') {
                    std::string_view tail;
                    if (!scan_string(sink, tail)) return false;
                    st.push_string(tail);
                } else if (c == '-' || is_digit(c)) {
                    Number num;
                    if (!parse_number(num)) return false;
                    if (num.kind == Number::Kind::Unsigned) {
                        st.push_uint64(num.u);
                    } else if (num.kind == Number::Kind::Signed) {
                        st.push_int64(num.i);
                    } else {
                        st.push_double(num.d);
                    }
                } else if (c == 'n' || c == 't' || c == 'f') {
                    bool is_null = false, flag = false;
                    if (!parse_literal(is_null, flag)) return false;
                    if (is_null) {
                        st.push_null();
                    } else {
                        st.push_bool(flag);
                    }
                } else if (c == '[' || c == '{') {
                    if (!enter_container()) return false;
                    const bool object = c == '{';
                    frames[depth++] = Frame{0, object};
                    const int r = object ? next_key(true) : next_element(true);
                    if (r < 0) return false;
                    step = r == 0 ? Step::Close : object ? Step::Key : Step::Value;
                    continue;
                } else if (c == end_of_text) {
                    return fail_peek("EOF while parsing a value");
                } else {
                    return fail_peek("expected value");
                }
                step = Step::After;
                continue;
            }
            case Step::Key: {
                std::string_view tail;
                if (!scan_string(sink, tail)) return false;
                st.push_key(tail);
                if (!parse_colon()) return false;
                step = Step::Value;
                continue;
            }
            case Step::After: {
                if (depth == 0) return true;
                Frame& f = frames[depth - 1];
                ++f.count;
                const int r = f.object ? next_key(false) : next_element(false);
                if (r < 0) return false;
                step = r == 0 ? Step::Close : f.object ? Step::Key : Step::Value;
                continue;
            }
            case Step::Close: {
                const Frame& f = frames[--depth];
                eat();  // the closing bracket, already seen
                leave_container();
                if (f.object) {
                    st.push_object(f.count);
                } else {
                    st.push_array(f.count);
                }
                step = Step::After;
                continue;
            }
        }
    }
}

}  // namespace corvantis::json
