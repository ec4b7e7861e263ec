// Black-box tests of the program against hostile clients: request targets that try to reach the
// reader routes around the access rule, and the TLS listener against old protocols, unconfigured
// suites, renegotiation and plain HTTP (driven with `openssl s_client`).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <boost/asio/ssl.hpp>

#include "http_test_support.hpp"
#include "serve_process.hpp"

namespace corvantis {
namespace {

using test::Client;
using test::get;

class ServeHardening : public testing::ServeTest {};

constexpr std::string_view kTag = "probe-secret-tag";
// vornask:reader-pw
constexpr std::string_view kReaderAuth = "Authorization: Basic dm9ybmFzazpyZWFkZXItcHc=\r\n";

std::string collect_request() {
    const std::string body = fmt::format(
        R"({{"tag":"{}","timestamp":"2024-05-01T12:00:00Z","event":"stats","uptime_ms":1,"sent":1,)"
        R"("received":1,"rtt_avg_ns":1,"rtt_min_ns":1,"rtt_max_ns":1,"lost":0,"reordered":0,"duplicated":0,)"
        R"("too_low":0,"too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,)"
        R"("icmp_host_unreachable":0,"icmp_network_unreachable":0}})",
        kTag);
    return fmt::format(
        "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
}

// The router and the access rule see the same raw path: a path that is not byte for byte a reader
// route is refused or not found, never answered from storage.
TEST_F(ServeHardening, PathTricksNeverReachReaderDataWithoutCredentials) {
    auto program = start("", R"("auth":{"vornask_secret":"reader-pw"})");
    ASSERT_TRUE(program->wait_for("Starting server on")) << program->out();
    Client client(port_);
    ASSERT_EQ(client.request(collect_request()).result_int(), 202);
    const std::string query = fmt::format("?tag={}&type=client", kTag);
    // The record is there: with the reader's credentials the plain path shows it.
    const auto admitted = client.request(get("/api/v1/latest" + query, std::string(kReaderAuth)));
    ASSERT_EQ(admitted.result_int(), 200);
    ASSERT_NE(admitted.body().find(kTag), std::string::npos) << admitted.body();
    EXPECT_EQ(client.request(get("/api/v1/latest" + query)).result_int(), 401);

    const std::string absolute = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/latest";
    for (const std::string& path :
         {std::string("//api/v1/latest"), std::string("/%61pi/v1/latest"), std::string("/api/v1/./latest"),
          std::string("/api/v1/x/../latest"), std::string("/api/v1//latest"), std::string("/api/v1/latest/"),
          std::string("/API/v1/latest"), std::string("/api/V1/Latest"), std::string("/api/v1/%6catest"),
          std::string("/health/../api/v1/latest"), absolute}) {
        // A fresh connection each, so that one refusal closing its connection cannot hide the next.
        Client trick(port_);
        const auto answer = trick.request(get(path + query));
        const int status = answer.result_int();
        EXPECT_TRUE(status == 400 || status == 401 || status == 404) << path << " answered " << status;
        EXPECT_EQ(answer.body().find(kTag), std::string::npos) << path << ": " << answer.body();
    }
    EXPECT_EQ(program->stop(SIGINT).exit_code, 0);
}

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Runs a shell command line with a time limit; its input comes from `input_script` (a shell
// command whose output is piped in, so it can pause between lines).
CommandResult run_shell(const std::string& input_script, const std::string& command) {
    const std::string line = "(" + input_script + ") | timeout 20 " + command + " 2>&1";
    CommandResult result;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> chunk;
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
        result.output.append(chunk.data(), got);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

bool have_openssl() {
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

// The suite s_client reports once its handshake is done ("(NONE)" when it failed).
std::string negotiated_cipher(const std::string& output) {
    const std::string mark = ", Cipher is ";
    const auto at = output.find(mark);
    if (at == std::string::npos) return "(NONE)";
    const auto from = at + mark.size();
    return output.substr(from, output.find('\n', from) - from);
}

class ServeTlsMatrix : public testing::ServeTest {
  protected:
    std::string s_client(const std::string& options) const {
        return "openssl s_client -connect 127.0.0.1:" + std::to_string(port_) + " -servername localhost " +
               options;
    }
};

TEST_F(ServeTlsMatrix, OnlyTls12And13WithTheConfiguredSuitesAndNoRenegotiation) {
    if (!have_openssl()) GTEST_SKIP() << "openssl is not installed: the TLS matrix needs `openssl s_client`";
    auto program = start(R"("tls":"self-signed")");
    ASSERT_TRUE(program->wait_for("Starting server on")) << program->out();

    struct Case {
        std::string options;
        std::string cipher;  // the suite agreed, or "(NONE)" when the handshake must fail
    };
    // The generated certificate has a P-256 key, so only the ECDSA half of the TLS 1.2 list applies.
    // SECLEVEL=0 lets the client offer what its own defaults would refuse to send.
    const std::vector<Case> cases = {
        {"-tls1 -cipher DEFAULT@SECLEVEL=0", "(NONE)"},
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "(NONE)"},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        // CBC suites and suites without forward secrecy are not configured.
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:AES128-GCM-SHA256@SECLEVEL=0",
         "(NONE)"},
        {"-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
        {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
        {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
        {"-tls1_3 -ciphersuites TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256", "(NONE)"},
    };
    for (const Case& c : cases) {
        const auto result = run_shell("sleep 0.5", s_client(c.options));
        EXPECT_EQ(negotiated_cipher(result.output), c.cipher) << c.options << "\n" << result.output;
    }

    // "R" asks s_client to renegotiate; the server answers with a no_renegotiation alert, which
    // ends the connection before the request after it.
    const auto renegotiation = run_shell(
        "sleep 0.5; echo R; sleep 1; printf 'GET /health HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n'; sleep 1",
        s_client("-tls1_2"));
    EXPECT_NE(renegotiation.output.find("RENEGOTIATING"), std::string::npos) << renegotiation.output;
    EXPECT_NE(renegotiation.output.find("no renegotiation"), std::string::npos) << renegotiation.output;
    EXPECT_EQ(renegotiation.output.find("HTTP/1.1 200"), std::string::npos) << renegotiation.output;

    // Plain HTTP on the TLS port: the connection closes without an HTTP answer.
    {
        Client plain(port_);
        plain.send(get("/health"));
        std::string received;
        std::array<char, 512> chunk;
        boost::system::error_code ec;
        while (!ec) {
            const std::size_t n = plain.socket().read_some(boost::asio::buffer(chunk), ec);
            received.append(chunk.data(), n);
        }
        EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
        EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;
    }

    // The server is still serving.
    const auto health =
        run_shell("sleep 0.5; printf 'GET /health HTTP/1.1\\r\\nHost: t\\r\\nConnection: close\\r\\n\\r\\n'; sleep 1",
                  s_client("-tls1_3 -quiet"));
    EXPECT_NE(health.output.find("HTTP/1.1 200"), std::string::npos) << health.output;
    const auto result = program->stop(SIGINT);
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace corvantis
