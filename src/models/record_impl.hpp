// Generic definitions behind record_json.hpp and counters.hpp, written once over RecordTraits and
// instantiated for each record type in its own .cpp (client_record.cpp, server_record.cpp).
// Include only there.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <cstring>
#include <utility>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <utility>

#include "json/writer.hpp"
#include "models/counters.hpp"
#include "models/record_json.hpp"
#include "models/timestamp.hpp"
#include "models/validation.hpp"

namespace corvantis::models::detail {

// Index of a field name, or field_count when the name is not a field of the type.
template <StatsRecord T>
std::size_t field_index(std::string_view name) noexcept {
    using Traits = RecordTraits<T>;
    for (std::size_t i = 0; i < Traits::field_count; ++i) {
        if (Traits::field_names[i] == name) return i;
    }
    return Traits::field_count;
}

// An unsigned field's value: a JSON integer from 0 to 2^64 - 1. Floating numbers never qualify,
// not even 5.0; the reader classifies every non-negative integer that fits as uint64, and a
// hand-built tree may hold a non-negative int64.
inline std::optional<std::uint64_t> read_unsigned(const boost::json::value& v) noexcept {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return std::nullopt;
}

template <StatsRecord T>
std::expected<void, std::string> read_field(T& data, std::size_t i, const boost::json::value& v) {
    using Traits = RecordTraits<T>;
    switch (Traits::field_kinds[i]) {
        case FieldKind::Timestamp: {
            if (!v.is_string()) return std::unexpected(std::string("timestamp must be a string"));
            const auto nanos = parse_timestamp(std::string_view(v.get_string()));
            if (!nanos) return std::unexpected(nanos.error());
            data.timestamp = *nanos;
            return {};
        }
        case FieldKind::Event: {
            const auto event = v.is_string() ? parse_event(std::string_view(v.get_string())) : std::nullopt;
            if (!event) return std::unexpected(std::string("event must be \"stats\" or \"final\""));
            data.event = *event;
            return {};
        }
        default: {
            const auto value = read_unsigned(v);
            if (!value) {
                return std::unexpected(
                    fmt::format("{} must be an unsigned 64-bit integer", Traits::field_names[i]));
            }
            Traits::set(data, i, *value);
            return {};
        }
    }
}

// Where a member of a written object comes from: a field of the record, or tag and sequence.
enum class Slot : std::uint8_t { Field, Sequence, Tag };
struct KeySlot {
    std::string_view name;
    Slot slot;
    std::size_t field;
    RecordKeys bit = 0;  // the key's bit in a RecordKeys mask
};

// The record form's keys (fields, "sequence", "tag") or the plain form's (fields only), sorted by
// byte order once at compile time.
template <StatsRecord T, bool WithSequence>
consteval auto key_plan() {
    using Traits = RecordTraits<T>;
    constexpr std::size_t n = Traits::field_count + (WithSequence ? 2 : 0);
    std::array<KeySlot, n> plan{};
    for (std::size_t i = 0; i < Traits::field_count; ++i) {
        plan[i] = {Traits::field_names[i], Slot::Field, i, RecordKeys{1} << i};
    }
    if constexpr (WithSequence) {
        plan[Traits::field_count] = {"sequence", Slot::Sequence, 0, RecordKeys{1} << Traits::field_count};
        plan[Traits::field_count + 1] = {"tag", Slot::Tag, 0, RecordKeys{1} << (Traits::field_count + 1)};
    }
    std::sort(plan.begin(), plan.end(), [](const KeySlot& a, const KeySlot& b) { return a.name < b.name; });
    return plan;
}

inline void append_key(std::string& out, std::string_view key, bool& first) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(key);  // record keys are plain ASCII identifiers: nothing to escape
    out.append("\":");
}

// The record writers size their output once and then write through a pointer: a record of the
// client type is two dozen small members, and appending them piece by piece spent more on the
// string's size checks than on the digits.

// The longest text of one value: a quoted timestamp (32 bytes); integers take at most 20.
inline constexpr std::size_t kMaxValueText = timestamp_text_size + 2;
// A key's text ("name":) padded to a fixed size, so that it is always copied whole.
inline constexpr std::size_t kKeyText = 32;
struct KeyText {
    std::array<char, kKeyText> text{};
    std::size_t size = 0;
};

template <std::size_t N>
consteval std::array<KeyText, N> key_texts(const std::array<KeySlot, N>& plan) {
    std::array<KeyText, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const std::string_view name = plan[i].name;
        if (name.size() + 3 > kKeyText) throw "key name too long";
        auto& key = out[i];
        key.text[0] = '"';
        for (std::size_t c = 0; c < name.size(); ++c) key.text[c + 1] = name[c];
        key.text[name.size() + 1] = '"';
        key.text[name.size() + 2] = ':';
        key.size = name.size() + 3;
    }
    return out;
}

template <StatsRecord T, bool WithSequence>
inline constexpr auto kKeyTexts = key_texts(key_plan<T, WithSequence>());

// The most bytes a record's text takes besides its tag and extra member: the braces, and per key a
// comma, its key and its value; plus the padding that the last key copy may write past its end.
template <StatsRecord T, bool WithSequence>
consteval std::size_t record_text_bound() {
    std::size_t n = 2 + kKeyText;
    for (const auto& key : key_plan<T, WithSequence>()) n += 1 + key.name.size() + 3 + kMaxValueText;
    return n;
}

// `"key":` at p, after a comma unless it is the object's first member.
inline char* write_key(char* p, const KeyText& key, bool& first) noexcept {
    if (!first) *p++ = ',';
    first = false;
    std::memcpy(p, key.text.data(), kKeyText);
    return p + key.size;
}

// Field `F`'s value at p. A template over the field so that, called for every key of a plan in
// turn, each value is a direct member read and one writer call, with no switch per key.
template <StatsRecord T, std::size_t F, bool TimestampAsText>
char* write_field_value(char* p, const T& data) noexcept {
    using Traits = RecordTraits<T>;
    if constexpr (Traits::field_kinds[F] == FieldKind::Timestamp) {
        if constexpr (!TimestampAsText) return std::to_chars(p, p + kMaxValueText, data.timestamp).ptr;
        *p++ = '"';
        p = write_timestamp(p, data.timestamp);
        *p++ = '"';
        return p;
    } else if constexpr (Traits::field_kinds[F] == FieldKind::Event) {
        const std::string_view text = event_text(data.event);
        *p++ = '"';
        std::memcpy(p, text.data(), text.size());
        p += text.size();
        *p++ = '"';
        return p;
    } else {
        return json::write_uint(p, Traits::get(data, F));
    }
}

// Calls `visit` with std::integral_constant<std::size_t, I> for I = 0 .. N-1 in order.
template <std::size_t N, class Visit>
void for_each_index(Visit&& visit) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (visit(std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::make_index_sequence<N>{});
}

// Appends what `write` writes at the end of `out`, given room for `bound` bytes; `write` returns
// the end of its text.
template <class Write>
void append_written(std::string& out, std::size_t bound, Write write) {
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + bound, [&](char* base, std::size_t) {
        return static_cast<std::size_t>(write(base + start) - base);
    });
}

// The record form's key texts, one after another in key order: `{"k0":`, `,"k1":`, ... and the offset
// and length of each, so that writing a key is one copy of a length known at compile time.
template <StatsRecord T>
struct RecordKeyTexts {
    static constexpr auto plan = key_plan<T, true>();
    static constexpr std::size_t total = [] {
        std::size_t n = 0;
        for (const auto& key : plan) n += key.name.size() + 4;  // separator, two quotes, colon
        return n;
    }();
    static constexpr auto text = [] {
        std::array<char, total> out{};
        std::size_t at = 0;
        for (std::size_t k = 0; k < plan.size(); ++k) {
            out[at++] = k == 0 ? '{' : ',';
            out[at++] = '"';
            for (const char c : plan[k].name) out[at++] = c;
            out[at++] = '"';
            out[at++] = ':';
        }
        return out;
    }();
    static constexpr auto offsets = [] {
        std::array<std::size_t, plan.size()> out{};
        std::size_t at = 0;
        for (std::size_t k = 0; k < plan.size(); ++k) {
            out[k] = at;
            at += plan[k].name.size() + 4;
        }
        return out;
    }();
    // The longest text of any value: a quoted timestamp (32), a quoted event (7) or an integer (20).
    static constexpr std::size_t value_room = 32;
};

// Writes key K and its value at p; the tag arrives already quoted and escaped.
template <StatsRecord T, std::size_t K>
char* write_record_member(char* p, const T& data, std::string_view quoted_tag, std::uint64_t sequence) noexcept {
    using Keys = RecordKeyTexts<T>;
    using Traits = RecordTraits<T>;
    constexpr KeySlot key = Keys::plan[K];
    constexpr std::size_t length = key.name.size() + 4;
    std::memcpy(p, Keys::text.data() + Keys::offsets[K], length);
    p += length;
    if constexpr (key.slot == Slot::Sequence) {
        return json::write_uint(p, sequence);
    } else if constexpr (key.slot == Slot::Tag) {
        std::memcpy(p, quoted_tag.data(), quoted_tag.size());
        return p + quoted_tag.size();
    } else if constexpr (Traits::field_kinds[key.field] == FieldKind::Timestamp) {
        *p++ = '"';
        p = write_timestamp(p, data.timestamp);
        *p++ = '"';
        return p;
    } else if constexpr (Traits::field_kinds[key.field] == FieldKind::Event) {
        const std::string_view text = event_text(data.event);
        *p++ = '"';
        std::memcpy(p, text.data(), text.size());
        p += text.size();
        *p++ = '"';
        return p;
    } else {
        return json::write_uint(p, Traits::get(data, key.field));
    }
}

template <StatsRecord T, std::size_t... K>
char* write_record_members(char* p, const T& data, std::string_view quoted_tag, std::uint64_t sequence,
                           std::index_sequence<K...>) noexcept {
    ((p = write_record_member<T, K>(p, data, quoted_tag, sequence)), ...);
    return p;
}

template <std::size_t N>
void append_debug_fields(std::string& out, std::string_view type_name,
                         const std::array<std::string_view, N>& names, auto&& value_of) {
    out.append(type_name);
    out.append(" { ");
    for (std::size_t i = 0; i < N; ++i) {
        if (i != 0) out.append(", ");
        out.append(names[i]);
        out.append(": ");
        value_of(out, i);
    }
    out.append(" }");
}

template <StatsRecord T>
void append_debug_text(std::string& out, const T& data) {
    using Traits = RecordTraits<T>;
    append_debug_fields(out, Traits::type_name, Traits::field_names, [&](std::string& o, std::size_t i) {
        switch (Traits::field_kinds[i]) {
            case FieldKind::Timestamp:
                fmt::format_to(std::back_inserter(o), "{}", data.timestamp);
                break;
            case FieldKind::Event:
                o.append(debug_text(data.event));
                break;
            default:
                fmt::format_to(std::back_inserter(o), "{}", Traits::get(data, i));
                break;
        }
    });
}

}  // namespace corvantis::models::detail

namespace corvantis::models {

template <StatsRecord T>
std::expected<T, std::string> record_from_json(const boost::json::object& object) {
    using Traits = RecordTraits<T>;
    static_assert(Traits::field_count <= 32);
    constexpr std::uint32_t all_fields = (std::uint32_t{1} << Traits::field_count) - 1;
    constexpr std::uint32_t required = all_fields & ~Traits::optional_mask;

    T data{};
    std::uint32_t present = 0;
    for (const auto& member : object) {
        const std::string_view key(member.key());
        const std::size_t i = detail::field_index<T>(key);
        if (i == Traits::field_count) return std::unexpected(fmt::format("unknown field `{}`", key));
        if (auto read = detail::read_field(data, i, member.value()); !read)
            return std::unexpected(read.error());
        present |= std::uint32_t{1} << i;
    }
    if (const std::uint32_t missing = required & ~present; missing != 0) {
        const auto first = static_cast<std::size_t>(std::countr_zero(missing));
        return std::unexpected(fmt::format("missing field `{}`", Traits::field_names[first]));
    }
    return data;
}

template <StatsRecord T>
void append_record_json(std::string& out, const T& data) {
    static constexpr auto plan = detail::key_plan<T, false>();
    detail::append_written(out, detail::record_text_bound<T, false>(), [&](char* p) {
        *p++ = '{';
        bool first = true;
        detail::for_each_index<plan.size()>([&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            p = detail::write_key(p, detail::kKeyTexts<T, false>[i], first);
            p = detail::write_field_value<T, plan[i].field, false>(p, data);
        });
        *p++ = '}';
        return p;
    });
}

template <StatsRecord T>
boost::json::object record_to_json(const T& data) {
    using Traits = RecordTraits<T>;
    boost::json::object object;
    object.reserve(Traits::field_count);
    for (std::size_t i = 0; i < Traits::field_count; ++i) {
        const auto name = Traits::field_names[i];
        switch (Traits::field_kinds[i]) {
            case FieldKind::Timestamp:
                object[name] = data.timestamp;
                break;
            case FieldKind::Event:
                object[name] = event_text(data.event);
                break;
            default:
                object[name] = Traits::get(data, i);
                break;
        }
    }
    return object;
}

template <StatsRecord T>
void append_record_json_quoted_tag(std::string& out, const T& data, std::string_view quoted_tag,
                                   std::uint64_t sequence) {
    using Keys = detail::RecordKeyTexts<T>;
    constexpr std::size_t fixed = Keys::total + Keys::plan.size() * Keys::value_room + 1;
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + fixed + quoted_tag.size(), [&](char* buf, std::size_t) noexcept {
        char* p = detail::write_record_members(buf + old, data, quoted_tag, sequence,
                                               std::make_index_sequence<Keys::plan.size()>{});
        *p++ = '}';
        return static_cast<std::size_t>(p - buf);
    });
}

template <StatsRecord T>
void append_record_json_with_sequence(std::string& out, const T& data, std::string_view tag,
                                      std::uint64_t sequence, std::optional<JsonMember> extra,
                                      RecordKeys keep) {
    if (!extra && keep == kEveryRecordKey) {
        // Tags are short: quoting one on the stack keeps the common path free of allocations.
        std::array<char, 256> quoted;
        if (json::max_string_text(tag.size()) <= quoted.size()) {
            const char* end = json::write_string(quoted.data(), tag);
            append_record_json_quoted_tag(out, data, std::string_view(quoted.data(), end), sequence);
            return;
        }
        append_record_json_quoted_tag(out, data, quoted_json_string(tag), sequence);
        return;
    }
    static constexpr auto plan = detail::key_plan<T, true>();
    std::size_t bound = detail::record_text_bound<T, true>() + json::max_string_text(tag.size());
    if (extra) bound += extra->key.size() + extra->json.size() + 4;
    detail::append_written(out, bound, [&](char* p) {
        bool first = true;
        const auto write_extra = [&] {
            if (!first) *p++ = ',';
            first = false;
            *p++ = '"';
            std::memcpy(p, extra->key.data(), extra->key.size());
            p += extra->key.size();
            *p++ = '"';
            *p++ = ':';
            std::memcpy(p, extra->json.data(), extra->json.size());
            p += extra->json.size();
        };
        *p++ = '{';
        detail::for_each_index<plan.size()>([&](auto index) {
            constexpr std::size_t i = decltype(index)::value;
            constexpr detail::KeySlot key = plan[i];
            if (extra && extra->key < key.name) {
                write_extra();
                extra.reset();
            }
            if ((keep & key.bit) == 0) return;
            p = detail::write_key(p, detail::kKeyTexts<T, true>[i], first);
            if constexpr (key.slot == detail::Slot::Field) {
                p = detail::write_field_value<T, key.field, true>(p, data);
            } else if constexpr (key.slot == detail::Slot::Sequence) {
                p = json::write_uint(p, sequence);
            } else {
                p = json::write_string(p, tag);
            }
        });
        if (extra) write_extra();
        *p++ = '}';
        return p;
    });
}

template <StatsRecord T>
boost::json::object record_json_with_sequence(const T& data, std::string_view tag, std::uint64_t sequence) {
    boost::json::object object = record_to_json(data);
    object["tag"] = tag;
    object["timestamp"] = format_timestamp(data.timestamp);
    object["sequence"] = sequence;
    return object;
}

template <StatsRecord T>
std::string debug_text(const T& data) {
    std::string out;
    detail::append_debug_text(out, data);
    return out;
}

template <StatsRecord T>
std::string debug_text(const Record<T>& record) {
    std::string out = fmt::format("Record {{ sequence: {}, data: ", record.sequence);
    detail::append_debug_text(out, record.data);
    out.append(" }");
    return out;
}

template <StatsRecord T>
void append_totals_json(std::string& out, const CounterTotals<T>& totals) {
    using Traits = RecordTraits<T>;
    static constexpr auto order = [] {
        std::array<std::size_t, Traits::counter_count> idx{};
        for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::sort(idx.begin(), idx.end(), [](std::size_t a, std::size_t b) {
            return Traits::counter_names[a] < Traits::counter_names[b];
        });
        return idx;
    }();
    out.push_back('{');
    bool first = true;
    for (const std::size_t i : order) {
        detail::append_key(out, Traits::counter_names[i], first);
        json::append_uint(out, totals.values[i]);
    }
    out.push_back('}');
}

template <StatsRecord T>
boost::json::object totals_to_json(const CounterTotals<T>& totals) {
    using Traits = RecordTraits<T>;
    boost::json::object object;
    object.reserve(Traits::counter_count);
    for (std::size_t i = 0; i < Traits::counter_count; ++i)
        object[Traits::counter_names[i]] = totals.values[i];
    return object;
}

}  // namespace corvantis::models

#define CORVANTIS_MODELS_INSTANTIATE_RECORD(T)                                                               \
    template std::expected<T, std::string> record_from_json<T>(const boost::json::object&);                  \
    template void append_record_json<T>(std::string&, const T&);                                             \
    template boost::json::object record_to_json<T>(const T&);                                                \
    template void append_record_json_quoted_tag<T>(std::string&, const T&, std::string_view, std::uint64_t);     \
    template void append_record_json_with_sequence<T>(std::string&, const T&, std::string_view,              \
                                                      std::uint64_t, std::optional<JsonMember>, RecordKeys); \
    template boost::json::object record_json_with_sequence<T>(const T&, std::string_view, std::uint64_t);    \
    template std::string debug_text<T>(const T&);                                                            \
    template std::string debug_text<T>(const Record<T>&);                                                    \
    template boost::json::object totals_to_json(const CounterTotals<T>&);                                    \
    template void append_totals_json(std::string&, const CounterTotals<T>&);
