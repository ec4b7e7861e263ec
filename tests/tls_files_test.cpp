// TLS from certificate files: PEM reading, error frames, chains, key kinds and fingerprints.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/asio/ssl/context.hpp>

#include "platform/version.hpp"
#include "tls/self_signed.hpp"
#include "tls/server_tls.hpp"
#include "tls_test_support.hpp"

namespace corvantis::tls {
namespace {

using corvantis::testing::read_text;
using corvantis::testing::ScratchDir;
using corvantis::testing::write_text;

// A certificate and key pair written by the self-signed generator into its own directory.
struct Pair {
    ScratchDir dir;
    std::string cert_pem;
    std::string key_pem;
    std::string fingerprint;
    Pair() {
        auto setup = self_signed_tls(kProductName, dir.path(), {}, {});
        EXPECT_TRUE(setup.has_value()) << (setup ? "" : setup.error());
        cert_pem = read_text(dir / "cert.pem");
        key_pem = read_text(dir / "key.pem");
        if (setup) fingerprint = setup->fingerprint;
    }
};

std::string rsa_key_pem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

class TlsFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        first_ = new Pair();
        second_ = new Pair();
    }
    static void TearDownTestSuite() {
        delete first_;
        delete second_;
    }
    static Pair* first_;
    static Pair* second_;
    ScratchDir scratch_;
};
Pair* TlsFiles::first_ = nullptr;
Pair* TlsFiles::second_ = nullptr;

TEST_F(TlsFiles, LoadsAGoodPairWithItsFingerprint) {
    auto cert = scratch_ / "server.crt";
    auto key = scratch_ / "server.key";
    write_text(cert, first_->cert_pem);
    write_text(key, first_->key_pem);
    auto setup = load_tls_files(cert, key);
    ASSERT_TRUE(setup.has_value()) << setup.error();
    EXPECT_EQ(setup->cert_path, cert);
    EXPECT_EQ(setup->fingerprint, first_->fingerprint);
    EXPECT_FALSE(setup->generated);
    ASSERT_NE(setup->acceptor, nullptr);
    EXPECT_EQ(setup->fingerprint.size(), 64U);
    EXPECT_EQ(setup->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(certificate_file_fingerprint(cert).value_or(""), first_->fingerprint);
}

TEST_F(TlsFiles, SkipsOtherSectionsAndKeepsChainOrder) {
    auto cert = scratch_ / "chain.pem";
    write_text(cert, "leading text\n" + first_->key_pem + first_->cert_pem + "middle\r\n" +
                         second_->cert_pem + first_->cert_pem);
    auto chain = read_certificates(cert);
    ASSERT_TRUE(chain.has_value()) << chain.error();
    ASSERT_EQ(chain->size(), 3U);
    EXPECT_EQ(sha256_fingerprint(chain->at(0)), first_->fingerprint);
    EXPECT_EQ(sha256_fingerprint(chain->at(1)), second_->fingerprint);
    auto key = scratch_ / "key.pem";
    write_text(key, first_->key_pem);
    auto setup = load_tls_files(cert, key);
    ASSERT_TRUE(setup.has_value()) << setup.error();
    EXPECT_EQ(setup->fingerprint, first_->fingerprint);
}

TEST_F(TlsFiles, TakesTheFirstKeyOfAnyKind) {
    auto key = scratch_ / "keys.pem";
    write_text(key, first_->cert_pem + rsa_key_pem() + first_->key_pem);
    auto read = read_private_key(key);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->kind, KeyKind::Pkcs1);
    write_text(key, first_->key_pem + "-----BEGIN CERTIFICATE-----\nnot base64\n");
    read = read_private_key(key);
    ASSERT_TRUE(read.has_value()) << read.error();  // nothing after the first key is read
    EXPECT_EQ(read->kind, KeyKind::Pkcs8);
}

TEST_F(TlsFiles, ReportsEachFailureInItsFrame) {
    auto cert = (scratch_ / "c.pem").string();
    auto key = (scratch_ / "k.pem").string();
    auto missing = (scratch_ / "missing.pem").string();
    struct Case {
        std::string cert_text;
        std::string key_text;
        std::string cert_path;
        std::string error;
    };
    const std::string& good_cert = first_->cert_pem;
    const std::string& good_key = first_->key_pem;
    const Case cases[] = {
        {good_cert, good_key, missing,
         "cannot open certificate '" + missing + "': No such file or directory"},
        {"", good_key, cert, "certificate '" + cert + "' contains no certificate"},
        {good_key, good_key, cert, "certificate '" + cert + "' contains no certificate"},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n", good_key, cert,
         "cannot parse certificate '" + cert + "': section 'CERTIFICATE' has no END line"},
        {"-----BEGIN CERTIFICATE-----\nM*IB\n-----END CERTIFICATE-----\n", good_key, cert,
         "cannot parse certificate '" + cert + "': section 'CERTIFICATE' holds invalid base64"},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END X509 CRL-----\n", good_key, cert,
         "cannot parse certificate '" + cert + "': END line of 'X509 CRL' closes section 'CERTIFICATE'"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", good_key, cert,
         "cannot parse certificate '" + cert + "': CERTIFICATE section 1 is not an X.509 certificate"},
        {good_cert, "", cert, "private key '" + key + "' contains no key"},
        {good_cert, good_cert, cert, "private key '" + key + "' contains no key"},
        {good_cert, "-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----\n", cert,
         "cannot parse private key '" + key + "': section 'PRIVATE KEY' holds invalid base64"},
        {good_cert, "-----BEGIN FOO-----\n-----END BAR-----\n" + good_key, cert,
         "cannot parse private key '" + key + "': END line of 'BAR' closes section 'FOO'"},
        {good_cert, second_->key_pem, cert, "certificate does not match private key"},
        {good_cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", cert,
         "certificate does not match private key"},
    };
    for (const Case& c : cases) {
        write_text(cert, c.cert_text);
        write_text(key, c.key_text);
        auto setup = load_tls_files(c.cert_path, key);
        ASSERT_FALSE(setup.has_value()) << c.error;
        EXPECT_EQ(setup.error(), c.error);
    }
    // With both files missing only the certificate is reported.
    auto both = load_tls_files(missing, scratch_ / "nokey.pem");
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error(), "cannot open certificate '" + missing + "': No such file or directory");
    // A huge file (a mistaken path) is refused instead of read into memory.
    write_text(cert, std::string(17 * 1024 * 1024, 'x'));
    auto huge = read_certificates(cert);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error(), "cannot open certificate '" + cert + "': file is larger than 16 MiB");
    auto no_key = read_private_key(missing);
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error(), "cannot open private key '" + missing + "': No such file or directory");
}

TEST(Fingerprint, IsSha256InLowercaseHex) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(sha256_fingerprint(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string out = "x";
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    hex_lower(bytes, out);
    EXPECT_EQ(out, "x000fa0ff");
}

}  // namespace
}  // namespace corvantis::tls
