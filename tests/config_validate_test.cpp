// Configuration loading and validation: every fixed message, the order of checks, listen
// addresses, and the file-level failures of loading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/validated.hpp"

namespace corvantis::config {
namespace {

std::expected<ValidatedConfig, std::string> validate_text(const std::string& text) {
    auto read = read_config(text);
    if (!read) return std::unexpected("read: " + read.error());
    Config completed = with_defaults(std::move(*read));
    if (auto checked = check_after_defaults(completed); !checked) return std::unexpected(checked.error());
    return validate_config(std::move(completed));
}

struct Case {
    std::string text;
    std::string message;
};

TEST(ConfigValidate, EveryCheckHasItsMessage) {
    const std::string columnar_tail =
        " must be >= 1; the columnar store is the storage and cannot be disabled — set index_block_records "
        "or "
        "bucket_records to 0 to disable the optional indexes";
    const Case cases[] = {
        {R"({"storage":{"client":{"count":0}}})", "storage.client.count must be greater than 0"},
        {R"({"storage":{"server":{"count":0}}})", "storage.server.count must be greater than 0"},
        {R"({"storage":{"client":{"buffer_length":0}}})",
         "storage.client.buffer_length must be greater than 0"},
        {R"({"storage":{"server":{"buffer_length":0}}})",
         "storage.server.buffer_length must be greater than 0"},
        {R"({"storage":{"client":{"columnar_block_records":0}}})",
         "storage.client.columnar_block_records" + columnar_tail},
        {R"({"storage":{"server":{"columnar_block_records":0}}})",
         "storage.server.columnar_block_records" + columnar_tail},
        {R"({"backpressure":{"handler_channel_size":0}})",
         "backpressure.handler_channel_size must be greater than 0"},
        {R"({"backpressure":{"actor_channel_size":0}})",
         "backpressure.actor_channel_size must be greater than 0"},
        {R"({"endpoints":{"max_query_limit":0}})", "endpoints.max_query_limit must be >= 1"},
        {R"({"endpoints":{"series_max_points":0}})", "endpoints.series_max_points must be >= 1"},
        {R"({"endpoints":{"series_max_tags":0}})", "endpoints.series_max_tags must be >= 1"},
        {R"({"endpoints":{"series_inflight":0}})", "endpoints.series_inflight must be >= 1"},
        {R"({"endpoints":{"series_max_cells":0}})", "endpoints.series_max_cells must be >= 1"},
        {R"({"endpoints":{"series_max_calls":0}})", "endpoints.series_max_calls must be >= 1"},
        {R"({"endpoints":{"series_max_calls":2305843009213693952}})",
         "endpoints.series_max_calls must be <= 2305843009213693951"},
        {R"({"mcp":{"series_max_cells":0}})", "mcp.series_max_cells must be >= 1"},
        {R"({"network":{"listen_address":"::"}})",
         "invalid listen address ':::3000': invalid socket address syntax"},
        {R"({"network":{"listen_address":"localhost"}})",
         "invalid listen address 'localhost:3000': invalid socket address syntax"},
        {R"({"network":{"listen_address":" 127.0.0.1"}})",
         "invalid listen address ' 127.0.0.1:3000': invalid socket address syntax"},
        {R"({"network":{"listen_address":"127.0.0.1:80","port":1}})",
         "invalid listen address '127.0.0.1:80:1': invalid socket address syntax"},
        {R"({"network":{"listen_address":"[127.0.0.1]"}})",
         "invalid listen address '[127.0.0.1]:3000': invalid socket address syntax"},
        {R"({"network":{"tls":"On"}})",
         "invalid tls value 'On'; expected \"off\", \"self-signed\", or a {\"cert\", \"key\"} object"},
        {R"({"mcp":{"enabled":true,"listen_address":"nowhere"}})",
         "invalid MCP listen address 'nowhere:3101': invalid socket address syntax"},
        {R"({"mcp":{"listen_address":"nowhere","tls":"on"}})",
         "invalid tls value 'on'; expected \"off\", \"self-signed\", or a {\"cert\", \"key\"} object"},
        {R"({"mcp":{"tls_names":["a.example"]}})", "tls_names requires tls \"self-signed\""},
        // Two faults: the earlier check wins.
        {R"({"storage":{"server":{"buffer_length":0}},"endpoints":{"max_query_limit":0}})",
         "storage.server.buffer_length must be greater than 0"},
        {R"({"endpoints":{"series_max_cells":0},"network":{"listen_address":"x"}})",
         "endpoints.series_max_cells must be >= 1"},
        {R"({"network":{"listen_address":"x","tls":"bad"}})",
         "invalid listen address 'x:3000': invalid socket address syntax"},
        {R"({"network":{"tls":"bad"},"mcp":{"enabled":true,"listen_address":"x"}})",
         "invalid tls value 'bad'; expected \"off\", \"self-signed\", or a {\"cert\", \"key\"} object"},
    };
    for (const Case& c : cases) {
        auto validated = validate_text(c.text);
        ASSERT_FALSE(validated) << c.text;
        EXPECT_EQ(validated.error(), c.message) << c.text;
    }
}

TEST(ConfigValidate, DefaultsValidate) {
    auto v = validate_config(with_defaults(Config{}));
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->listen_addr.to_string(), "127.0.0.1:3000");
    EXPECT_TRUE(std::holds_alternative<TlsOff>(v->tls));
    EXPECT_TRUE(v->allow.empty());
    EXPECT_TRUE(v->mcp_allow.empty());
    EXPECT_FALSE(v->ostravane_secret || v->vornask_secret || v->mcp_secret);
    EXPECT_FALSE(v->mcp_enabled);
    EXPECT_FALSE(v->mcp_addr);
    EXPECT_EQ(v->series_inflight, default_series_inflight());
    EXPECT_EQ(v->client_count, 25u);
    EXPECT_EQ(v->server_count, 5u);
    EXPECT_EQ(v->request_timeout_secs, 10u);
    EXPECT_FALSE(v->tls_dir);
}

TEST(ConfigValidate, AcceptedEdgeValues) {
    auto v = validate_text(R"({"endpoints":{"series_max_calls":2305843009213693951},
        "storage":{"client":{"index_block_records":0,"bucket_records":0,"idle_timeout":0}},
        "backpressure":{"retry_after_secs":0},
        "network":{"request_timeout_secs":0,"port":0,"listen_address":"[::]","tls":{"cert":"/no/c","key":"/no/k"}},
        "mcp":{"enabled":true,"listen_address":"[::1]","tls":"self-signed","tls_names":["10.0.0.5","fe80::1","api.example"],
               "allow":["10.0.0.0/8"]},
        "auth":{"ostravane_secret":""},
        "tls_dir":" /srv/tls "})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->series_max_calls, 2305843009213693951u);
    EXPECT_EQ(v->listen_addr.to_string(), "[::]:0");
    EXPECT_EQ(v->tls, (TlsMode{TlsCertFiles{"/no/c", "/no/k"}}));
    ASSERT_TRUE(v->mcp_addr);
    EXPECT_EQ(v->mcp_addr->to_string(), "[::1]:3101");
    EXPECT_EQ(v->mcp_tls_names.size(), 3u);
    EXPECT_EQ(v->mcp_allow.size(), 1u);
    EXPECT_EQ(v->ostravane_secret, "");
    EXPECT_EQ(v->tls_dir, " /srv/tls ");
    EXPECT_EQ(v->client_index_block_records, 0u);

    auto blank = validate_text(R"({"tls_dir":" \t ","mcp":{"listen_address":"not an address"}})");
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_FALSE(blank->tls_dir);
    EXPECT_FALSE(blank->mcp_addr);
}

TEST(ConfigValidate, MissingSectionsAreRefusedBeforeDefaults) {
    Config c = with_defaults(Config{});
    c.network.reset();
    EXPECT_EQ(validate_config(c).error(), "network section missing after defaults");
    c = with_defaults(Config{});
    c.storage->server.reset();
    EXPECT_EQ(validate_config(c).error(), "storage.server section missing after defaults");
    EXPECT_EQ(check_after_defaults(c).error(),
              "internal error: storage.server section missing after with_defaults()");
    c = with_defaults(Config{});
    c.backpressure.reset();
    EXPECT_EQ(check_after_defaults(c).error(),
              "internal error: backpressure section missing after with_defaults()");
    EXPECT_TRUE(validate_config(c)) << "a missing backpressure section takes its defaults";
}

TEST(ConfigValidate, DurationsSaturate) {
    EXPECT_EQ(duration_from_secs(0), std::chrono::nanoseconds(0));
    EXPECT_EQ(duration_from_secs(10), std::chrono::seconds(10));
    EXPECT_EQ(duration_from_secs(9'223'372'036), std::chrono::seconds(9'223'372'036));
    EXPECT_EQ(duration_from_secs(9'223'372'037), std::chrono::nanoseconds::max());
    EXPECT_EQ(duration_from_secs(UINT64_MAX), std::chrono::nanoseconds::max());
    // Adding the saturated value to "now" is the caller's to guard; it must at least compare as later.
    EXPECT_GT(duration_from_secs(UINT64_MAX), std::chrono::hours(24 * 365 * 200));
}

class ConfigLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("corvantis-load-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& content) {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(ConfigLoad, FileLevelFailures) {
    const std::string missing = (dir_ / "missing.json").string();
    EXPECT_EQ(load_config(missing).error(),
              "config file not found '" + missing + "': No such file or directory");
    const std::string latin1 = write("latin1.json", "{\"tls_dir\":\"\xe9\"}");
    EXPECT_EQ(load_config(latin1).error(),
              "config file not found '" + latin1 + "': stream did not contain valid UTF-8");
    EXPECT_EQ(load_config(dir_.string()).error(),
              "config file not found '" + dir_.string() + "': Is a directory");
    const std::string large = write("large.json", "{}" + std::string(std::size_t{16} << 20, ' '));
    EXPECT_EQ(load_config(large).error(),
              "config file not found '" + large + "': the file is larger than 16777216 bytes");
    const std::string unknown = write("unknown.json", "{\n  \"netwrk\": {}\n}\n");
    EXPECT_EQ(load_config(unknown).error(),
              "failed to parse config '" + unknown +
                  "': unknown field `netwrk`, expected one of `network`, `auth`, `storage`, `mcp`, "
                  "`backpressure`, `endpoints`, `tls_dir` at line 2 column 10");
    const std::string zero = write("zero.json", R"({"storage":{"client":{"count":0}}})");
    EXPECT_EQ(load_config(zero).error(), "storage.client.count must be greater than 0");
}

TEST_F(ConfigLoad, ExactlySixteenMebibytesIsRead) {
    const std::string path = write("edge.json", "{}" + std::string((std::size_t{16} << 20) - 2, '\n'));
    EXPECT_TRUE(load_config(path));
}

}  // namespace
}  // namespace corvantis::config
