// Listeners: binding single sockets and the dual-stack pair, bind error texts, allow-list refusal,
// and TLS connections (handshake, failures, drain during a handshake).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>

#include "http/liveness.hpp"
#include "http_test_support.hpp"
#include "listen/connection.hpp"
#include "tls/self_signed.hpp"
#include "tls_test_support.hpp"

namespace corvantis::listen {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::Client;
using test::get;
using test::TestServer;
using namespace std::chrono_literals;

// The app routes only GET /health, to the liveness handler, which is enough to tell a served
// connection from a refused one.
std::shared_ptr<const http::App> health_app() {
    auto app = std::make_shared<http::App>();
    app->router.add("GET", "/health", http::liveness_handler);
    return app;
}

// Probes IPv6 by opening an acceptor and binding it to the loopback with port 0. The bind is tried
// only if the open worked, so ec holds whichever step failed. The probe socket closes when the
// function returns.
bool ipv6_available() {
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    return !ec;
}

// make_address is called without an error code, so unreadable address text throws.
tcp::endpoint endpoint_of(const std::string& address, unsigned short port) {
    return {asio::ip::make_address(address), port};
}

TEST(ListenBind, SingleAddressesBindOneSocket) {
    asio::io_context io;
    auto v4 = bind_listener(io.get_executor(), endpoint_of("0.0.0.0", 0));
    ASSERT_TRUE(v4) << v4.error().text;
    EXPECT_EQ(v4->socket_count(), 1u);
    EXPECT_FALSE(v4->dual_stack());
    EXPECT_EQ(listener_display_address(*v4), fmt::format("0.0.0.0:{}", v4->local_addr().port()));
    EXPECT_NE(v4->local_addr().port(), 0);

    // A single address already in use: the system's text alone.
    auto taken = bind_listener(io.get_executor(), endpoint_of("0.0.0.0", v4->local_addr().port()));
    // The second bind reuses the port while v4 still holds it. For a single address, the error
    // text is the bare system message, with a matching errc code.
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text, "Address already in use");
    EXPECT_EQ(taken.error().code, std::errc::address_in_use);
}

// Binding "::" yields the pair, marked by the "(IPv4 and IPv6)" suffix in the display text. Each
// loopback family must then get a 200 from /health.
TEST(ListenBind, DualStackPairServesBothFamilies) {
    if (!ipv6_available()) GTEST_SKIP() << "IPv6 unavailable";
    TestServer server;
    const auto port = server.start(health_app(), "::");
    EXPECT_EQ(server.display(), fmt::format("[::]:{} (IPv4 and IPv6)", port));
    for (const char* address : {"127.0.0.1", "::1"}) {
        Client client(port, address);
        EXPECT_EQ(client.request(get("/health")).result_int(), 200) << address;
    }
}

TEST(ListenBind, Ipv6LoopbackIsIpv6Only) {
    if (!ipv6_available()) GTEST_SKIP() << "IPv6 unavailable";
    TestServer server;
    const auto port = server.start(health_app(), "::1");
    EXPECT_EQ(server.display(), fmt::format("[::1]:{}", port));
    EXPECT_EQ(Client(port, "::1").request(get("/health")).result_int(), 200);
    EXPECT_THROW(Client(port, "127.0.0.1"), boost::system::system_error);
}

// Each block holds one family's wildcard port, so that half of the pair fails. The error names the
// concrete endpoint of the failed half and the requested address. The sockets held in a block are
// released at its closing brace, before the next block starts.
TEST(ListenBind, DualStackErrorsNameTheHalfThatFailed) {
    if (!ipv6_available()) GTEST_SKIP() << "IPv6 unavailable";
    asio::io_context io;
    {
        auto v6 = bind_socket(io.get_executor(), endpoint_of("::", 0));
        ASSERT_TRUE(v6);
        const auto port = v6->local_endpoint().port();
        auto pair = bind_listener(io.get_executor(), endpoint_of("::", port));
        ASSERT_FALSE(pair);
        EXPECT_EQ(
            pair.error().text,
            fmt::format("cannot bind [::]:{} (IPv6 half of [::]:{}): Address already in use", port, port));
    }
    {
        auto v4 = bind_socket(io.get_executor(), endpoint_of("0.0.0.0", 0));
        ASSERT_TRUE(v4);
        const auto port = v4->local_endpoint().port();
        // This pair fails on its IPv4 half. Binding IPv6 on the same port afterwards must succeed,
        // so the failed pair keeps no IPv6 socket.
        auto pair = bind_listener(io.get_executor(), endpoint_of("::", port));
        ASSERT_FALSE(pair);
        EXPECT_EQ(
            pair.error().text,
            fmt::format("cannot bind 0.0.0.0:{} (IPv4 half of [::]:{}): Address already in use", port, port));
        // The IPv6 half was released again.
        EXPECT_TRUE(bind_socket(io.get_executor(), endpoint_of("::", port)));
    }
}

// The flag is shared through shared_ptr, so the copies inside both lambdas see the same atomic.
// The predicate is asked for each accepted peer. While it answers false, the connection is closed
// without reading the request. Once the flag is stored true, the next IPv4 connection is served.
TEST(ListenAccept, PeersOutsideTheAllowListAreClosedUnread) {
    auto admit = std::make_shared<std::atomic<bool>>(false);
    TestServer server;
    const auto port = server.start(health_app(), "127.0.0.1", [admit](ServerListener& listener) {
        listener.set_allow([admit](const asio::ip::address& peer) { return admit->load() && peer.is_v4(); });
    });
    Client refused(port);
    refused.send(get("/health"));
    EXPECT_TRUE(refused.closed_without_bytes());
    admit->store(true);
    EXPECT_EQ(Client(port).request(get("/health")).result_int(), 200);
}

// Each case gets its own server on 127.0.0.1. 10/8 alone refuses the loopback peer, and adding
// 127/8 admits it. The mapped loopback entry admits the IPv4 peer because it becomes an IPv4
// network. ::/0 refuses it because a native IPv6 network does not cover IPv4.
TEST(ListenAccept, ConfiguredAllowListsDecide) {
    struct Case {
        std::vector<std::string> entries;
        bool admitted;
    };
    const Case cases[] = {{{}, true},
                          {{"10.0.0.0/8"}, false},
                          {{"10.0.0.0/8", "127.0.0.0/8"}, true},
                          {{"::ffff:127.0.0.1"}, true},
                          {{"::/0"}, false}};
    for (const auto& c : cases) {
        auto list = parse_allow_list(c.entries);
        ASSERT_TRUE(list) << list.error();
        TestServer server;
        const auto port = server.start(health_app(), "127.0.0.1",
                                       [&](ServerListener& listener) { listener.set_allow(*list); });
        Client client(port);
        client.send(get("/health"));
        if (c.admitted) {
            // The entry count is streamed to tell the cases apart.
            EXPECT_EQ(client.read_response().result_int(), 200) << c.entries.size();
        } else {
            EXPECT_TRUE(client.closed_without_bytes()) << c.entries.size();
        }
    }
}

// A self-signed P-256 certificate for "localhost" in a server context.
std::shared_ptr<asio::ssl::context> make_server_context() {
    // Builds a certificate by hand with an EC P-256 key and serial number 1. It is valid from now
    // for 3600 seconds, and its subject and issuer are both CN=localhost. It is signed with its
    // own key using SHA-256, which makes it self-signed.
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 version numbers are zero-based, so 2 marks a version 3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    // The OpenSSL context takes its own references to the certificate and key, which is why the
    // local ones are freed below.
    SSL_CTX_use_certificate(context->native_handle(), cert);
    SSL_CTX_use_PrivateKey(context->native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return context;
}

// GET /health over TLS on a new loopback connection (the server's certificate is not checked).
test::bhttp::response<test::bhttp::string_body> https_health(unsigned short port) {
    // Each call uses its own io_context and blocking calls, so it can run while the server works
    // on its own threads. verify_none accepts the self-signed certificate. The 11 in the request
    // is HTTP/1.1.
    asio::io_context io;
    asio::ssl::context client_context(asio::ssl::context::tls_client);
    client_context.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> stream(io, client_context);
    stream.next_layer().connect(endpoint_of("127.0.0.1", port));
    stream.handshake(asio::ssl::stream_base::client);
    test::bhttp::write(stream,
                       test::bhttp::request<test::bhttp::empty_body>(test::bhttp::verb::get, "/health", 11));
    // The buffer keeps any bytes read past the end of the response.
    boost::beast::flat_buffer buffer;
    test::bhttp::response<test::bhttp::string_body> response;
    test::bhttp::read(stream, buffer, response);
    return response;
}

// The same listener must serve HTTPS with the liveness body and must not answer plain HTTP at all.
TEST(ListenTls, ServesHttpsAndDropsPlainClients) {
    TestServer server;
    auto context = make_server_context();
    const auto port = server.start(health_app(), "127.0.0.1",
                                   [context](ServerListener& listener) { listener.set_tls(context); });
    const auto response = https_health(port);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), R"({"status":"ok","version":"1.12.6-bcd8897"})");
    {
        // Plain HTTP to the TLS listener: the handshake fails, no HTTP answer comes back.
        Client plain(port);
        plain.send(get("/health"));
        std::string received;
        boost::system::error_code ec;
        std::array<char, 512> chunk;
        // Reads until the first error, such as end of file or a reset, so everything the server
        // sent before closing is collected. Bytes from the failing read are still appended; n is 0
        // when nothing arrived.
        while (!ec) {
            const auto n = plain.socket().read_some(asio::buffer(chunk), ec);
            received.append(chunk.data(), n);
        }
        EXPECT_EQ(received.find("HTTP/"), std::string::npos);
    }
}

// Uses the acceptor context produced by self_signed_tls, not the hand-built one.
TEST(ListenTls, SelfSignedSetupServesHttp11OverAlpn) {
    corvantis::testing::ScratchDir scratch;
    auto setup = tls::self_signed_tls("corvantis", scratch.path(), {}, {});
    ASSERT_TRUE(setup) << setup.error();
    TestServer server;
    const auto port = server.start(health_app(), "127.0.0.1",
                                   [&](ServerListener& listener) { listener.set_tls(setup->acceptor); });
    asio::io_context io;
    asio::ssl::context client_context(asio::ssl::context::tls_client);
    client_context.set_verify_mode(asio::ssl::verify_none);
    // The ALPN wire format is a list of length-prefixed names. Here it holds a single entry: a
    // length byte of 8 followed by the 8 bytes of the name.
    const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(client_context.native_handle(), alpn, sizeof alpn);
    asio::ssl::stream<tcp::socket> stream(io, client_context);
    stream.next_layer().connect(endpoint_of("127.0.0.1", port));
    stream.handshake(asio::ssl::stream_base::client);
    const unsigned char* selected = nullptr;
    unsigned int selected_length = 0;
    // Reports the protocol the server picked from the client's offer. With no pick, the pointer
    // stays null and the length stays 0, giving an empty string.
    SSL_get0_alpn_selected(stream.native_handle(), &selected, &selected_length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(selected), selected_length), "http/1.1");
    test::bhttp::write(stream,
                       test::bhttp::request<test::bhttp::empty_body>(test::bhttp::verb::get, "/health", 11));
    boost::beast::flat_buffer buffer;
    test::bhttp::response<test::bhttp::string_body> response;
    test::bhttp::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), 200);
}

// The silent client connects first and never sends a ClientHello, so its server-side handshake
// stays pending.
TEST(ListenTls, DrainAbandonsPendingHandshakes) {
    TestServer server;
    auto context = make_server_context();
    const auto port = server.start(health_app(), "127.0.0.1",
                                   [context](ServerListener& listener) { listener.set_tls(context); });
    Client silent(port);  // connects, never speaks TLS
    // Connections are accepted in the order they came: once a later one is answered, the silent
    // one's handshake is under way.
    EXPECT_EQ(https_health(port).result_int(), 200);
    // stop is given a 3000 ms budget and must report true, which shows drain does not wait for the
    // pending handshake to finish or time out.
    EXPECT_TRUE(server.stop(3000ms));  // well before the 10-second handshake limit
}

// Runs tls_handshake directly on a plain acceptor, without a listener. The client connects but
// never speaks TLS, so only the 200 ms limit can end the handshake. The 5 s run leaves wide
// margin.
TEST(ListenTls, HandshakeTimesOut) {
    asio::io_context io;
    tcp::acceptor acceptor(io, endpoint_of("127.0.0.1", 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto context = make_server_context();
    // The blocking accept returns at once because the client's connect has already completed into
    // the backlog.
    TlsStream stream(TcpStream(acceptor.accept()), *context);
    std::error_code result;
    // The client's local endpoint is the address the server side sees as its peer.
    asio::co_spawn(io, tls_handshake(stream, client.local_endpoint(), 200ms),
                   [&](std::exception_ptr, std::error_code ec) { result = ec; });
    io.run_for(5s);
    EXPECT_EQ(result, std::errc::timed_out);
    EXPECT_EQ(handshake_error_text(result), "tls handshake timed out");
}

}  // namespace
}  // namespace corvantis::listen
