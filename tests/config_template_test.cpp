// The configuration template: byte-exact text, round trip through reading and validation, and
// the warnings for secrets left at their template values.
#include <gtest/gtest.h>

#include "config/template.hpp"
#include "config/validated.hpp"

namespace corvantis::config {
namespace {

constexpr std::string_view kExpected8 = R"({
  "tls_dir": "",
  "network": {
    "listen_address": "127.0.0.1",
    "port": 3000,
    "request_timeout_secs": 10,
    "tls": "off",
    "tls_names": [],
    "allow": []
  },
  "auth": {
    "ostravane_secret": "plumvoxgandy",
    "vornask_secret": "brickmoaty",
    "mcp_secret": "junoplaxw"
  },
  "storage": {
    "client": {
      "count": 25,
      "buffer_length": 691200,
      "columnar_block_records": 256,
      "index_block_records": 1024,
      "bucket_records": 1024,
      "idle_timeout": 86400
    },
    "server": {
      "count": 5,
      "buffer_length": 691200,
      "columnar_block_records": 256,
      "index_block_records": 1024,
      "bucket_records": 1024,
      "idle_timeout": 86400
    }
  },
  "mcp": {
    "enabled": false,
    "listen_address": "127.0.0.1",
    "port": 3101,
    "allow_collect": false,
    "series_max_cells": 10000,
    "tls": "off",
    "tls_names": [],
    "allow": []
  },
  "backpressure": {
    "handler_channel_size": 8192,
    "actor_channel_size": 256,
    "retry_after_secs": 5
  },
  "endpoints": {
    "dump": true,
    "max_query_limit": 1000000,
    "series_max_points": 360,
    "series_max_tags": 4096,
    "series_inflight": 8,
    "series_max_cells": 500000,
    "series_max_calls": 4
  }
})";

TEST(ConfigTemplate, ExactText) {
    EXPECT_EQ(config_template(8), kExpected8);
    std::string expected16(kExpected8);
    expected16.replace(expected16.find("\"series_inflight\": 8"), 20, "\"series_inflight\": 16");
    EXPECT_EQ(config_template(16), expected16);
}

TEST(ConfigTemplate, ReadsBackAsTheDefaultsWithTemplateSecrets) {
    const std::string text = config_template(default_series_inflight());
    auto read = read_config(text);
    ASSERT_TRUE(read) << read.error();
    auto validated = validate_config(with_defaults(*read));
    ASSERT_TRUE(validated) << validated.error();
    EXPECT_EQ(template_default_secrets(*validated),
              (std::vector<std::string>{"ostravane_secret", "vornask_secret", "mcp_secret"}));
    EXPECT_FALSE(validated->tls_dir);
    Config expected = with_defaults(Config{});
    expected.auth = read->auth;
    expected.tls_dir = "";
    EXPECT_EQ(with_defaults(*read), expected);
}

TEST(ConfigTemplate, OnlyExactTemplateSecretsAreReported) {
    ValidatedConfig config = *validate_config(with_defaults(Config{}));
    EXPECT_TRUE(template_default_secrets(config).empty());
    config.ostravane_secret = "Plumvoxgandy";
    config.vornask_secret = "brickmoaty ";
    config.mcp_secret = "junoplaxw";
    EXPECT_EQ(template_default_secrets(config), (std::vector<std::string>{"mcp_secret"}));
    config.ostravane_secret = "brickmoaty";
    config.vornask_secret = "brickmoaty";
    config.mcp_secret.reset();
    EXPECT_EQ(template_default_secrets(config), (std::vector<std::string>{"vornask_secret"}));
}

}  // namespace
}  // namespace corvantis::config
