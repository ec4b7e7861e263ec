// The configuration template: every key with its default, the auth section with template secrets.
#include "config/template.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/validated.hpp"
#include "platform/std_output.hpp"

namespace corvantis::config {

namespace {

// Written out whole so that the printed file reads like a hand-kept example; the storage keys
// follow the order an operator tunes them in, not the declared order.
constexpr std::string_view kTemplate = R"({{
  "tls_dir": "",
  "network": {{
    "listen_address": "127.0.0.1",
    "port": 3000,
    "request_timeout_secs": 10,
    "tls": "off",
    "tls_names": [],
    "allow": []
  }},
  "auth": {{
    "ostravane_secret": "{sender}",
    "vornask_secret": "{reader}",
    "mcp_secret": "{mcp}"
  }},
  "storage": {{
    "client": {{
      "count": 25,
      "buffer_length": 691200,
      "columnar_block_records": 256,
      "index_block_records": 1024,
      "bucket_records": 1024,
      "idle_timeout": 86400
    }},
    "server": {{
      "count": 5,
      "buffer_length": 691200,
      "columnar_block_records": 256,
      "index_block_records": 1024,
      "bucket_records": 1024,
      "idle_timeout": 86400
    }}
  }},
  "mcp": {{
    "enabled": false,
    "listen_address": "127.0.0.1",
    "port": 3101,
    "allow_collect": false,
    "series_max_cells": 10000,
    "tls": "off",
    "tls_names": [],
    "allow": []
  }},
  "backpressure": {{
    "handler_channel_size": 8192,
    "actor_channel_size": 256,
    "retry_after_secs": 5
  }},
  "endpoints": {{
    "dump": true,
    "max_query_limit": 1000000,
    "series_max_points": 360,
    "series_max_tags": 4096,
    "series_inflight": {inflight},
    "series_max_cells": 500000,
    "series_max_calls": 4
  }}
}})";

}  // namespace

// Fills the four named placeholders of kTemplate through fmt::format. Every other brace in the
// template is doubled, so fmt prints it as one literal brace. The three secrets land inside quotes
// already in the template. `inflight` sits unquoted, so the number comes out as a JSON number.
std::string config_template(unsigned long long series_inflight) {
    return fmt::format(kTemplate, fmt::arg("sender", kTemplateSenderSecret),
                       fmt::arg("reader", kTemplateReaderSecret), fmt::arg("mcp", kTemplateMcpSecret),
                       fmt::arg("inflight", series_inflight));
}

// A line feed is added here because config_template returns the text without one. The result is
// just what platform::write_stdout reports.
bool print_config_template() {
    const std::string text = config_template(default_series_inflight()) + "\n";
    return platform::write_stdout(text);
}

// Each secret is compared with its template constant. An absent optional compares unequal to any
// string, so an unset secret is never reported. Example: a config whose only unchanged secret is
// the MCP one yields {"mcp_secret"}. When nothing matches, the vector is empty.
std::vector<std::string> template_default_secrets(const ValidatedConfig& config) {
    std::vector<std::string> keys;
    if (config.ostravane_secret == kTemplateSenderSecret) keys.emplace_back("ostravane_secret");
    if (config.vornask_secret == kTemplateReaderSecret) keys.emplace_back("vornask_secret");
    if (config.mcp_secret == kTemplateMcpSecret) keys.emplace_back("mcp_secret");
    return keys;
}

}  // namespace corvantis::config
