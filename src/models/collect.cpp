// Collect body parsing. The envelope checks (tag, timestamp, event) come first with their own
// messages; the record readers then decide between the two schemas, which are exclusive because
// each refuses every key that is not one of its fields. Their own failure texts are not shown to
// the sender.
#include "models/collect.hpp"

#include <fmt/format.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include "json/reader.hpp"
#include "models/record_json.hpp"
#include "models/timestamp.hpp"
#include "models/validation.hpp"

namespace corvantis::models {
namespace {

// The string value of `key`, or nothing when absent or not a string.
std::optional<std::string_view> string_member(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_string());
}

}  // namespace

std::expected<CollectPayload, std::string> parse_collect_payload(std::string_view body) {
    // The tree lives only for this call: a buffer on the stack holds the tree of a record of
    // ordinary size, and a larger one continues on the heap.
    alignas(std::max_align_t) unsigned char tree_memory[8192];
    boost::json::monotonic_resource tree_resource(tree_memory, sizeof tree_memory);
    auto object = json::read_object(body, boost::json::storage_ptr(&tree_resource));
    if (!object)
        return std::unexpected(fmt::format("payload is not valid JSON: {}", object.error().to_string()));

    const auto tag_view = string_member(*object, "tag");
    if (!tag_view) return std::unexpected(std::string("missing required field: tag"));
    if (auto valid = validate_tag(*tag_view); !valid) return std::unexpected(valid.error());
    std::string tag(*tag_view);

    const auto timestamp = string_member(*object, "timestamp");
    if (!timestamp) return std::unexpected(std::string("missing required field: timestamp"));
    if (auto valid = validate_timestamp(*timestamp); !valid) return std::unexpected(valid.error());

    const auto event_view = string_member(*object, "event");
    if (!event_view) return std::unexpected(std::string("missing required field: event"));
    if (auto valid = validate_event(*event_view); !valid) return std::unexpected(valid.error());
    const std::string_view event = event_text(*parse_event(*event_view));

    object->erase("tag");  // the tag travels beside the sample, never inside it
    if (auto client = record_from_json<ClientStats>(*object)) {
        return CollectPayload{CollectPayload::Client{std::move(tag), *client}};
    }
    if (auto server = record_from_json<ServerStats>(*object)) {
        return CollectPayload{CollectPayload::Server{std::move(tag), *server}};
    }
    return std::unexpected(
        fmt::format("payload matched neither client nor server schema (tag='{}', event='{}')", tag, event));
}

}  // namespace corvantis::models
