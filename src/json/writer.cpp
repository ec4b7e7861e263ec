// Canonical JSON writer: escapes, number forms and sorted keys.
#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstring>
#include <vector>

namespace corvantis::json {
namespace {

// For each byte: 0 copy as is, otherwise the character after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> make_escapes() {
    // Starts all zero, so every byte not set below is copied as is: this covers 0x7F and all bytes
    // from 0x80 up, which lets UTF-8 text pass through unchanged.
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr auto escapes = make_escapes();

// Used for both int64 and uint64, so each full 64-bit range is written exactly; 24 bytes exceed
// the 20 digits of UINT64_MAX or the sign plus 19 digits of INT64_MIN.
template <class Int>
void append_integer(std::string& out, Int v) {
    char buf[24];
    // The buffer is always large enough, so to_chars cannot fail and r.ptr is the end of the
    // digits.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Sorting keys per object costs one pointer array; small objects keep it on the stack.
void write_object(std::string& out, const boost::json::object& obj) {
    using Entry = const boost::json::key_value_pair*;
    // Objects of up to 32 members sort pointers in this stack array; only larger objects allocate
    // the vector.
    constexpr std::size_t inline_entries = 32;
    std::array<Entry, inline_entries> small;
    std::vector<Entry> large;
    Entry* first = small.data();
    if (obj.size() > inline_entries) {
        large.resize(obj.size());
        first = large.data();
    }
    Entry* last = first;
    // Only pointers to the members are stored and sorted; keys and values are not copied.
    for (const auto& kv : obj) *last++ = &kv;
    // string_view comparison is memcmp-like, i.e. by unsigned byte value.
    std::sort(first, last, [](Entry a, Entry b) { return a->key() < b->key(); });
    out.push_back('{');
    for (Entry* it = first; it != last; ++it) {
        if (it != first) out.push_back(',');
        // Keys go through the same escaping as string values.
        append_string(out, (*it)->key());
        out.push_back(':');
        // Each value is written recursively, so nested objects are sorted at their own level too.
        write(out, (*it)->value());
    }
    out.push_back('}');
}

// Finite values only: to_chars gives the shortest round-trip digits as [-]D[.DDD]e[+-]XX, which are
// then laid out in plain or exponent form.
void append_shortest(std::string& out, double d) {
    char buf[40];
    // Without a precision, to_chars gives the shortest digits that read back to the same double,
    // e.g. 100.0 as "1e+02" and 0.00125 as "1.25e-03".
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[24];
    int count = 0;
    // Gathers the significant digits without the '.', e.g. "1.25e-03" gives "125" and count 3.
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    ++p;  // 'e'
    int exp10 = 0;
    // from_chars accepts a leading '-' but not '+', so the '+' is skipped here.
    if (*p == '+') ++p;
    std::from_chars(p, r.ptr, exp10);
    const int point = exp10 + 1;  // digits[0..point) lie before the decimal point
    // Whole numbers up to 16 digits: 100.0 gives digits "1", exponent 2, point 3, hence "1" + "00"
    // + ".0" = "100.0"; 1e16 has point 17 and falls through to exponent form.
    if (point >= count && point <= 16) {
        out.append(digits, static_cast<std::size_t>(count));
        out.append(static_cast<std::size_t>(point - count), '0');
        out.append(".0");
    } else if (point > 0 && point <= 16) {
        out.append(digits, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits + point, static_cast<std::size_t>(count - point));
    } else if (point > -5 && point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, static_cast<std::size_t>(count));
    } else {
        // Exponent form: 1e22 gives "1e22" and 1e-7 gives "1e-7"; append_integer writes a '-' for
        // negative exponents and never a '+'.
        out.push_back(digits[0]);
        if (count > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(count - 1));
        }
        out.push_back('e');
        append_integer(out, point - 1);
    }
}

}  // namespace

// `run` marks where the bytes not yet copied begin, so each stretch without escapes is copied with
// one memcpy; the caller must provide max_string_text(s.size()) bytes.
char* write_string(char* p, std::string_view s) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    *p++ = '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char e = escapes[static_cast<unsigned char>(s[i])];
        if (e == 0) continue;
        // Flushes the plain bytes s[run .. i) before writing the escape for s[i].
        std::memcpy(p, s.data() + run, i - run);
        p += i - run;
        run = i + 1;
        *p++ = '\\';
        if (e == 'u') {
            const auto c = static_cast<unsigned char>(s[i]);
            const char seq[] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            std::memcpy(p, seq, sizeof seq);
            p += sizeof seq;
        } else {
            *p++ = e;
        }
    }
    // Copies the plain bytes after the last escape, or the whole string when nothing needed
    // escaping.
    std::memcpy(p, s.data() + run, s.size() - run);
    p += s.size() - run;
    *p++ = '"';
    return p;
}

// Grows by the worst case, then keeps only what write_string produced; the size returned is
// measured from buf, so it includes the old contents.
void append_string(std::string& out, std::string_view s) {
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + max_string_text(s.size()),
                             [&](char* buf, std::size_t) { return static_cast<std::size_t>(write_string(buf + old, s) - buf); });
}

// Fills from the right two digits at a time, so an odd width leaves one digit for out[0]; v = 7,
// width 3 gives "007", and digits of v beyond `width` are dropped.
void write_digits(char* out, std::uint32_t v, int width) noexcept {
    int end = width;
    while (end >= 2) {
        const std::size_t pair = 2 * (v % 100);
        v /= 100;
        end -= 2;
        std::memcpy(out + end, &detail::kDigitPairs[pair], 2);
    }
    if (end == 1) out[0] = static_cast<char>('0' + v % 10);
}

void append_uint(std::string& out, std::uint64_t v) {
    append_integer(out, v);
}
void append_int(std::string& out, std::int64_t v) {
    append_integer(out, v);
}

// JSON cannot express infinities or NaN, so they become null instead of invalid text.
void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    append_shortest(out, d);
}

// Every boost::json kind has its own case; int64 and uint64 stay apart so neither range is
// narrowed.
void write(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out.append("null");
            return;
        case boost::json::kind::bool_:
            out.append(v.get_bool() ? "true" : "false");
            return;
        case boost::json::kind::int64:
            append_int(out, v.get_int64());
            return;
        case boost::json::kind::uint64:
            append_uint(out, v.get_uint64());
            return;
        case boost::json::kind::double_:
            append_double(out, v.get_double());
            return;
        case boost::json::kind::string:
            append_string(out, v.get_string());
            return;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write(out, e);
            }
            out.push_back(']');
            return;
        }
        case boost::json::kind::object:
            write_object(out, v.get_object());
            return;
    }
}

std::string to_string(const boost::json::value& v) {
    std::string out;
    write(out, v);
    return out;
}

}  // namespace corvantis::json
