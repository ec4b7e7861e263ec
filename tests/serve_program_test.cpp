// Black-box tests of the serving program: start-up lines, the wired routes and layers over a real
// socket, Basic authentication and raw paths, allow lists, TLS with the generated certificate, the
// request timeout, the MCP start failure, bind failures, and the orderly shutdown.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "http_test_support.hpp"
#include "serve_process.hpp"
#include "service/semantics.hpp"

namespace corvantis {
namespace {

using test::Client;
using test::get;
using testing::RunningProgram;

class ServeProgram : public testing::ServeTest {};

// The position of `text` in `out`, failing the test when it is missing.
std::size_t position_of(const std::string& out, const std::string& text) {
    const std::size_t at = out.find(text);
    EXPECT_NE(at, std::string::npos) << "missing: " << text << "\n" << out;
    return at;
}

bool is_request_id(const std::string& id) {
    return id.size() == 10 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ServeProgram, ServesLogsAndShutsDownInOrderOnSigtermWithAnIdleConnectionOpen) {
    auto program = start("\"request_timeout_secs\":7", R"("endpoints":{"dump":false})", "debug");
    ASSERT_TRUE(program->wait_for("Starting server on " + address())) << program->out();

    Client client(port_);
    auto health = client.request(get("/health"));
    EXPECT_EQ(health.result_int(), 200);
    EXPECT_NE(health.body().find("\"status\":\"ok\""), std::string::npos);
    const std::string first_id(health["X-Request-ID"]);
    EXPECT_TRUE(is_request_id(first_id)) << first_id;
    auto missing = client.request(get("/nothing-here"));
    EXPECT_EQ(missing.result_int(), 404);
    EXPECT_TRUE(is_request_id(std::string(missing["X-Request-ID"])));
    EXPECT_NE(std::string(missing["X-Request-ID"]), first_id);
    auto wrong_method = client.request("DELETE /health HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(wrong_method.result_int(), 405);
    EXPECT_TRUE(is_request_id(std::string(wrong_method["X-Request-ID"])));
    // The API routes are wired to storage; the dump route is off.
    EXPECT_EQ(client.request(get("/api/v1/tags?type=client")).result_int(), 200);
    EXPECT_EQ(client.request(get("/api/v1/dump?tag=a")).result_int(), 404);
    // A stored record gives the client dispatcher an actor to end during the drain.
    const std::string record =
        R"({"tag":"probe-1","timestamp":"2024-05-01T12:00:00Z","event":"stats","uptime_ms":1,"sent":1,)"
        R"("received":1,"rtt_avg_ns":1,"rtt_min_ns":1,"rtt_max_ns":1,"lost":0,"reordered":0,"duplicated":0,)"
        R"("too_low":0,"too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,)"
        R"("icmp_host_unreachable":0,"icmp_network_unreachable":0})";
    EXPECT_EQ(client
                  .request("POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(record.size()) + "\r\n\r\n" + record)
                  .result_int(),
              202);

    // `client` stays connected and idle while the program drains.
    auto result = program->stop(SIGTERM);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string& out = result.out;
    std::size_t last = 0;
    for (const char* line :
         {"corvantis starting", "Storage configuration loaded", "Backpressure configuration loaded",
          "Auth: permit-all mode (no secrets configured)",
          "MCP server disabled (set mcp.enabled=true in config to enable)",
          "Dump endpoint disabled (set endpoints.dump=true to enable)", "Request timeout enabled",
          "Starting server on", "Received shutdown signal, shutting down gracefully...",
          "HTTP server drained, shutting down dispatchers...", "Waiting for client dispatcher to exit...",
          "Waiting for server dispatcher to exit...", "Shutdown complete"}) {
        const std::size_t at = position_of(out, line);
        if (at == std::string::npos) continue;
        EXPECT_GT(at, last) << "out of order: " << line;
        last = at;
    }
    // The client actor ends while the main body waits for the client dispatcher, never after the end.
    const std::size_t actor_exit = position_of(out, "Actor task exited");
    EXPECT_GT(actor_exit, position_of(out, "HTTP server drained, shutting down dispatchers..."));
    EXPECT_LT(actor_exit, position_of(out, "Waiting for server dispatcher to exit..."));
    EXPECT_NE(out.find("client_count=25"), std::string::npos) << out;
    EXPECT_NE(out.find("request_timeout_secs=7"), std::string::npos);
    EXPECT_EQ(out.find("accepts clients beyond this host"), std::string::npos);
    EXPECT_EQ(out.find("MCP server stopped"), std::string::npos);
}

// A second Ctrl+C while a request is still in flight neither kills the process nor starts the
// shutdown again: the request completes and the drain ends normally.
TEST_F(ServeProgram, SecondStopSignalDuringTheDrainIsIgnored) {
    auto program = start("", "", "debug");
    ASSERT_TRUE(program->wait_for("Starting server on")) << program->out();
    const std::string body =
        R"({"tag":"probe-1","timestamp":"2024-05-01T12:00:00Z","event":"stats","uptime_ms":1,"sent":1,)"
        R"("received":1,"rtt_avg_ns":1,"rtt_min_ns":1,"rtt_max_ns":1,"lost":0,"reordered":0,"duplicated":0,)"
        R"("too_low":0,"too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,)"
        R"("icmp_host_unreachable":0,"icmp_network_unreachable":0})";
    Client client(port_);
    client.send(
        "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
    ASSERT_TRUE(program->wait_for("Request started")) << program->out();

    program->send_signal(SIGINT);
    ASSERT_TRUE(program->wait_for("Received shutdown signal")) << program->out();
    program->send_signal(SIGINT);
    client.send(body.substr(10));
    EXPECT_EQ(client.read_response().result_int(), 202);

    auto result = program->finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("Shutdown complete"), std::string::npos) << result.out;
    const std::string line = "Received shutdown signal";
    EXPECT_EQ(result.out.find(line), result.out.rfind(line)) << result.out;
}

TEST_F(ServeProgram, BasicAuthGuardsRawPathsAndWarnsAboutAnOpenAccount) {
    auto program = start(R"("listen_address":"0.0.0.0")", R"("auth":{"vornask_secret":"reader-pw"})");
    ASSERT_TRUE(program->wait_for("Starting server on 0.0.0.0:" + std::to_string(port_))) << program->out();

    Client client(port_);
    auto refused = client.request(get("/api/v1/tags"));
    EXPECT_EQ(refused.result_int(), 401);
    EXPECT_EQ(refused[boost::beast::http::field::www_authenticate], "Basic realm=\"corvantis\"");
    EXPECT_EQ(refused.body(), "Unauthorized");
    EXPECT_TRUE(is_request_id(std::string(refused["X-Request-ID"])));
    // vornask:reader-pw
    auto admitted =
        client.request(get("/api/v1/tags?type=server", "Authorization: Basic dm9ybmFzazpyZWFkZXItcHc=\r\n"));
    EXPECT_EQ(admitted.result_int(), 200) << admitted.body();
    // Paths are matched raw: these are other paths, never the tags route without credentials.
    for (const char* path : {"//api/v1/tags", "/%61pi/v1/tags", "/x/../api/v1/tags"}) {
        EXPECT_EQ(client.request(get(path)).result_int(), 404) << path;
    }
    // The sender account has no secret: collect needs no credentials.
    EXPECT_EQ(client
                  .request("POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: "
                           "application/json\r\nContent-Length: 2\r\n\r\n{}")
                  .result_int(),
              400);

    auto result = program->stop(SIGINT);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("Auth configuration loaded"), std::string::npos);
    EXPECT_NE(result.out.find("ostravane_auth=false vornask_auth=true"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Basic auth on http is unencrypted"), std::string::npos);
    // The warning names the configured address (port 0: the port is bound later).
    EXPECT_NE(result.out.find("Listener http on 0.0.0.0:0 accepts clients beyond this host while account "
                              "'ostravane' has no secret"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("account 'vornask'"), std::string::npos);
    EXPECT_NE(result.out.find("Shutdown complete"), std::string::npos);
}

// The semantics route answers the constant document as plain text, whatever the query string.
TEST_F(ServeProgram, SemanticsRouteServesTheDocumentWithNoReaderSecret) {
    auto program = start("", "", "info,corvantis::handlers=debug");
    ASSERT_TRUE(program->wait_for("Starting server on")) << program->out();
    Client client(port_);
    for (const char* target : {"/api/v1/semantics", "/api/v1/semantics?type=client&tag=x"}) {
        auto answer = client.request(get(target));
        EXPECT_EQ(answer.result_int(), 200) << target;
        EXPECT_EQ(answer[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(answer.body(), service::semantics_document()) << target;
    }
    EXPECT_EQ(client.request("POST /api/v1/semantics HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n")
                  .result_int(),
              405);
    auto result = program->stop(SIGINT);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("GET /api/v1/semantics request"), std::string::npos) << result.out;
}

TEST_F(ServeProgram, SemanticsRouteNeedsTheReaderAccountWhenItsSecretIsSet) {
    auto program = start("", R"("auth":{"vornask_secret":"reader-pw"})");
    ASSERT_TRUE(program->wait_for("Starting server on")) << program->out();
    Client client(port_);
    auto refused = client.request(get("/api/v1/semantics"));
    EXPECT_EQ(refused.result_int(), 401);
    EXPECT_EQ(refused.body(), "Unauthorized");
    // vornask:guess
    EXPECT_EQ(client.request(get("/api/v1/semantics", "Authorization: Basic dm9ybmFzazpndWVzcw==\r\n"))
                  .result_int(),
              401);
    // vornask:reader-pw
    auto admitted =
        client.request(get("/api/v1/semantics", "Authorization: Basic dm9ybmFzazpyZWFkZXItcHc=\r\n"));
    EXPECT_EQ(admitted.result_int(), 200);
    EXPECT_EQ(admitted[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(admitted.body(), service::semantics_document());
    EXPECT_EQ(program->stop(SIGINT).exit_code, 0);
}

TEST_F(ServeProgram, PeersOutsideTheAllowListAreClosedUnread) {
    auto program = start(R"("allow":["10.0.0.0/8"])");
    ASSERT_TRUE(program->wait_for("Starting server on")) << program->out();
    Client client(port_);
    client.send(get("/health"));
    EXPECT_TRUE(client.closed_without_bytes());
    auto result = program->stop(SIGINT);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("allow list listener=http entries=1"), std::string::npos);
}

TEST_F(ServeProgram, SelfSignedTlsServesTrustingClientsAndRefusesTls11) {
    auto program = start(R"("tls":"self-signed")");
    ASSERT_TRUE(program->wait_for("Starting server on")) << program->out();
    const std::filesystem::path cert = dir_ / "tesmerwand" / "corvantis-tls" / "cert.pem";
    namespace asio = boost::asio;
    namespace ssl = boost::asio::ssl;
    {
        asio::io_context io;
        ssl::context context(ssl::context::tls_client);
        context.set_verify_mode(ssl::verify_peer);
        context.load_verify_file(cert.string());
        ssl::stream<asio::ip::tcp::socket> stream(io, context);
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
        stream.handshake(ssl::stream_base::client);
        const std::string request = get("/health", "Connection: close\r\n");
        asio::write(stream, asio::buffer(request));
        boost::beast::flat_buffer buffer;
        boost::beast::http::response<boost::beast::http::string_body> response;
        boost::beast::http::read(stream, buffer, response);
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_FALSE(response["X-Request-ID"].empty());
    }
    {
        asio::io_context io;
        ssl::context context(ssl::context::tls_client);
        SSL_CTX_set_security_level(context.native_handle(), 0);
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_1_VERSION);
        SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_1_VERSION);
        ssl::stream<asio::ip::tcp::socket> stream(io, context);
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
        boost::system::error_code ec;
        stream.handshake(ssl::stream_base::client, ec);
        EXPECT_TRUE(ec);
    }
    auto result = program->stop(SIGINT);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("tls self-signed listener=http cert=" + cert.string()), std::string::npos)
        << result.out;
}

TEST_F(ServeProgram, SlowBodyIsAnsweredWithAnEmpty503AfterTheTimeout) {
    auto program = start("\"request_timeout_secs\":1");
    ASSERT_TRUE(program->wait_for("Starting server on")) << program->out();
    Client client(port_);
    // The body never comes: the collect handler waits for it until the timeout answers.
    auto response =
        client.request("POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"ta");
    EXPECT_EQ(response.result_int(), 503);
    EXPECT_EQ(response.body(), "");
    // The timeout is the outermost layer: its answer never passed the request log.
    EXPECT_TRUE(response["X-Request-ID"].empty());
    auto result = program->stop(SIGINT);
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(ServeProgram, McpStartFailureLeavesTheHttpApiServing) {
    namespace asio = boost::asio;
    // The MCP port is taken by a listener of the test.
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string mcp_addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    auto program = start("", R"("mcp":{"enabled":true,"port":)" + std::to_string(taken.local_endpoint().port()) + "}");
    ASSERT_TRUE(program->wait_for("Starting server on")) << program->out();
    Client client(port_);
    EXPECT_EQ(client.request(get("/health")).result_int(), 200);
    auto result = program->stop(SIGINT);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("MCP server configuration loaded mcp_addr=\"Some(" + mcp_addr + ")\""),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Failed to start MCP server — continuing without MCP error=\"Failed to bind MCP "
                              "server to " + mcp_addr + ": Address already in use\""),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("MCP server stopped"), std::string::npos);
}

TEST_F(ServeProgram, PortInUseIsOneLineAndExitOne) {
    auto first = start("");
    ASSERT_TRUE(first->wait_for("Starting server on")) << first->out();
    auto second = start("");
    auto result = second->finish();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.rfind("Failed to bind to " + address() + ": ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    EXPECT_EQ(result.out.find("Starting server on"), std::string::npos);
    EXPECT_EQ(first->stop(SIGINT).exit_code, 0);
}

}  // namespace
}  // namespace corvantis
