// The validated configuration: every value present and checked. Built once at start-up and never
// changed; the rest of the program receives copies of single values from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/listener.hpp"

namespace corvantis::config {

struct ValidatedConfig {
    SocketAddress listen_addr;
    std::uint64_t request_timeout_secs = 0;
    TlsMode tls;
    TextList tls_names;
    listen::AllowList allow;

    std::optional<std::string> ostravane_secret;
    std::optional<std::string> vornask_secret;
    std::optional<std::string> mcp_secret;

    std::uint64_t client_count = 0;
    std::uint64_t server_count = 0;
    std::uint64_t client_buffer_length = 0;
    std::uint64_t server_buffer_length = 0;
    std::uint64_t client_index_block_records = 0;
    std::uint64_t server_index_block_records = 0;
    std::uint64_t client_bucket_records = 0;
    std::uint64_t server_bucket_records = 0;
    std::uint64_t client_columnar_block_records = 0;
    std::uint64_t server_columnar_block_records = 0;
    std::uint64_t client_idle_timeout = 0;
    std::uint64_t server_idle_timeout = 0;

    std::uint64_t handler_channel_size = 0;
    std::uint64_t actor_channel_size = 0;
    std::uint64_t retry_after_secs = 0;

    bool dump = true;
    std::uint64_t max_query_limit = 0;
    std::uint64_t series_max_points = 0;
    std::uint64_t series_max_tags = 0;
    std::uint64_t series_inflight = 0;
    std::uint64_t series_max_cells = 0;
    std::uint64_t series_max_calls = 0;

    bool mcp_enabled = false;
    std::optional<SocketAddress> mcp_addr;  // present exactly when mcp_enabled
    bool mcp_allow_collect = false;
    std::uint64_t mcp_series_max_cells = 0;
    TlsMode mcp_tls;
    TextList mcp_tls_names;
    listen::AllowList mcp_allow;

    std::optional<std::string> tls_dir;  // absent: the default TLS directory
};

// The most permits the series semaphore can hold.
inline constexpr std::uint64_t kMaxSeriesCalls = (std::uint64_t{1} << 61) - 1;

// A number of seconds from the configuration as a duration. Large values saturate at the
// largest duration ("never") instead of overflowing the clock arithmetic.
inline std::chrono::nanoseconds duration_from_secs(std::uint64_t secs) {
    constexpr std::uint64_t kMaxSecs =
        static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
    if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Reads the file at `path` (up to 16 MiB), parses it, applies the defaults and runs
// check_after_defaults. Errors name the file in single quotes.
std::expected<Config, std::string> load_config(const std::string& path);

// The value checks that must hold after with_defaults (first failing check wins).
std::expected<void, std::string> check_after_defaults(const Config& config);

// Checks every value, parses the listen addresses and resolves both listeners' settings.
std::expected<ValidatedConfig, std::string> validate_config(Config config);

}  // namespace corvantis::config
