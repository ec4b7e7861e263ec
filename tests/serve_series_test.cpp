// The series routes in the real program: wired with the body limit and the header limit that
// endpoints.series_max_tags sets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http_test_support.hpp"
#include "serve_process.hpp"

namespace corvantis {
namespace {

using test::Client;
using test::get;
using testing::RunningProgram;

std::string post(const std::string& path, const std::string& body) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", path,
        body.size(), body);
}

class ServeSeries : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("corvantis-series-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::unique_ptr<RunningProgram> start(std::uint64_t series_max_tags) {
        const std::filesystem::path path = dir_ / "config.json";
        std::ofstream(path) << fmt::format(
            R"({{"network":{{"port":0}},"endpoints":{{"series_max_tags":{}}}}})", series_max_tags);
        auto program = std::make_unique<RunningProgram>(
            std::vector<std::string>{"--config", path.string()},
            std::vector<std::pair<std::string, std::string>>{
                {"ProgramData", dir_.string()}, {"CORVANTIS_LOG", "info"}, {"NO_COLOR", "1"}});
        EXPECT_TRUE(program->wait_for("Starting server on")) << program->out();
        port_ = testing::logged_port(program->out(), "Starting server on ");
        return program;
    }

    std::filesystem::path dir_;
    unsigned short port_ = 0;
};

TEST_F(ServeSeries, BodyLimitFollowsTheTagMaximum) {
    auto program = start(2);
    Client client(port_);
    const auto stored = client.request(post(
        "/api/v1/collect",
        R"({"tag":"a","timestamp":"2024-05-01T12:00:00Z","event":"stats","uptime_ms":1,"sent":1,"received":1,)"
        R"("rtt_avg_ns":1,"rtt_min_ns":1,"rtt_max_ns":1,"lost":0,"reordered":0,"duplicated":0,"too_low":0,)"
        R"("too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,)"
        R"("icmp_network_unreachable":0})"));
    EXPECT_EQ(stored.result_int(), 202) << stored.body();

    // 2 tags x 112 + 1,024 bytes.
    std::string body = R"({"type":"client","fields":"sent","tag":"a"})";
    body.append(1248 - body.size(), ' ');
    const auto read = client.request(post("/api/v1/series", body));
    EXPECT_EQ(read.result_int(), 200);
    EXPECT_NE(read.body().find(R"("tag":"a")"), std::string::npos) << read.body();
    Client over(port_);
    EXPECT_EQ(over.request(post("/api/v1/series", body + " ")).result_int(), 413);
    EXPECT_EQ(program->stop(SIGINT).exit_code, 0);
}

TEST_F(ServeSeries, HeaderLimitFollowsTheTagMaximum) {
    // 8,192 follow cursors with percent-encoded colons: about 900 KB of query string.
    auto program = start(8192);
    std::string query = "/api/v1/series?type=client&fields=sent&limit=1";
    for (int i = 0; i < 8192; ++i) {
        query += fmt::format("&after={:064d}%3A0123456789abcdef%3A{}", i, 18446744073709551615ULL - i);
    }
    ASSERT_GT(query.size(), 576u * 1024);
    Client client(port_);
    const auto answer = client.request(get(query));
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_NE(answer.body().find(fmt::format(R"("{:064d}"],"series":[])", 8191)), std::string::npos);
    EXPECT_EQ(program->stop(SIGINT).exit_code, 0);
}

}  // namespace
}  // namespace corvantis
