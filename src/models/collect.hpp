// The collect (ingest) body: one JSON object with "tag", "timestamp", "event" and the field set of
// either record type, turned into a validated sample and its tag.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "models/records.hpp"

namespace corvantis::models {

struct CollectPayload {
    struct Client {
        std::string tag;
        ClientStats stats;
        friend bool operator==(const Client&, const Client&) = default;
    };
    struct Server {
        std::string tag;
        ServerStats stats;
        friend bool operator==(const Server&, const Server&) = default;
    };
    std::variant<Client, Server> value;
};

// Reads and validates one collect body. The message of the first failing check is the result,
// for example "missing required field: tag" or "payload matched neither client nor server schema
// (tag='t', event='stats')". Parsing has no side effects.
std::expected<CollectPayload, std::string> parse_collect_payload(std::string_view body);

namespace detail {
// The same through the whole JSON tree, which every body can take; parse_collect_payload reads
// the common flat body without a tree and must always agree with this.
std::expected<CollectPayload, std::string> parse_collect_payload_by_tree(std::string_view body);
}  // namespace detail

}  // namespace corvantis::models
