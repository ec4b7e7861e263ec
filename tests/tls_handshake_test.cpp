// Real TLS handshakes against the server configuration, over an in-memory BIO pair.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "platform/version.hpp"
#include "tls/self_signed.hpp"
#include "tls_test_support.hpp"

namespace corvantis::tls {
namespace {

struct HandshakeResult {
    bool ok = false;
    int version = 0;
    std::string alpn;
    std::string cipher;
    unsigned long client_error = 0;
    unsigned long server_error = 0;
};

// Drives both ends until both finish or one fails.
HandshakeResult run_handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx) {
    SSL* server = SSL_new(server_ctx);
    SSL* client = SSL_new(client_ctx);
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    HandshakeResult result;
    bool client_done = false;
    bool server_done = false;
    for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
        if (!client_done) {
            ERR_clear_error();
            int rc = SSL_do_handshake(client);
            if (rc == 1)
                client_done = true;
            else if (SSL_get_error(client, rc) != SSL_ERROR_WANT_READ) {
                result.client_error = ERR_peek_last_error();
                break;
            }
        }
        if (!server_done) {
            ERR_clear_error();
            int rc = SSL_do_handshake(server);
            if (rc == 1)
                server_done = true;
            else if (SSL_get_error(server, rc) != SSL_ERROR_WANT_READ) {
                result.server_error = ERR_peek_last_error();
                // Let the client read the alert the server sent.
                ERR_clear_error();
                int crc = SSL_do_handshake(client);
                if (crc != 1) result.client_error = ERR_peek_last_error();
                break;
            }
        }
    }
    result.ok = client_done && server_done;
    if (result.ok) {
        result.version = SSL_version(server);
        const unsigned char* proto = nullptr;
        unsigned int proto_len = 0;
        SSL_get0_alpn_selected(server, &proto, &proto_len);
        result.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
        result.cipher = SSL_get_cipher_name(server);
    }
    SSL_free(client);
    SSL_free(server);
    ERR_clear_error();
    return result;
}

class Handshake : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new corvantis::testing::ScratchDir();
        auto setup = self_signed_tls(kProductName, dir_->path(), {}, {});
        ASSERT_TRUE(setup.has_value()) << setup.error();
        acceptor_ = new TlsAcceptor(setup->acceptor);
    }
    static void TearDownTestSuite() {
        delete acceptor_;
        delete dir_;
    }
    void SetUp() override { client_ = SSL_CTX_new(TLS_client_method()); }
    void TearDown() override { SSL_CTX_free(client_); }
    void offer_alpn(std::string_view wire) {
        SSL_CTX_set_alpn_protos(client_, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size()));
    }
    HandshakeResult handshake() { return run_handshake((*acceptor_)->native_handle(), client_); }

    static corvantis::testing::ScratchDir* dir_;
    static TlsAcceptor* acceptor_;
    SSL_CTX* client_ = nullptr;
};
corvantis::testing::ScratchDir* Handshake::dir_ = nullptr;
TlsAcceptor* Handshake::acceptor_ = nullptr;

constexpr std::string_view kH2AndHttp11("\x02h2\x08http/1.1", 12);
constexpr std::string_view kH2Only("\x02h2", 3);

TEST_F(Handshake, Tls13WithAlpnHttp11) {
    offer_alpn(kH2AndHttp11);
    HandshakeResult r = handshake();
    ASSERT_TRUE(r.ok) << ERR_reason_error_string(r.server_error);
    EXPECT_EQ(r.version, TLS1_3_VERSION);
    EXPECT_EQ(r.alpn, "http/1.1");
    EXPECT_EQ(r.cipher, "TLS_AES_256_GCM_SHA384");
}

TEST_F(Handshake, Tls12WithEcdheOnly) {
    SSL_CTX_set_max_proto_version(client_, TLS1_2_VERSION);
    HandshakeResult r = handshake();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.version, TLS1_2_VERSION);
    EXPECT_EQ(r.alpn, "");  // no ALPN offered: served without one
    EXPECT_EQ(r.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");
    // A TLS 1.2 client limited to non-ECDHE suites finds nothing in common.
    SSL_CTX_set_cipher_list(client_, "AES128-GCM-SHA256");
    EXPECT_FALSE(handshake().ok);
}

TEST_F(Handshake, RefusesTls11) {
    // Lower the client's own floor so the refusal really comes from the server.
    SSL_CTX_set_security_level(client_, 0);
    SSL_CTX_set_cipher_list(client_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(client_, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(client_, TLS1_1_VERSION);
    HandshakeResult r = handshake();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ERR_GET_REASON(r.server_error), SSL_R_UNSUPPORTED_PROTOCOL);
}

TEST_F(Handshake, RefusesAlpnWithoutHttp11) {
    offer_alpn(kH2Only);
    HandshakeResult r = handshake();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ERR_GET_REASON(r.client_error), SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL);
}

TEST_F(Handshake, DisablesRenegotiation) {
    EXPECT_NE(SSL_CTX_get_options((*acceptor_)->native_handle()) & SSL_OP_NO_RENEGOTIATION, 0U);
}

}  // namespace
}  // namespace corvantis::tls
