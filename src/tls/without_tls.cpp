// The tls module of a build without a TLS library (the Windows build): configuration validation
// refuses every TLS setting there, so these are reached only by --tls-info, which reports that this
// build cannot read certificates. The directory rules and name checks of the module stay the same.
#ifdef CORVANTIS_WITHOUT_TLS
#include <string>

#include "tls/certificate.hpp"
#include "tls/server_tls.hpp"

namespace corvantis::tls {

namespace {

std::string no_tls() {
    return "this build of corvantis has no TLS; it serves plain HTTP only";
}

}  // namespace

void install_crypto_provider() {}

std::expected<std::vector<DerBytes>, std::string> read_certificates(const std::filesystem::path&) {
    return std::unexpected(no_tls());
}

std::expected<PrivateKeyDer, std::string> read_private_key(const std::filesystem::path&) {
    return std::unexpected(no_tls());
}

std::expected<TlsAcceptor, std::string> build_tls_acceptor(std::vector<DerBytes>, PrivateKeyDer) {
    return std::unexpected(no_tls());
}

// Reached only with certificates, which read_certificates never yields here.
std::string sha256_fingerprint(std::span<const std::uint8_t>) {
    return {};
}

std::expected<TlsSetup, std::string> load_tls_files(const std::filesystem::path&,
                                                    const std::filesystem::path&) {
    return std::unexpected(no_tls());
}

std::expected<std::string, std::string> certificate_file_fingerprint(const std::filesystem::path&) {
    return std::unexpected(no_tls());
}

std::expected<GeneratedCertificate, std::string> generate_certificate(std::string_view,
                                                                      const std::vector<SubjectAltName>&) {
    return std::unexpected(no_tls());
}

std::optional<std::string> public_key_id(const PrivateKeyDer&) {
    return std::nullopt;
}

}  // namespace corvantis::tls

#endif
