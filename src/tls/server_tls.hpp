// TLS server configuration from PEM certificate and key files, and certificate fingerprints.
// Failures are returned as one line of text; nothing here logs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tls/pem.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvantis::tls {

// Shared, read-only TLS server configuration: TLS 1.2 and 1.3 only, fixed cipher suites and groups,
// ALPN "http/1.1", no client certificates, no renegotiation. Wrap connections with
// boost::asio::ssl::stream<...>(socket, *acceptor).
using TlsAcceptor = std::shared_ptr<boost::asio::ssl::context>;

enum class KeyKind : unsigned char { Pkcs8, Pkcs1, Sec1 };

struct PrivateKeyDer {
    KeyKind kind = KeyKind::Pkcs8;
    DerBytes der;
};

// Outcome of TLS set-up for one listener.
struct TlsSetup {
    TlsAcceptor acceptor;
    std::filesystem::path cert_path;
    std::string fingerprint;  // SHA-256 of the first certificate's DER, 64 lowercase hex digits
    bool generated = false;   // true only when the self-signed certificate was written by this call
};

// Initialises the TLS library once per process; later calls do nothing.
void install_crypto_provider();

// Every CERTIFICATE section, in file order.
std::expected<std::vector<DerBytes>, std::string> read_certificates(const std::filesystem::path& path);
// The first PRIVATE KEY, RSA PRIVATE KEY or EC PRIVATE KEY section; nothing after it is read.
std::expected<PrivateKeyDer, std::string> read_private_key(const std::filesystem::path& path);
// The server configuration with the certificates as one chain (leaf first).
std::expected<TlsAcceptor, std::string> build_tls_acceptor(std::vector<DerBytes> certificates,
                                                           PrivateKeyDer key);

void hex_lower(std::span<const std::uint8_t> bytes, std::string& out);
std::string sha256_fingerprint(std::span<const std::uint8_t> der);

// Certificate and key from files; the certificate file is checked before the key file is opened.
std::expected<TlsSetup, std::string> load_tls_files(const std::filesystem::path& cert_path,
                                                    const std::filesystem::path& key_path);

// Fingerprint of the first certificate in the file, or `read_certificates`' error text.
std::expected<std::string, std::string> certificate_file_fingerprint(const std::filesystem::path& path);

}  // namespace corvantis::tls
