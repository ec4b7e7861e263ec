// The defaults of every configuration key and their application to a read configuration.
#include "config/config.hpp"
#include "platform/system_info.hpp"

namespace corvantis::config {

namespace {

// Sets slot only when it is empty, so a value read from the file always wins. The default argument
// is still evaluated at each call either way.
template <class T, class U>
void fill(std::optional<T>& slot, U&& value) {
    if (!slot) slot = std::forward<U>(value);
}

NetworkConfig complete_network(NetworkConfig s) {
    fill(s.listen_address, default_listen_address());
    fill(s.port, std::uint16_t{3000});
    fill(s.request_timeout_secs, std::uint64_t{10});
    // An absent tls value becomes the text "off", which resolve_tls_mode reads as TLS off.
    fill(s.tls, TlsConfig{std::string("off")});
    fill(s.tls_names, TextList{});
    fill(s.allow, TextList{});
    return s;
}

// count is passed in because it is the only default that differs between the two storage types:
// with_defaults gives 25 to the client and 5 to the server.
StorageTypeConfig complete_storage_type(StorageTypeConfig s, std::uint64_t count) {
    fill(s.count, count);
    fill(s.buffer_length, std::uint64_t{691'200});
    fill(s.index_block_records, std::uint64_t{1024});
    fill(s.bucket_records, std::uint64_t{1024});
    fill(s.columnar_block_records, std::uint64_t{256});
    fill(s.idle_timeout, std::uint64_t{86'400});
    return s;
}

McpConfig complete_mcp(McpConfig s) {
    fill(s.enabled, false);
    fill(s.listen_address, default_listen_address());
    fill(s.port, std::uint16_t{3101});
    fill(s.allow_collect, false);
    fill(s.series_max_cells, std::uint64_t{10'000});
    fill(s.tls, TlsConfig{std::string("off")});
    fill(s.tls_names, TextList{});
    fill(s.allow, TextList{});
    return s;
}

BackpressureConfig complete_backpressure(BackpressureConfig s) {
    fill(s.handler_channel_size, std::uint64_t{8192});
    fill(s.actor_channel_size, std::uint64_t{256});
    fill(s.retry_after_secs, std::uint64_t{5});
    return s;
}

EndpointsConfig complete_endpoints(EndpointsConfig s) {
    fill(s.dump, true);
    fill(s.max_query_limit, std::uint64_t{1'000'000});
    fill(s.series_max_points, std::uint64_t{360});
    fill(s.series_max_tags, std::uint64_t{4096});
    // Not done through fill, so the processor count is queried only when the key is absent.
    if (!s.series_inflight) s.series_inflight = default_series_inflight();
    fill(s.series_max_cells, std::uint64_t{500'000});
    fill(s.series_max_calls, std::uint64_t{4});
    return s;
}

}  // namespace

std::string default_listen_address() {
    return "127.0.0.1";
}

std::uint64_t default_series_inflight() {
    const unsigned count = platform::processor_count();
    // A count of 0 falls back to 8; for example, 16 processors give 16.
    return count == 0 ? 8 : count;
}

// Every value section comes out present: an absent one is first replaced by an empty record and
// then filled key by key. auth and tls_dir are left unchanged, so secrets that were not given stay
// absent.
Config with_defaults(Config config) {
    config.network = complete_network(config.network.value_or(NetworkConfig{}));
    StorageConfig storage = config.storage.value_or(StorageConfig{});
    storage.client = complete_storage_type(storage.client.value_or(StorageTypeConfig{}), 25);
    storage.server = complete_storage_type(storage.server.value_or(StorageTypeConfig{}), 5);
    config.storage = std::move(storage);
    config.mcp = complete_mcp(config.mcp.value_or(McpConfig{}));
    config.backpressure = complete_backpressure(config.backpressure.value_or(BackpressureConfig{}));
    config.endpoints = complete_endpoints(config.endpoints.value_or(EndpointsConfig{}));
    return config;
}

}  // namespace corvantis::config
