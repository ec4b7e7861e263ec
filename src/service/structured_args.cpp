// The series request reader and its three member readers.
#include "service/structured_args.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/writer.hpp"

namespace corvantis::service {
namespace {

constexpr std::string_view kCursorForm = "after must be TAG:RUN:SEQUENCE or TAG:SEQUENCE";

std::string must_be_string(std::string_view name) {
    return fmt::format("argument '{}' must be a string", name);
}

std::string must_be_string_or_list(std::string_view name) {
    return fmt::format("argument '{}' must be a string or an array of strings", name);
}

bool absent(const boost::json::value* member) noexcept {
    return member == nullptr || member->is_null();
}

}  // namespace

Parsed<std::optional<std::string>> string_argument(const boost::json::value* member, std::string_view name) {
    if (absent(member)) return std::optional<std::string>();
    if (const auto* text = member->if_string()) return std::optional<std::string>(std::string(*text));
    return std::unexpected(must_be_string(name));
}

Parsed<std::optional<std::string>> string_list_argument(const boost::json::value* member,
                                                        std::string_view name) {
    if (absent(member)) return std::optional<std::string>();
    if (const auto* text = member->if_string()) return std::optional<std::string>(std::string(*text));
    const auto* array = member->if_array();
    if (array == nullptr) return std::unexpected(must_be_string_or_list(name));
    std::string joined;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const auto* item = (*array)[i].if_string();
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
    if (const auto* u = member->if_uint64()) {
        json::append_uint(number, *u);
    } else if (const auto* i = member->if_int64()) {
        json::append_int(number, *i);
    } else if (const auto* d = member->if_double()) {
        json::append_double(number, *d);
    } else {
        return std::unexpected(must_be_string(name));
    }
    return std::optional<std::string>(std::move(number));
}

std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> items;
    for (;;) {
        const std::size_t comma = text.find(',');
        items.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

std::optional<SeriesCursorText> split_cursor_item(std::string_view item) {
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return SeriesCursorText{std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))};
}

Parsed<SeriesRequest> read_series_request(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr) return std::unexpected(std::string("request body must be a JSON object"));
    const auto member = [object](std::string_view key) { return object->if_contains(key); };
    SeriesRequest request;

    const auto* type = member("type");
    if (absent(type)) return std::unexpected(std::string("missing required argument: type"));
    if (!type->is_string()) return std::unexpected(must_be_string("type"));
    request.type = std::string(type->get_string());

    if (!absent(member("from")) || !absent(member("to"))) {
        return std::unexpected(std::string("series does not accept from or to"));
    }

    auto tags = string_list_argument(member("tag"), "tag");
    if (!tags) return std::unexpected(std::move(tags.error()));
    if (*tags) request.tags = split_commas(**tags);

    // A string of cursors is split at its commas; an array gives one cursor per element.
    const auto* after = member("after");
    std::vector<std::string> items;
    if (!absent(after)) {
        if (const auto* text = after->if_string()) {
            items = split_commas(*text);
        } else if (const auto* array = after->if_array()) {
            items.reserve(array->size());
            for (const auto& element : *array) {
                const auto* item = element.if_string();
                if (item == nullptr) return std::unexpected(must_be_string_or_list("after"));
                items.emplace_back(*item);
            }
        } else {
            return std::unexpected(must_be_string_or_list("after"));
        }
    }
    request.cursors.reserve(items.size());
    for (const auto& item : items) {
        auto cursor = split_cursor_item(item);
        if (!cursor) return std::unexpected(std::string(kCursorForm));
        request.cursors.push_back(std::move(*cursor));
    }

    auto fields = string_list_argument(member("fields"), "fields");
    if (!fields) return std::unexpected(std::move(fields.error()));
    if (!*fields) return std::unexpected(std::string("missing required argument: fields"));
    request.fields = split_commas(**fields);

    auto samples = string_or_number_argument(member("samples"), "samples");
    if (!samples) return std::unexpected(std::move(samples.error()));
    request.samples = std::move(*samples);
    auto limit = string_or_number_argument(member("limit"), "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    request.limit = std::move(*limit);

    auto tag_contains = string_argument(member("tag_contains"), "tag_contains");
    if (!tag_contains) return std::unexpected(std::move(tag_contains.error()));
    request.tag_contains = std::move(*tag_contains);
    auto time = string_argument(member("time"), "time");
    if (!time) return std::unexpected(std::move(time.error()));
    request.time = std::move(*time);
    return request;
}

}  // namespace corvantis::service
