// The self-signed certificate's generation: an ECDSA P-256 key and an X.509 certificate it signs.
#include "tls/certificate.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <span>

#include "platform/random.hpp"
#include "tls/openssl_error.hpp"

namespace corvantis::tls {
namespace {

// The offset of notAfter from the notBefore time, passed to ASN1_TIME_adj as days.
constexpr int kValidityDays = 7300;

// One overload per OpenSSL type, so Owned<T> frees each object with its matching free function
// when it leaves scope.
struct OpensslFree {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpensslFree>;

// The pointer is into the BIO's own buffer, so the bytes are copied into a string before the BIO
// is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// A random positive serial of exactly 16 bytes: top bit clear (positive), next bit set (no
// leading zero byte to strip).
bool set_random_serial(X509* cert) {
    unsigned char bytes[16];
    platform::fill_random(std::as_writable_bytes(std::span(bytes)));
    // The first byte always lands in 0x40..0x7F: 0xFF becomes 0x7F, and 0x00 becomes 0x40.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);
    // BN_bin2bn reads the 16 bytes as one big-endian unsigned number, which is then stored in the
    // certificate's serial field.
    Owned<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_names(X509* cert, std::string_view product) {
    X509_NAME* name = X509_get_subject_name(cert);
    std::string cn(product);
    // Subject and issuer are set to the same name, as for a self-signed certificate; the length -1
    // has OpenSSL read up to the terminating NUL, which is why the view is copied into cn.
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
           X509_set_issuer_name(cert, name) == 1;
}

bool add_alt_names(X509* cert, const std::vector<SubjectAltName>& names) {
    // Freeing the list also frees every GENERAL_NAME pushed onto it, so the early returns below
    // leak nothing that was already pushed.
    Owned<GENERAL_NAMES> list(sk_GENERAL_NAME_new_null());
    if (!list) return false;
    for (const SubjectAltName& entry : names) {
        GENERAL_NAME* gn = GENERAL_NAME_new();
        if (gn == nullptr) return false;
        ASN1_STRING* value =
            entry.kind == SubjectAltName::Kind::Dns ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
        bool ok = value != nullptr;
        if (ok && entry.kind == SubjectAltName::Kind::Dns) {
            ok = ASN1_STRING_set(value, entry.dns.data(), static_cast<int>(entry.dns.size())) == 1;
        } else if (ok) {
            // A V4 address stores its first 4 bytes; any other family stores all 16.
            int len = entry.ip.family == listen::IpFamily::V4 ? 4 : 16;
            ok = ASN1_OCTET_STRING_set(value, entry.ip.bytes.data(), len) == 1;
        }
        // Until set0 attaches the value, gn and value are separate objects, so both are freed
        // here.
        if (!ok) {
            ASN1_STRING_free(value);
            GENERAL_NAME_free(gn);
            return false;
        }
        // From here gn owns value; once pushed, the list owns gn, so gn is freed on its own only
        // when the push fails.
        GENERAL_NAME_set0_value(gn, entry.kind == SubjectAltName::Kind::Dns ? GEN_DNS : GEN_IPADD, value);
        if (sk_GENERAL_NAME_push(list.get(), gn) == 0) {
            GENERAL_NAME_free(gn);
            return false;
        }
    }
    // Encodes the whole list into a single subjectAltName extension; the list stays owned here and
    // is freed on return.
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool add_conf_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    // The certificate is both issuer and subject of the context, and there is no config database,
    // so only plain value strings like those given by generate_certificate are used.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Both generate_certificate and public_key_id get their id here, from the DER
// SubjectPublicKeyInfo, so both give the same id for one key.
std::optional<std::string> key_id_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int der_len = i2d_PUBKEY(key, &der);
    if (der_len <= 0) return std::nullopt;
    std::string id =
        sha256_fingerprint(std::span<const std::uint8_t>(der, static_cast<std::size_t>(der_len)));
    OPENSSL_free(der);
    // Keeps the first 16 characters of the fingerprint text.
    id.resize(16);
    return id;
}

bool set_validity(X509* cert) {
    // A single time() reading is used for both ends, so the validity is exactly kValidityDays
    // long.
    std::time_t now = std::time(nullptr);
    return ASN1_TIME_set(X509_getm_notBefore(cert), now) != nullptr &&
           ASN1_TIME_adj(X509_getm_notAfter(cert), now, kValidityDays, 0) != nullptr;
}

}  // namespace

std::expected<GeneratedCertificate, std::string> generate_certificate(
    std::string_view product, const std::vector<SubjectAltName>& names) {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(fmt::format("cannot generate the key: {}", take_openssl_error()));
    Owned<X509> cert(X509_new());
    // The && chain runs the steps in order and stops at the first failure; take_openssl_error then
    // reports the oldest queued error, or "unknown error" when that step left none.
    bool built = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 && set_random_serial(cert.get()) &&
                 set_names(cert.get(), product) && set_validity(cert.get()) &&
                 X509_set_pubkey(cert.get(), key.get()) == 1 && add_alt_names(cert.get(), names) &&
                 add_conf_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
                 add_conf_extension(cert.get(), NID_ext_key_usage, "serverAuth");
    if (!built) return std::unexpected(fmt::format("cannot build the certificate: {}", take_openssl_error()));
    // Signing comes after every field and extension because the signature covers them; X509_sign
    // returns the signature's size, so only zero or less is a failure.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return std::unexpected(fmt::format("cannot self-sign the certificate: {}", take_openssl_error()));
    }
    Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
    Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
    // With no cipher and no password, the key is written unencrypted.
    if (!key_bio || !cert_bio ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
        return std::unexpected(fmt::format("cannot build the certificate: {}", take_openssl_error()));
    }
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer; its bytes are copied into DerBytes and the
    // buffer is released with OPENSSL_free.
    int der_len = i2d_X509(cert.get(), &der);
    if (der_len <= 0)
        return std::unexpected(fmt::format("cannot build the certificate: {}", take_openssl_error()));
    DerBytes cert_der(der, der + der_len);
    OPENSSL_free(der);
    auto key_id = key_id_of(key.get());
    if (!key_id)
        return std::unexpected(fmt::format("cannot build the certificate: {}", take_openssl_error()));
    // The PEM texts are copied out while both BIOs are still alive; the BIOs, key and certificate
    // are freed on return.
    return GeneratedCertificate{bio_text(key_bio.get()), bio_text(cert_bio.get()), std::move(cert_der),
                                std::move(*key_id)};
}

std::optional<std::string> public_key_id(const PrivateKeyDer& key) {
    const unsigned char* p = key.der.data();
    // d2i_AutoPrivateKey works out the key type from the DER itself.
    Owned<EVP_PKEY> pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.der.size())));
    if (!pkey) {
        // Drops the parse error from the queue, so a later take_openssl_error does not report it.
        ERR_clear_error();
        return std::nullopt;
    }
    return key_id_of(pkey.get());
}

}  // namespace corvantis::tls
