// The self-signed certificate's generation: an ECDSA P-256 key and an X.509 certificate signed
// with it, both as PEM text. Nothing is written to disk here.
#pragma once

#include <expected>
#include <optional>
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
    std::string key_id;  // public_key_id of the key
};

// commonName `product`, the given subject alternative names, digitalSignature and keyCertSign,
// serverAuth, valid for 7300 days from now. Failures are one line of text.
std::expected<GeneratedCertificate, std::string> generate_certificate(
    std::string_view product, const std::vector<SubjectAltName>& names);

// 16 lowercase hexadecimal digits of the SHA-256 of the key's public half (its DER
// SubjectPublicKeyInfo), so that files written for one key can be found from the key alone;
// nothing when the key cannot be parsed.
std::optional<std::string> public_key_id(const PrivateKeyDer& key);

}  // namespace corvantis::tls
