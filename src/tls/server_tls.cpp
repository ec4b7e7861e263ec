// TLS server configuration from PEM files: readers, the OpenSSL context and fingerprints.
#include "tls/server_tls.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <mutex>

#include "tls/file_io.hpp"
#include "tls/openssl_error.hpp"

namespace corvantis::tls {
namespace {

// Set explicitly because OpenSSL's defaults differ by version and build: AES-256 first, then
// AES-128 and ChaCha20, ECDHE only for TLS 1.2, and the three usual groups.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
// ALPN wire format: the length byte 8, followed by the 8 bytes of "http/1.1".
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// The one message for every install_chain failure, including a leaf or key that does not parse.
constexpr std::string_view kKeyMismatch = "certificate does not match private key";

// These deleters let the unique_ptr aliases free OpenSSL objects on every return path.
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// d2i_X509 advances p past what it consumed. Requiring p to land exactly at the end rejects DER
// with trailing bytes, and the unique_ptr frees the parsed object in that case.
X509Ptr parse_certificate(const DerBytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) return nullptr;  // trailing bytes
    return cert;
}

// The d2i functions take a long length. The kind picks the decoder: PKCS#8 is self-describing,
// PKCS#1 is read as RSA and SEC1 as EC.
PkeyPtr parse_private_key(const PrivateKeyDer& key) {
    const unsigned char* p = key.der.data();
    auto len = static_cast<long>(key.der.size());
    switch (key.kind) {
        case KeyKind::Pkcs8: {
            PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
            if (info == nullptr) return nullptr;
            PkeyPtr pkey(EVP_PKCS82PKEY(info));
            // The PKCS#8 wrapper is freed right after conversion, whether or not EVP_PKCS82PKEY
            // succeeded.
            PKCS8_PRIV_KEY_INFO_free(info);
            return pkey;
        }
        case KeyKind::Pkcs1:
            return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
        case KeyKind::Sec1:
            return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    }
    // Reached only for a kind value outside the enum.
    return nullptr;
}

// A client that offers protocols must offer "http/1.1" (fatal no_application_protocol alert
// otherwise); a client that offers none never reaches this callback and is served.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                unsigned int in_len, void*) {
    unsigned char* selected = nullptr;
    unsigned char selected_len = 0;
    // Our list has a single entry, so the result is either "http/1.1" or no overlap. `selected`
    // points into kAlpnHttp11 or the client's list, and both outlive this callback.
    int result = SSL_select_next_proto(&selected, &selected_len, kAlpnHttp11, sizeof kAlpnHttp11, in, in_len);
    if (result != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    *out_len = selected_len;
    return SSL_TLSEXT_ERR_OK;
}

std::expected<SslCtxPtr, std::string> new_server_ctx() {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    // && stops at the first failing setter, so take_openssl_error reports that call's error. A
    // null context also ends up in the error path.
    bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(ctx.get(), kTls13Suites) == 1 &&
              SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) == 1 &&
              SSL_CTX_set1_groups_list(ctx.get(), kGroups) == 1;
    if (!ok) return std::unexpected(fmt::format("tls configuration error: {}", take_openssl_error()));
    // The return value of set_options is the new option mask, not a status, so it is not checked.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Clients are never asked for a certificate.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
    return ctx;
}

// Order: the leaf, then the remaining chain certificates, then the key. SSL_CTX_check_private_key
// then confirms the key matches the leaf. The "use" and "add1" calls take their own references, so
// the local unique_ptrs can free their copies on return.
bool install_chain(SSL_CTX* ctx, const std::vector<DerBytes>& certificates, const PrivateKeyDer& key) {
    if (certificates.empty()) return false;
    X509Ptr leaf = parse_certificate(certificates.front());
    PkeyPtr pkey = parse_private_key(key);
    if (!leaf || !pkey || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return false;
    for (std::size_t i = 1; i < certificates.size(); ++i) {
        X509Ptr extra = parse_certificate(certificates[i]);
        if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) return false;
    }
    return SSL_CTX_use_PrivateKey(ctx, pkey.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
}

}  // namespace

void install_crypto_provider() {
    static std::once_flag once;
    // call_once makes concurrent first calls safe. Loading the error strings makes
    // take_openssl_error's texts readable.
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

std::expected<std::vector<DerBytes>, std::string> read_certificates(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text)
        return std::unexpected(fmt::format("cannot open certificate '{}': {}", path.string(), text.error()));
    std::vector<DerBytes> certificates;
    PemReader reader(*text);
    while (true) {
        auto section = reader.next();
        if (!section) {
            return std::unexpected(
                fmt::format("cannot parse certificate '{}': {}", path.string(), section.error()));
        }
        if (!*section) break;
        // Sections with other labels, such as a key stored in the same file, are skipped.
        if ((*section)->label != "CERTIFICATE") continue;
        // The number reported is the position among CERTIFICATE sections. Any failure returns at
        // once, so size()+1 is the failing one: a bad second certificate reports "section 2".
        if (!parse_certificate((*section)->der)) {
            return std::unexpected(
                fmt::format("cannot parse certificate '{}': CERTIFICATE section {} is not an "
                            "X.509 certificate",
                            path.string(), certificates.size() + 1));
        }
        // Only the validated DER is kept; the parsed object is dropped, and install_chain parses
        // it again.
        certificates.push_back(std::move((*section)->der));
    }
    if (certificates.empty()) {
        return std::unexpected(fmt::format("certificate '{}' contains no certificate", path.string()));
    }
    return certificates;
}

std::expected<PrivateKeyDer, std::string> read_private_key(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text)
        return std::unexpected(fmt::format("cannot open private key '{}': {}", path.string(), text.error()));
    // Declared after `text`, so it runs on every return, including after a key's DER has been
    // moved out, and wipes the whole PEM text.
    struct Wipe {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe{*text};
    PemReader reader(*text);
    while (true) {
        auto section = reader.next();
        if (!section) {
            return std::unexpected(
                fmt::format("cannot parse private key '{}': {}", path.string(), section.error()));
        }
        if (!*section) break;
        const std::string& label = (*section)->label;
        // The first recognised key label wins; earlier sections with other labels are passed over.
        if (label == "PRIVATE KEY") return PrivateKeyDer{KeyKind::Pkcs8, std::move((*section)->der)};
        if (label == "RSA PRIVATE KEY") return PrivateKeyDer{KeyKind::Pkcs1, std::move((*section)->der)};
        if (label == "EC PRIVATE KEY") return PrivateKeyDer{KeyKind::Sec1, std::move((*section)->der)};
    }
    return std::unexpected(fmt::format("private key '{}' contains no key", path.string()));
}

std::expected<TlsAcceptor, std::string> build_tls_acceptor(std::vector<DerBytes> certificates,
                                                           PrivateKeyDer key) {
    // Called here as well, so building an acceptor works even if the caller never initialised the
    // library.
    install_crypto_provider();
    // The key bytes are not needed once OpenSSL holds the key; wipe them on every path out.
    struct Wipe {
        DerBytes& der;
        ~Wipe() { OPENSSL_cleanse(der.data(), der.size()); }
    } wipe{key.der};
    auto ctx = new_server_ctx();
    if (!ctx) return std::unexpected(ctx.error());
    if (!install_chain(ctx->get(), certificates, key)) {
        // Clears queued OpenSSL errors, so they cannot show up in a later take_openssl_error.
        ERR_clear_error();
        return std::unexpected(std::string(kKeyMismatch));
    }
    // The Asio context takes ownership of the configured SSL_CTX.
    return std::make_shared<boost::asio::ssl::context>(ctx->release());
}

// Appends to `out` rather than replacing it, two digits per byte with the high nibble first: 0xAB
// becomes "ab".
void hex_lower(std::span<const std::uint8_t> bytes, std::string& out) {
    constexpr std::string_view digits = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
}

std::string sha256_fingerprint(std::span<const std::uint8_t> der) {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // For SHA-256, digest_len becomes 32, which gives 64 hex digits.
    EVP_Digest(der.data(), der.size(), digest, &digest_len, EVP_sha256(), nullptr);
    std::string out;
    hex_lower(std::span<const std::uint8_t>(digest, digest_len), out);
    return out;
}

std::expected<TlsSetup, std::string> load_tls_files(const std::filesystem::path& cert_path,
                                                    const std::filesystem::path& key_path) {
    auto certificates = read_certificates(cert_path);
    if (!certificates) return std::unexpected(certificates.error());
    // Unlike load_directory, the fingerprint is computed before the key file is read, and
    // `generated` is always false.
    std::string fingerprint = sha256_fingerprint(certificates->front());
    auto key = read_private_key(key_path);
    if (!key) return std::unexpected(key.error());
    auto acceptor = build_tls_acceptor(std::move(*certificates), std::move(*key));
    if (!acceptor) return std::unexpected(acceptor.error());
    return TlsSetup{std::move(*acceptor), cert_path, std::move(fingerprint), false};
}

std::expected<std::string, std::string> certificate_file_fingerprint(const std::filesystem::path& path) {
    auto certificates = read_certificates(path);
    if (!certificates) return std::unexpected(certificates.error());
    // Only the first certificate counts, the leaf by the file's order.
    return sha256_fingerprint(certificates->front());
}

}  // namespace corvantis::tls
