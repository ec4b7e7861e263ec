// Typed reading of the configuration text on the JSON cursor. Each record is a table of its keys in
// declared order, each with the reader of its value; one generic reader takes a record in either
// form (an object, or a positional array of the values in declared order). The text is read once,
// in order, so the first problem -- a syntax error in the JSON reader's words or a typed error --
// ends the reading with its position.
//
// Positions: a key error stands right after the key, an invalid length before the closing bracket,
// a value that matches no `tls` form right after that value; scalars and containers of the wrong
// kind as the cursor places them.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "config/config.hpp"
#include "json/typed.hpp"

namespace corvantis::config {

namespace {

using json::Cursor;
using json::Token;

constexpr std::string_view kTlsMismatch = "data did not match any variant of untagged enum TlsConfig";

// One key of a record and the reader of its value (null already counts as absent there).
template <class Record>
struct Field {
    std::string_view key;
    void (*read)(Cursor&, Record&);
};

// A record: its name in messages ("struct NetworkConfig") and its fields in declared order.
template <class Record, std::size_t N>
struct RecordShape {
    std::string_view name;
    std::array<Field<Record>, N> fields;

    constexpr std::array<std::string_view, N> keys() const {
        std::array<std::string_view, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = fields[i].key;
        return out;
    }
};

// Value readers. Each gives nothing for null and for a failure (the cursor keeps the error).

std::optional<std::uint64_t> read_count(Cursor& cur) {
    if (cur.read_null()) return std::nullopt;
    return cur.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::optional<std::uint16_t> read_port(Cursor& cur) {
    if (cur.read_null()) return std::nullopt;
    const auto value = cur.read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<bool> read_flag(Cursor& cur) {
    if (cur.read_null()) return std::nullopt;
    return cur.read_bool();
}

std::optional<std::string> read_text(Cursor& cur) {
    if (cur.read_null()) return std::nullopt;
    return cur.read_string();
}

// A secret of the wrong kind is named by its kind only, never by its content.
std::optional<std::string> read_secret(Cursor& cur) {
    if (cur.read_null()) return std::nullopt;
    if (cur.peek() != Token::String) return cur.fail_invalid_kind("a string"), std::nullopt;
    return cur.read_string();
}

std::optional<TextList> read_list(Cursor& cur) {
    if (cur.read_null() || !cur.begin_array("a sequence")) return std::nullopt;
    TextList list;
    while (cur.next_element()) {
        auto text = cur.read_string();
        if (!text) return std::nullopt;
        list.push_back(std::move(*text));
    }
    if (!cur.end_array()) return std::nullopt;
    return list;
}

// The files form of a `tls` value: only `cert` and `key` are read, other keys are skipped; false
// when a path repeats or is neither text nor null. The whole object is read either way.
bool read_tls_files(Cursor& cur, TlsFiles& files) {
    if (!cur.begin_object("a map")) return false;
    bool matched = true;
    bool seen_cert = false;
    bool seen_key = false;
    while (auto key = cur.next_key()) {
        if (*key != "cert" && *key != "key") continue;  // its value is skipped by next_key
        bool& seen = *key == "cert" ? seen_cert : seen_key;
        std::optional<std::string>& path = *key == "cert" ? files.cert : files.key;
        if (seen) matched = false;
        seen = true;
        if (cur.read_null()) continue;
        if (cur.peek() == Token::String) {
            path = cur.read_string();
        } else {
            cur.skip_value();
            matched = false;
        }
    }
    return cur.end_object() && matched;
}

// A `tls` value: null, a text, or the files object; anything else fails after the whole value.
std::optional<TlsConfig> read_tls(Cursor& cur) {
    if (cur.read_null()) return std::nullopt;
    switch (cur.peek()) {
        case Token::String:
            if (auto text = cur.read_string()) return TlsConfig{std::move(*text)};
            return std::nullopt;
        case Token::Object: {
            TlsFiles files;
            if (read_tls_files(cur, files)) return TlsConfig{std::move(files)};
            break;
        }
        default:
            if (!cur.skip_value()) return std::nullopt;
            break;
    }
    cur.fail(std::string(kTlsMismatch));
    return std::nullopt;
}

template <class Record, std::size_t N>
void read_fields_of_object(Cursor& cur, const RecordShape<Record, N>& shape, Record& record) {
    const std::array<std::string_view, N> keys = shape.keys();
    if (!cur.begin_object(shape.name)) return;
    std::array<bool, N> seen{};
    while (auto key = cur.next_key()) {
        const auto found = std::find(keys.begin(), keys.end(), *key);
        if (found == keys.end()) return void(cur.fail(json::unknown_field(*key, keys)));
        const auto index = static_cast<std::size_t>(found - keys.begin());
        if (seen[index]) return void(cur.fail(json::duplicate_field(*key)));
        seen[index] = true;
        shape.fields[index].read(cur, record);
    }
    cur.end_object();
}

template <class Record, std::size_t N>
void read_fields_of_array(Cursor& cur, const RecordShape<Record, N>& shape, Record& record) {
    if (!cur.begin_array(shape.name)) return;
    for (std::size_t index = 0; index < N; ++index) {
        if (!cur.next_element()) {
            if (!cur.failed())
                cur.fail(json::invalid_length(index, fmt::format("{} with {} elements", shape.name, N)));
            return;
        }
        shape.fields[index].read(cur, record);
    }
    cur.end_array();  // more elements than fields: "trailing characters"
}

// A record as an object or a positional array; anything else is an invalid type naming the record.
template <class Record, std::size_t N>
std::optional<Record> read_record_value(Cursor& cur, const RecordShape<Record, N>& shape) {
    Record record;
    switch (cur.peek()) {
        case Token::Object:
            read_fields_of_object(cur, shape, record);
            break;
        case Token::Array:
            read_fields_of_array(cur, shape, record);
            break;
        default:
            cur.fail_invalid_type(shape.name);
            break;
    }
    if (cur.failed()) return std::nullopt;
    return record;
}

// A section: null is absent as a whole.
template <class Record, std::size_t N>
std::optional<Record> read_section(Cursor& cur, const RecordShape<Record, N>& shape) {
    if (cur.read_null()) return std::nullopt;
    return read_record_value(cur, shape);
}

// The record tables, keys in declared order.

constexpr RecordShape<NetworkConfig, 6> kNetwork{
    "struct NetworkConfig",
    {{
        {"listen_address", [](Cursor& c, NetworkConfig& s) { s.listen_address = read_text(c); }},
        {"port", [](Cursor& c, NetworkConfig& s) { s.port = read_port(c); }},
        {"request_timeout_secs", [](Cursor& c, NetworkConfig& s) { s.request_timeout_secs = read_count(c); }},
        {"tls", [](Cursor& c, NetworkConfig& s) { s.tls = read_tls(c); }},
        {"tls_names", [](Cursor& c, NetworkConfig& s) { s.tls_names = read_list(c); }},
        {"allow", [](Cursor& c, NetworkConfig& s) { s.allow = read_list(c); }},
    }}};

constexpr RecordShape<AuthConfig, 3> kAuth{
    "struct AuthConfig",
    {{
        {"ostravane_secret", [](Cursor& c, AuthConfig& s) { s.ostravane_secret = read_secret(c); }},
        {"vornask_secret", [](Cursor& c, AuthConfig& s) { s.vornask_secret = read_secret(c); }},
        {"mcp_secret", [](Cursor& c, AuthConfig& s) { s.mcp_secret = read_secret(c); }},
    }}};

// The client and server storage records share their keys and differ only in their names.
constexpr RecordShape<StorageTypeConfig, 6> storage_type_shape(std::string_view name) {
    return {name,
            {{
                {"count", [](Cursor& c, StorageTypeConfig& s) { s.count = read_count(c); }},
                {"buffer_length", [](Cursor& c, StorageTypeConfig& s) { s.buffer_length = read_count(c); }},
                {"index_block_records",
                 [](Cursor& c, StorageTypeConfig& s) { s.index_block_records = read_count(c); }},
                {"bucket_records", [](Cursor& c, StorageTypeConfig& s) { s.bucket_records = read_count(c); }},
                {"columnar_block_records",
                 [](Cursor& c, StorageTypeConfig& s) { s.columnar_block_records = read_count(c); }},
                {"idle_timeout", [](Cursor& c, StorageTypeConfig& s) { s.idle_timeout = read_count(c); }},
            }}};
}

constexpr auto kClientStorage = storage_type_shape("struct ClientStorageConfig");
constexpr auto kServerStorage = storage_type_shape("struct ServerStorageConfig");

constexpr RecordShape<StorageConfig, 2> kStorage{
    "struct StorageConfig",
    {{
        {"client", [](Cursor& c, StorageConfig& s) { s.client = read_section(c, kClientStorage); }},
        {"server", [](Cursor& c, StorageConfig& s) { s.server = read_section(c, kServerStorage); }},
    }}};

constexpr RecordShape<McpConfig, 8> kMcp{
    "struct McpConfig",
    {{
        {"enabled", [](Cursor& c, McpConfig& s) { s.enabled = read_flag(c); }},
        {"listen_address", [](Cursor& c, McpConfig& s) { s.listen_address = read_text(c); }},
        {"port", [](Cursor& c, McpConfig& s) { s.port = read_port(c); }},
        {"allow_collect", [](Cursor& c, McpConfig& s) { s.allow_collect = read_flag(c); }},
        {"series_max_cells", [](Cursor& c, McpConfig& s) { s.series_max_cells = read_count(c); }},
        {"tls", [](Cursor& c, McpConfig& s) { s.tls = read_tls(c); }},
        {"tls_names", [](Cursor& c, McpConfig& s) { s.tls_names = read_list(c); }},
        {"allow", [](Cursor& c, McpConfig& s) { s.allow = read_list(c); }},
    }}};

constexpr RecordShape<BackpressureConfig, 3> kBackpressure{
    "struct BackpressureConfig",
    {{
        {"handler_channel_size",
         [](Cursor& c, BackpressureConfig& s) { s.handler_channel_size = read_count(c); }},
        {"actor_channel_size",
         [](Cursor& c, BackpressureConfig& s) { s.actor_channel_size = read_count(c); }},
        {"retry_after_secs", [](Cursor& c, BackpressureConfig& s) { s.retry_after_secs = read_count(c); }},
    }}};

constexpr RecordShape<EndpointsConfig, 7> kEndpoints{
    "struct EndpointsConfig",
    {{
        {"dump", [](Cursor& c, EndpointsConfig& s) { s.dump = read_flag(c); }},
        {"max_query_limit", [](Cursor& c, EndpointsConfig& s) { s.max_query_limit = read_count(c); }},
        {"series_max_points", [](Cursor& c, EndpointsConfig& s) { s.series_max_points = read_count(c); }},
        {"series_max_tags", [](Cursor& c, EndpointsConfig& s) { s.series_max_tags = read_count(c); }},
        {"series_inflight", [](Cursor& c, EndpointsConfig& s) { s.series_inflight = read_count(c); }},
        {"series_max_cells", [](Cursor& c, EndpointsConfig& s) { s.series_max_cells = read_count(c); }},
        {"series_max_calls", [](Cursor& c, EndpointsConfig& s) { s.series_max_calls = read_count(c); }},
    }}};

constexpr RecordShape<Config, 7> kConfig{
    "struct Config",
    {{
        {"network", [](Cursor& c, Config& s) { s.network = read_section(c, kNetwork); }},
        {"auth", [](Cursor& c, Config& s) { s.auth = read_section(c, kAuth); }},
        {"storage", [](Cursor& c, Config& s) { s.storage = read_section(c, kStorage); }},
        {"mcp", [](Cursor& c, Config& s) { s.mcp = read_section(c, kMcp); }},
        {"backpressure", [](Cursor& c, Config& s) { s.backpressure = read_section(c, kBackpressure); }},
        {"endpoints", [](Cursor& c, Config& s) { s.endpoints = read_section(c, kEndpoints); }},
        {"tls_dir", [](Cursor& c, Config& s) { s.tls_dir = read_text(c); }},
    }}};

}  // namespace

std::expected<Config, std::string> read_config(std::string_view text) {
    Cursor cur(text);
    // The root is never absent: null there is a value of the wrong type.
    std::optional<Config> config = read_record_value(cur, kConfig);
    cur.finish();
    if (cur.failed()) return std::unexpected(cur.error().to_string());
    return std::move(*config);
}

}  // namespace corvantis::config
