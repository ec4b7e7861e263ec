// The configuration file as read: every key optional, sections as optional records,
// plus reading from JSON text and completion with the defaults.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvantis::config {

// The object form of a `tls` value; only `cert` and `key` are read from it.
struct TlsFiles {
    std::optional<std::string> cert;
    std::optional<std::string> key;
    bool operator==(const TlsFiles&) const = default;
};

// A `tls` value: any text (checked later) or the certificate-files object.
using TlsConfig = std::variant<std::string, TlsFiles>;

using TextList = std::vector<std::string>;

struct NetworkConfig {
    std::optional<std::string> listen_address;
    std::optional<std::uint16_t> port;
    std::optional<std::uint64_t> request_timeout_secs;
    std::optional<TlsConfig> tls;
    std::optional<TextList> tls_names;
    std::optional<TextList> allow;
    bool operator==(const NetworkConfig&) const = default;
};

struct AuthConfig {
    std::optional<std::string> ostravane_secret;
    std::optional<std::string> vornask_secret;
    std::optional<std::string> mcp_secret;
    bool operator==(const AuthConfig&) const = default;
};

// The settings of one record type's storage (client and server share the keys).
struct StorageTypeConfig {
    std::optional<std::uint64_t> count;
    std::optional<std::uint64_t> buffer_length;
    std::optional<std::uint64_t> index_block_records;
    std::optional<std::uint64_t> bucket_records;
    std::optional<std::uint64_t> columnar_block_records;
    std::optional<std::uint64_t> idle_timeout;
    bool operator==(const StorageTypeConfig&) const = default;
};
using ClientStorageConfig = StorageTypeConfig;
using ServerStorageConfig = StorageTypeConfig;

struct StorageConfig {
    std::optional<ClientStorageConfig> client;
    std::optional<ServerStorageConfig> server;
    bool operator==(const StorageConfig&) const = default;
};

struct McpConfig {
    std::optional<bool> enabled;
    std::optional<std::string> listen_address;
    std::optional<std::uint16_t> port;
    std::optional<bool> allow_collect;
    std::optional<std::uint64_t> series_max_cells;
    std::optional<TlsConfig> tls;
    std::optional<TextList> tls_names;
    std::optional<TextList> allow;
    bool operator==(const McpConfig&) const = default;
};

struct BackpressureConfig {
    std::optional<std::uint64_t> handler_channel_size;
    std::optional<std::uint64_t> actor_channel_size;
    std::optional<std::uint64_t> retry_after_secs;
    bool operator==(const BackpressureConfig&) const = default;
};

struct EndpointsConfig {
    std::optional<bool> dump;
    std::optional<std::uint64_t> max_query_limit;
    std::optional<std::uint64_t> series_max_points;
    std::optional<std::uint64_t> series_max_tags;
    std::optional<std::uint64_t> series_inflight;
    std::optional<std::uint64_t> series_max_cells;
    std::optional<std::uint64_t> series_max_calls;
    bool operator==(const EndpointsConfig&) const = default;
};

struct Config {
    std::optional<NetworkConfig> network;
    std::optional<AuthConfig> auth;
    std::optional<StorageConfig> storage;
    std::optional<McpConfig> mcp;
    std::optional<BackpressureConfig> backpressure;
    std::optional<EndpointsConfig> endpoints;
    std::optional<std::string> tls_dir;
    bool operator==(const Config&) const = default;
};

// Reads a configuration text. The error is one message ending in " at line L column C".
std::expected<Config, std::string> read_config(std::string_view text);

// Fills every absent value of the value sections with its default; secrets and tls_dir pass through.
Config with_defaults(Config config);

// The default listen address of both listeners.
std::string default_listen_address();

// The default of endpoints.series_inflight: the processor count (8 when it is 0).
std::uint64_t default_series_inflight();

}  // namespace corvantis::config
