// Self-signed ECDSA P-256 certificate generation and the TLS directory's load-or-generate logic.
#include "tls/self_signed.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <span>

#include "platform/private_file.hpp"
#include "platform/random.hpp"
#include "platform/system_info.hpp"
#include "tls/file_io.hpp"
#include "tls/openssl_error.hpp"

namespace corvantis::tls {
namespace {

constexpr int kValidityDays = 7300;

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

struct Generated {
    std::string key_pem;
    std::string cert_pem;
    DerBytes cert_der;
};

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!is_label_char(c)) return false;
    }
    return true;
}

// A random positive serial of exactly 16 bytes: top bit clear (positive), next bit set (no
// leading zero byte to strip).
bool set_random_serial(X509* cert) {
    unsigned char bytes[16];
    platform::fill_random(std::as_writable_bytes(std::span(bytes)));
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);
    Owned<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_names(X509* cert, std::string_view product) {
    X509_NAME* name = X509_get_subject_name(cert);
    std::string cn(product);
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
           X509_set_issuer_name(cert, name) == 1;
}

bool add_alt_names(X509* cert, const std::vector<SubjectAltName>& names) {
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
            int len = entry.ip.family == listen::IpFamily::V4 ? 4 : 16;
            ok = ASN1_OCTET_STRING_set(value, entry.ip.bytes.data(), len) == 1;
        }
        if (!ok) {
            ASN1_STRING_free(value);
            GENERAL_NAME_free(gn);
            return false;
        }
        GENERAL_NAME_set0_value(gn, entry.kind == SubjectAltName::Kind::Dns ? GEN_DNS : GEN_IPADD, value);
        if (sk_GENERAL_NAME_push(list.get(), gn) == 0) {
            GENERAL_NAME_free(gn);
            return false;
        }
    }
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool add_conf_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool set_validity(X509* cert) {
    std::time_t now = std::time(nullptr);
    return ASN1_TIME_set(X509_getm_notBefore(cert), now) != nullptr &&
           ASN1_TIME_adj(X509_getm_notAfter(cert), now, kValidityDays, 0) != nullptr;
}

std::expected<Generated, std::string> generate_certificate(std::string_view product,
                                                           const std::vector<SubjectAltName>& names) {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(fmt::format("cannot generate the key: {}", take_openssl_error()));
    Owned<X509> cert(X509_new());
    bool built = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 && set_random_serial(cert.get()) &&
                 set_names(cert.get(), product) && set_validity(cert.get()) &&
                 X509_set_pubkey(cert.get(), key.get()) == 1 && add_alt_names(cert.get(), names) &&
                 add_conf_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
                 add_conf_extension(cert.get(), NID_ext_key_usage, "serverAuth");
    if (!built) return std::unexpected(fmt::format("cannot build the certificate: {}", take_openssl_error()));
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return std::unexpected(fmt::format("cannot self-sign the certificate: {}", take_openssl_error()));
    }
    Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
    Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
    if (!key_bio || !cert_bio ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
        return std::unexpected(fmt::format("cannot build the certificate: {}", take_openssl_error()));
    }
    unsigned char* der = nullptr;
    int der_len = i2d_X509(cert.get(), &der);
    if (der_len <= 0)
        return std::unexpected(fmt::format("cannot build the certificate: {}", take_openssl_error()));
    DerBytes cert_der(der, der + der_len);
    OPENSSL_free(der);
    return Generated{bio_text(key_bio.get()), bio_text(cert_bio.get()), std::move(cert_der)};
}

std::string tls_dir_error(const std::filesystem::path& dir, std::string_view reason) {
    return fmt::format(
        "cannot create tls directory '{}': {}; deploy the service setup (systemd StateDirectory, the rc.d "
        "install -d line, or --install-service) before enabling self-signed, or set tls_dir",
        dir.string(), reason);
}

bool is_existing_directory(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_present(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Creates the directory and its missing ancestors, outermost first.
std::expected<void, std::string> create_tls_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = dir; !p.empty() && !is_existing_directory(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected(tls_dir_error(dir, os_error_text(errno)));
        }
    }
    if (!is_existing_directory(dir)) return std::unexpected(tls_dir_error(dir, "not a directory"));
    return {};
}

std::expected<TlsSetup, std::string> load_directory(const std::filesystem::path& cert_path,
                                                    const std::filesystem::path& key_path, bool generated) {
    auto certificates = read_certificates(cert_path);
    if (!certificates) return std::unexpected(certificates.error());
    auto key = read_private_key(key_path);
    if (!key) return std::unexpected(key.error());
    std::string fingerprint = sha256_fingerprint(certificates->front());
    auto acceptor = build_tls_acceptor(std::move(*certificates), std::move(*key));
    if (!acceptor) return std::unexpected(acceptor.error());
    return TlsSetup{std::move(*acceptor), cert_path, std::move(fingerprint), generated};
}

// Both files are written under temporary names and published by renaming, key first, so a stop
// while writing leaves no half-written cert.pem or key.pem. A stop between the two renames leaves
// key.pem and cert.pem.new, which the next start completes (see complete_publication).
std::filesystem::path pending_path(const std::filesystem::path& path) {
    return std::filesystem::path(path.string() + ".new");
}

std::expected<void, std::string> write_generated(const Generated& generated,
                                                 const std::filesystem::path& cert_path,
                                                 const std::filesystem::path& key_path) {
    const std::filesystem::path key_new = pending_path(key_path);
    const std::filesystem::path cert_new = pending_path(cert_path);
    ::unlink(key_new.c_str());  // left by a run that stopped while writing
    ::unlink(cert_new.c_str());
    auto key_fd = create_private_key_file(key_new);
    if (!key_fd) return std::unexpected(key_fd.error());
    if (auto written = write_and_close(*key_fd, generated.key_pem); !written) {
        return std::unexpected(fmt::format("cannot write key.pem: {}", written.error()));
    }
    int cert_fd = ::open(cert_new.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (cert_fd < 0) return std::unexpected(fmt::format("cannot create cert.pem: {}", os_error_text(errno)));
    if (auto written = write_and_close(cert_fd, generated.cert_pem); !written) {
        return std::unexpected(fmt::format("cannot write cert.pem: {}", written.error()));
    }
    // Never over a file or link that appeared meanwhile: it is neither followed nor replaced.
    if (::renameat2(AT_FDCWD, key_new.c_str(), AT_FDCWD, key_path.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlink(key_new.c_str());
        ::unlink(cert_new.c_str());
        return std::unexpected(fmt::format("cannot create key.pem: {}", os_error_text(error)));
    }
    if (::renameat2(AT_FDCWD, cert_new.c_str(), AT_FDCWD, cert_path.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlink(cert_new.c_str());
        return std::unexpected(fmt::format("cannot create cert.pem: {}", os_error_text(error)));
    }
    return {};
}

// Finishes a publication that stopped between its two renames.
void complete_publication(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
    struct stat st {};
    const std::filesystem::path cert_new = pending_path(cert_path);
    if (::lstat(cert_path.c_str(), &st) == 0 || ::lstat(key_path.c_str(), &st) != 0) return;
    if (::lstat(cert_new.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::renameat2(AT_FDCWD, cert_new.c_str(), AT_FDCWD, cert_path.c_str(), RENAME_NOREPLACE);
}

std::expected<TlsSetup, std::string> generate_into(std::string_view product,
                                                   const std::filesystem::path& cert_path,
                                                   const std::filesystem::path& key_path,
                                                   std::span<const listen::IpAddress> listen_addresses,
                                                   std::span<const std::string> extra_names) {
    auto names = self_signed_subject_names(listen_addresses, extra_names, platform::host_name());
    auto generated = generate_certificate(product, names);
    if (!generated) return std::unexpected(generated.error());
    if (auto written = write_generated(*generated, cert_path, key_path); !written) {
        OPENSSL_cleanse(generated->key_pem.data(), generated->key_pem.size());
        return std::unexpected(written.error());
    }
    OPENSSL_cleanse(generated->key_pem.data(), generated->key_pem.size());
    // Serve exactly what is on disk, so this start and the next one use the same bytes.
    return load_directory(cert_path, key_path, true);
}

}  // namespace

std::filesystem::path default_tls_dir(std::string_view product) {
    return platform::program_data_dir() / "tesmerwand" / fmt::format("{}-tls", product);
}

std::filesystem::path resolve_tls_dir(const std::optional<std::string>& tls_dir, std::string_view product) {
    if (tls_dir) return std::filesystem::path(*tls_dir);
    return default_tls_dir(product);
}

bool is_valid_dns_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    while (true) {
        std::size_t dot = text.find('.');
        if (!is_valid_label(text.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

SubjectAltName subject_alt_name(std::string_view text) {
    if (auto ip = listen::parse_ip_address(text)) return SubjectAltName{SubjectAltName::Kind::Ip, {}, *ip};
    return SubjectAltName{SubjectAltName::Kind::Dns, std::string(text), {}};
}

std::vector<SubjectAltName> self_signed_subject_names(std::span<const listen::IpAddress> listen_addresses,
                                                      std::span<const std::string> extra_names,
                                                      const std::optional<std::string>& host_name) {
    std::vector<std::string> texts = {"localhost", "127.0.0.1", "::1"};
    if (host_name && is_valid_dns_name(*host_name)) texts.push_back(*host_name);
    for (const listen::IpAddress& address : listen_addresses) {
        if (!address.is_unspecified()) texts.push_back(format_ip_address(address));
    }
    texts.insert(texts.end(), extra_names.begin(), extra_names.end());
    std::vector<SubjectAltName> names;
    std::vector<std::string_view> seen;
    for (const std::string& text : texts) {
        if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
        seen.push_back(text);
        names.push_back(subject_alt_name(text));
    }
    return names;
}

std::expected<int, std::string> create_private_key_file(const std::filesystem::path& path) {
    auto fd = platform::create_private_file(path);
    if (!fd) return std::unexpected(fmt::format("cannot create key.pem: {}", fd.error()));
    return *fd;
}

std::expected<TlsSetup, std::string> self_signed_tls(std::string_view product,
                                                     const std::filesystem::path& dir,
                                                     std::span<const listen::IpAddress> listen_addresses,
                                                     std::span<const std::string> extra_names) {
    if (auto created = create_tls_dir(dir); !created) return std::unexpected(created.error());
    std::filesystem::path cert_path = dir / "cert.pem";
    std::filesystem::path key_path = dir / "key.pem";
    complete_publication(cert_path, key_path);
    bool cert_present = is_present(cert_path);
    bool key_present = is_present(key_path);
    if (!cert_present && !key_present) {
        return generate_into(product, cert_path, key_path, listen_addresses, extra_names);
    }
    std::string incomplete =
        fmt::format("tls directory is incomplete: {}; remove it to regenerate", dir.string());
    if (!key_present) return std::unexpected(incomplete);
    int probe = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) {
        return std::unexpected(fmt::format(
            "key.pem is not readable by this account: {}; delete both files and start as the service account",
            key_path.string()));
    }
    ::close(probe);
    if (!cert_present) return std::unexpected(incomplete);
    return load_directory(cert_path, key_path, false);
}

TlsInfoReport tls_info(const std::optional<std::string>& tls_dir) {
    std::filesystem::path cert_path = resolve_tls_dir(tls_dir, kProductName) / "cert.pem";
    struct stat st {};
    // stat follows symbolic links: a link to a certificate counts, a folder or dangling link does not.
    if (::stat(cert_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {fmt::format("no certificate yet at {}\n", cert_path.string()), {}, 0};
    }
    auto fingerprint = certificate_file_fingerprint(cert_path);
    if (!fingerprint) return {{}, fmt::format("Error: {}: {}\n", cert_path.string(), fingerprint.error()), 1};
    return {fmt::format("tls self-signed cert={} sha256={}\n"
                        "pin this only for self-signed; leave the pin unset for a public-CA certificate\n",
                        cert_path.string(), *fingerprint),
            {},
            0};
}

}  // namespace corvantis::tls
