// The self-signed certificate's generation: an ECDSA P-256 key and an X.509 certificate signed
// with it, both as PEM text. Nothing is written to disk here.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tls/pem.hpp"
#include "tls/self_signed.hpp"

namespace corvantis::tls {

struct GeneratedCertificate {
    std::string key_pem;  // PKCS#8; the caller wipes it once written
    std::string cert_pem;
    DerBytes cert_der;
};

// commonName `product`, the given subject alternative names, digitalSignature and keyCertSign,
// serverAuth, valid for 7300 days from now. Failures are one line of text.
std::expected<GeneratedCertificate, std::string> generate_certificate(
    std::string_view product, const std::vector<SubjectAltName>& names);

}  // namespace corvantis::tls
