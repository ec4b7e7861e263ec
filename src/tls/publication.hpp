// Publishing a generated key and certificate as the TLS directory's key.pem and cert.pem, safe
// against other starts publishing into the same directory at the same moment and against a start
// that dies part-way. The argument for why it is safe is in publication.cpp.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tls/certificate.hpp"

namespace corvantis::tls {

// One generation's key and certificate, written in full under names of their own.
struct PendingFiles {
    std::filesystem::path key;
    std::filesystem::path cert;
};

// Writes the key (created through create_private_key_file) and then the certificate under the
// pending names of this key, "key.pem.<id>.new" and "cert.pem.<id>.new" with <id> its
// `key_id`. Errors: those of create_private_key_file, "cannot write key.pem: {}",
// "cannot create cert.pem: {}", "cannot write cert.pem: {}"; a failure leaves none of its files.
std::expected<PendingFiles, std::string> write_pending(const GeneratedCertificate& generated,
                                                       const std::filesystem::path& dir);

// Renames the pending key to key.pem, never over an existing name. When key.pem cannot be taken
// (another start published first) both pending files are removed: "cannot create key.pem: {}".
std::expected<void, std::string> publish_key(const PendingFiles& pending, const std::filesystem::path& dir);

// After publish_key: renames the pending certificate to cert.pem, never over an existing name.
// Succeeds too when another start has published it meanwhile (complete_publication). On failure
// ("cannot create cert.pem: {}") the certificate stays pending, for the next start to publish.
std::expected<void, std::string> publish_cert(const PendingFiles& pending, const std::filesystem::path& dir);

// For a directory holding key.pem without cert.pem: publishes the certificate still pending for
// that key, if there is one.
void complete_publication(const std::filesystem::path& dir);

// For a directory holding both files: removes whatever other generations left pending, none of
// which can be published any more.
void remove_stale_pending(const std::filesystem::path& dir);

}  // namespace corvantis::tls
