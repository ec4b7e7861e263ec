// Loading the configuration file and validating the completed configuration, first failure wins.
#include <fmt/format.h>

#include <filesystem>

#include "config/validated.hpp"
#include "platform/files.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"

namespace corvantis::config {

namespace {

// A configuration file is small; anything larger is refused before it can fill memory.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

// Appended after the key name in the zero-check messages for both columnar_block_records keys.
constexpr std::string_view kColumnarHint =
    "must be >= 1; the columnar store is the storage and cannot be disabled — set index_block_records or "
    "bucket_records to 0 to disable the optional indexes";

// A too-large file gets its own message with the byte limit. Any other read error passes its text
// through. These messages carry no path; load_config adds it.
std::expected<std::string, std::string> read_file_text(const std::string& path) {
    auto read = platform::read_file(std::filesystem::path(path), kMaxConfigBytes);
    if (!read) {
        if (read.error().too_large)
            return std::unexpected(fmt::format("the file is larger than {} bytes", kMaxConfigBytes));
        return std::unexpected(std::move(read.error().text));
    }
    std::string text = std::move(*read);
    // Text that is not UTF-8 is refused before any parsing is tried.
    if (!text::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// Shorthand that lets each check return its message in one line.
std::expected<void, std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

// Checks 5 to 12: storage and back-pressure sizes, shared by both checkers.
std::expected<void, std::string> check_sizes(const StorageTypeConfig& client, const StorageTypeConfig& server,
                                             const BackpressureConfig& backpressure) {
    // The first failing test returns, so only one message is reported. Client always comes before
    // server: if both counts are zero, only storage.client.count is named.
    if (client.count == 0u) return fail("storage.client.count must be greater than 0");
    if (server.count == 0u) return fail("storage.server.count must be greater than 0");
    if (client.buffer_length == 0u) return fail("storage.client.buffer_length must be greater than 0");
    if (server.buffer_length == 0u) return fail("storage.server.buffer_length must be greater than 0");
    // index_block_records, bucket_records and idle_timeout are not checked, so zero is accepted
    // there. Only the columnar block size must be at least one.
    if (client.columnar_block_records == 0u)
        return fail(fmt::format("storage.client.columnar_block_records {}", kColumnarHint));
    if (server.columnar_block_records == 0u)
        return fail(fmt::format("storage.server.columnar_block_records {}", kColumnarHint));
    if (backpressure.handler_channel_size == 0u)
        return fail("backpressure.handler_channel_size must be greater than 0");
    if (backpressure.actor_channel_size == 0u)
        return fail("backpressure.actor_channel_size must be greater than 0");
    return {};
}

// Checks 13 to 20: endpoint and MCP limits.
std::expected<void, std::string> check_limits(const EndpointsConfig& endpoints, const McpConfig& mcp) {
    // The table pairs each optional limit with its key, so one loop gives every key the same ">=
    // 1" message in table order. An absent optional compares unequal to 0 and so passes.
    const std::pair<const std::optional<std::uint64_t>*, std::string_view> at_least_one[] = {
        {&endpoints.max_query_limit, "endpoints.max_query_limit"},
        {&endpoints.series_max_points, "endpoints.series_max_points"},
        {&endpoints.series_max_tags, "endpoints.series_max_tags"},
        {&endpoints.series_inflight, "endpoints.series_inflight"},
        {&endpoints.series_max_cells, "endpoints.series_max_cells"},
        {&endpoints.series_max_calls, "endpoints.series_max_calls"},
    };
    for (const auto& [value, key] : at_least_one) {
        if (*value == 0u) return fail(fmt::format("{} must be >= 1", key));
    }
    // Caps the value at kMaxSeriesCalls, 2^61 − 1. An absent optional compares less than any value
    // and passes.
    if (endpoints.series_max_calls > kMaxSeriesCalls)
        return fail(fmt::format("endpoints.series_max_calls must be <= {}", kMaxSeriesCalls));
    // Checked even when MCP is disabled.
    if (mcp.series_max_cells == 0u) return fail("mcp.series_max_cells must be >= 1");
    return {};
}

std::expected<SocketAddress, std::string> parse_listen(std::string_view what, const std::string& address,
                                                       std::uint16_t port) {
    const std::string joined = fmt::format("{}:{}", address, port);
    auto parsed = parse_socket_address(joined);
    if (!parsed) return std::unexpected(fmt::format("invalid {} '{}': {}", what, joined, parsed.error()));
    return parsed;
}

// Every optional is dereferenced without a test, so the caller must already have applied
// with_defaults and checked the sections.
void copy_storage(ValidatedConfig& out, const StorageTypeConfig& client, const StorageTypeConfig& server) {
    out.client_count = *client.count;
    out.server_count = *server.count;
    out.client_buffer_length = *client.buffer_length;
    out.server_buffer_length = *server.buffer_length;
    out.client_index_block_records = *client.index_block_records;
    out.server_index_block_records = *server.index_block_records;
    out.client_bucket_records = *client.bucket_records;
    out.server_bucket_records = *server.bucket_records;
    out.client_columnar_block_records = *client.columnar_block_records;
    out.server_columnar_block_records = *server.columnar_block_records;
    out.client_idle_timeout = *client.idle_timeout;
    out.server_idle_timeout = *server.idle_timeout;
}

// Same precondition as copy_storage: every value dereferenced here must already be present.
void copy_limits(ValidatedConfig& out, const BackpressureConfig& backpressure,
                 const EndpointsConfig& endpoints) {
    out.handler_channel_size = *backpressure.handler_channel_size;
    out.actor_channel_size = *backpressure.actor_channel_size;
    out.retry_after_secs = *backpressure.retry_after_secs;
    out.dump = *endpoints.dump;
    out.max_query_limit = *endpoints.max_query_limit;
    out.series_max_points = *endpoints.series_max_points;
    out.series_max_tags = *endpoints.series_max_tags;
    out.series_inflight = *endpoints.series_inflight;
    out.series_max_cells = *endpoints.series_max_cells;
    out.series_max_calls = *endpoints.series_max_calls;
}

}  // namespace

// Any read failure, including a too-large or non-UTF-8 file, is reported after the quoted path.
// Parse errors get their own prefix.
std::expected<Config, std::string> load_config(const std::string& path) {
    auto text = read_file_text(path);
    if (!text) return std::unexpected(fmt::format("config file not found '{}': {}", path, text.error()));
    auto config = read_config(*text);
    if (!config) return std::unexpected(fmt::format("failed to parse config '{}': {}", path, config.error()));
    Config completed = with_defaults(std::move(*config));
    // Errors from check_after_defaults are returned as they stand, without the path.
    if (auto checked = check_after_defaults(completed); !checked) return std::unexpected(checked.error());
    return completed;
}

// These section tests guard the dereferences passed to check_sizes. A missing section after
// with_defaults is reported as an internal error, not a user mistake.
std::expected<void, std::string> check_after_defaults(const Config& config) {
    if (!config.storage) return fail("internal error: storage section missing after with_defaults()");
    if (!config.storage->client)
        return fail("internal error: storage.client section missing after with_defaults()");
    if (!config.storage->server)
        return fail("internal error: storage.server section missing after with_defaults()");
    if (!config.backpressure)
        return fail("internal error: backpressure section missing after with_defaults()");
    return check_sizes(*config.storage->client, *config.storage->server, *config.backpressure);
}

// Only network and storage presence is tested before with_defaults. mcp, backpressure and
// endpoints are dereferenced only after it. After that the order is: sizes, limits, listen
// address, HTTP TLS settings, MCP address, MCP TLS settings; the first failure is returned.
std::expected<ValidatedConfig, std::string> validate_config(Config config) {
    if (!config.network) return std::unexpected(std::string("network section missing after defaults"));
    if (!config.storage) return std::unexpected(std::string("storage section missing after defaults"));
    if (!config.storage->client)
        return std::unexpected(std::string("storage.client section missing after defaults"));
    if (!config.storage->server)
        return std::unexpected(std::string("storage.server section missing after defaults"));
    // Only values the file left out can still be absent here; they take their defaults.
    config = with_defaults(std::move(config));
    const NetworkConfig& network = *config.network;
    const McpConfig& mcp = *config.mcp;
    const StorageTypeConfig& client = *config.storage->client;
    const StorageTypeConfig& server = *config.storage->server;
    if (auto ok = check_sizes(client, server, *config.backpressure); !ok) return std::unexpected(ok.error());
    if (auto ok = check_limits(*config.endpoints, mcp); !ok) return std::unexpected(ok.error());

    ValidatedConfig out;
    auto listen_addr = parse_listen("listen address", *network.listen_address, *network.port);
    if (!listen_addr) return std::unexpected(listen_addr.error());
    auto http = resolve_tls_setting(network.tls, network.tls_names, network.allow);
    if (!http) return std::unexpected(http.error());
    // The MCP address is parsed and stored only when MCP is enabled. This keeps mcp_addr present
    // exactly when mcp_enabled.
    if (*mcp.enabled) {
        auto mcp_addr = parse_listen("MCP listen address", *mcp.listen_address, *mcp.port);
        if (!mcp_addr) return std::unexpected(mcp_addr.error());
        out.mcp_addr = *mcp_addr;
    }
    // MCP TLS settings are resolved even when MCP is disabled, so bad MCP TLS values still fail
    // validation.
    auto mcp_settings = resolve_tls_setting(mcp.tls, mcp.tls_names, mcp.allow);
    if (!mcp_settings) return std::unexpected(mcp_settings.error());

    out.listen_addr = *listen_addr;
    out.request_timeout_secs = *network.request_timeout_secs;
    out.tls = std::move(http->tls);
    out.tls_names = std::move(http->tls_names);
    out.allow = std::move(http->allow);
    // Without an auth section, all three secrets stay absent.
    if (config.auth) {
        out.ostravane_secret = std::move(config.auth->ostravane_secret);
        out.vornask_secret = std::move(config.auth->vornask_secret);
        out.mcp_secret = std::move(config.auth->mcp_secret);
    }
    copy_storage(out, client, server);
    copy_limits(out, *config.backpressure, *config.endpoints);
    out.mcp_enabled = *mcp.enabled;
    out.mcp_allow_collect = *mcp.allow_collect;
    out.mcp_series_max_cells = *mcp.series_max_cells;
    out.mcp_tls = std::move(mcp_settings->tls);
    out.mcp_tls_names = std::move(mcp_settings->tls_names);
    out.mcp_allow = std::move(mcp_settings->allow);
    // A blank or all-white-space tls_dir becomes absent, which the struct treats as the default
    // TLS directory.
    out.tls_dir = text::non_blank(std::move(config.tls_dir));
    return out;
}

}  // namespace corvantis::config
