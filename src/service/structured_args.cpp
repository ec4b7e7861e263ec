// The contract reader of JSON arguments, its three member readers, and the series request reader.
#include "service/structured_args.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/writer.hpp"

namespace corvantis::service {
namespace {

// Every refusal text here reaches the client word for word, so changing this wording changes what
// callers see.
std::string must_be_string(std::string_view name) {
    return fmt::format("argument '{}' must be a string", name);
}

std::string must_be_string_or_list(std::string_view name) {
    return fmt::format("argument '{}' must be a string or an array of strings", name);
}

// A missing member and a JSON null are treated alike, so a null value is never kind-checked and
// never counts as given.
bool absent(const boost::json::value* member) noexcept {
    return member == nullptr || member->is_null();
}

}  // namespace

Parsed<std::optional<std::string>> string_argument(const boost::json::value* member, std::string_view name) {
    if (absent(member)) return std::optional<std::string>();
    if (const auto* text = member->if_string()) return std::optional<std::string>(std::string(*text));
    return std::unexpected(must_be_string(name));
}

// An empty array is not absent: it gives a present empty text. For example, ["a","b"] gives "a,b".
Parsed<std::optional<std::string>> string_list_argument(const boost::json::value* member,
                                                        std::string_view name) {
    if (absent(member)) return std::optional<std::string>();
    if (const auto* text = member->if_string()) return std::optional<std::string>(std::string(*text));
    const auto* array = member->if_array();
    if (array == nullptr) return std::unexpected(must_be_string_or_list(name));
    std::string joined;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const auto* item = (*array)[i].if_string();
        // One non-string element refuses the whole list with the list message, whatever elements
        // came before it.
        if (item == nullptr) return std::unexpected(must_be_string_or_list(name));
        if (i != 0) joined += ',';
        joined.append(item->data(), item->size());
    }
    return std::optional<std::string>(std::move(joined));
}

Parsed<std::optional<std::string>> string_or_number_argument(const boost::json::value* member,
                                                             std::string_view name) {
    if (absent(member)) return std::optional<std::string>();
    if (const auto* text = member->if_string()) return std::optional<std::string>(std::string(*text));
    std::string number;
    // Each of the JSON value's three number representations is printed by the JSON writer, so 5
    // gives "5" and 2.5 keeps its fraction.
    if (const auto* u = member->if_uint64()) {
        json::append_uint(number, *u);
    } else if (const auto* i = member->if_int64()) {
        json::append_int(number, *i);
    } else if (const auto* d = member->if_double()) {
        json::append_double(number, *d);
    } else {
        // A boolean, object or array gets the plain string message, even though a number would
        // have been accepted here.
        return std::unexpected(must_be_string(name));
    }
    return std::optional<std::string>(std::move(number));
}

// Each pass takes the text up to the next comma; when no comma remains, substr(0, npos) takes the
// rest. For example, "a,,b" gives "a", "", "b", and "a," gives "a", "".
std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> items;
    for (;;) {
        const std::size_t comma = text.find(',');
        items.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

// Only the first colon splits the item, so "web:7:42" gives tag "web" and rest "7:42".
std::optional<SeriesCursorText> split_cursor_item(std::string_view item) {
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return SeriesCursorText{std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))};
}

namespace {

// A Text or Integer member: a string as it is, a number as its JSON text where the field takes one.
Parsed<std::optional<std::string>> read_text(const ArgumentField& field, const boost::json::value* member,
                                             const JsonReading& reading) {
    // Integer fields always accept numbers. Optional fields accept them only when the reading
    // allows it. Required Text fields never do.
    const bool takes_number = field.kind == ArgumentKind::Integer ||
                              (reading.numbers_for_optional_text && field.presence == Presence::Optional);
    auto text =
        takes_number ? string_or_number_argument(member, field.name) : string_argument(member, field.name);
    // These readers fail only on the JSON kind, so a field's own kind_refusal simply replaces the
    // generic message.
    if (!text && !field.kind_refusal.empty()) return std::unexpected(std::string(field.kind_refusal));
    return text;
}

// A string of cursors is split at its commas; an array gives one cursor per element. Every
// element's kind is checked before any item's form.
Parsed<std::vector<std::string>> read_cursor_items(const ArgumentField& field,
                                                   const boost::json::value* member) {
    std::vector<std::string> items;
    if (absent(member)) return items;
    if (const auto* text = member->if_string()) {
        // A string like "a:1,b:2" gives two items. An empty string gives one empty item, which
        // then fails the colon check.
        items = split_commas(*text);
    } else if (const auto* array = member->if_array()) {
        items.reserve(array->size());
        for (const auto& element : *array) {
            const auto* item = element.if_string();
            // Every element's kind is checked before any form check, so ["x", 5] gets the list
            // message, not the cursor form message.
            if (item == nullptr) return std::unexpected(must_be_string_or_list(field.name));
            items.emplace_back(*item);
        }
    } else {
        return std::unexpected(must_be_string_or_list(field.name));
    }
    // Only the presence of a colon is checked here; the parts of TAG:RUN:SEQUENCE are parsed
    // later.
    for (const auto& item : items) {
        if (item.find(':') == std::string::npos) return std::unexpected(std::string(kSeriesCursorForm));
    }
    return items;
}

// The field's check on `text`, the value given or the field's default.
Parsed<void> check_argument(const ArgumentField& field, std::optional<std::string_view> text,
                            const JsonReading& reading) {
    // Only the error of a parse matters here; its parsed value is dropped.
    const auto refusal = [](auto parsed) -> Parsed<void> {
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        return {};
    };
    switch (field.check) {
        case ArgumentCheck::None:
            return {};
        case ArgumentCheck::Limit:
            // With no text, parse_limit falls back to the field's default number, or 0; the cap
            // comes from the reading.
            return refusal(parse_limit(text, field.fallback.number.value_or(0), reading.max_query_limit));
        case ArgumentCheck::Sequence:
            // An absent sequence that still reaches this check is checked as an empty text.
            return refusal(parse_seq(text.value_or(std::string_view())));
        case ArgumentCheck::Direction:
            // With no text, the field's default word is checked.
            return refusal(parse_direction(text.value_or(field.fallback.word)));
    }
    return {};
}

}  // namespace

Parsed<ArgumentValues> read_json_arguments(const boost::json::object* arguments, ArgumentContract contract,
                                           const JsonReading& reading) {
    // Values are indexed by the field's position in the contract, which is the i used throughout
    // the loop.
    ArgumentValues values(contract);
    for (std::size_t i = 0; i < contract.size(); ++i) {
        const ArgumentField& field = contract[i];
        const boost::json::value* member =
            arguments != nullptr ? arguments->if_contains(field.name) : nullptr;
        switch (field.kind) {
            case ArgumentKind::Refused:
                // An absent Refused field skips the presence and check steps entirely.
                if (!absent(member)) return std::unexpected(std::string(field.refusal));
                continue;
            case ArgumentKind::Cursors: {
                auto items = read_cursor_items(field, member);
                if (!items) return std::unexpected(std::move(items.error()));
                // The continue skips the presence and check steps, so an absent Cursors field is
                // never refused as missing.
                for (auto& item : *items) values.add_item(i, std::move(item));
                continue;
            }
            case ArgumentKind::TextList:
            case ArgumentKind::TagList: {
                auto text = string_list_argument(member, field.name);
                if (!text) return std::unexpected(std::move(text.error()));
                // An absent member leaves the slot unset; an empty text counts as given.
                if (*text) values.set(i, std::move(**text));
                break;
            }
            case ArgumentKind::Text:
            case ArgumentKind::Integer: {
                auto text = read_text(field, member, reading);
                if (!text) return std::unexpected(std::move(text.error()));
                if (*text) values.set(i, std::move(**text));
                break;
            }
        }
        // Presence is judged after this field's kind and before any later field, which keeps the
        // first refusal in contract order.
        if (!values.given(i)) {
            if (field.presence != Presence::Optional) {
                return std::unexpected(fmt::format("missing required argument: {}", field.name));
            }
            // An absent argument is checked only through its default.
            if (!field.fallback.given()) continue;
        }
        // For an absent field that has a default, view(i) carries no text, and the check applies
        // the default itself.
        auto checked = check_argument(field, values.view(i), reading);
        if (!checked) return std::unexpected(std::move(checked.error()));
    }
    return values;
}

Parsed<SeriesRequest> read_series_request(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr) return std::unexpected(std::string("request body must be a JSON object"));
    // The default reading takes numbers only for Integer fields, and its Limit cap is 0.
    auto values = read_json_arguments(object, contract::series, JsonReading{});
    if (!values) return std::unexpected(std::move(values.error()));
    return SeriesRequest::of(*values);
}

}  // namespace corvantis::service
