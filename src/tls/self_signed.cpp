// Self-signed ECDSA P-256 certificate generation and the TLS directory's load-or-generate logic.
#include "tls/self_signed.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>

#include "platform/files.hpp"
#include "platform/private_file.hpp"
#include "platform/system_info.hpp"
#include "platform/version.hpp"
#include "tls/certificate.hpp"
#include "tls/publication.hpp"

namespace corvantis::tls {
namespace {

// Accepts ASCII letters, digits and "-" only; "." never reaches this test, because
// is_valid_dns_name splits on it first.
bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_valid_label(std::string_view label) {
    // Example: "a-b" passes, while "-ab", "ab-" and a 64-character label fail. An empty label also
    // fails, so "a..b" is rejected at its empty middle label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!is_label_char(c)) return false;
    }
    return true;
}

// Every create_tls_dir failure goes through here, so the message always names the configured dir,
// even when a parent directory failed.
std::string tls_dir_error(const std::filesystem::path& dir, std::string_view reason) {
    return fmt::format(
        "cannot create tls directory '{}': {}; deploy the service setup (systemd StateDirectory, the rc.d "
        "install -d line, or --install-service) before enabling self-signed, or set tls_dir",
        dir.string(), reason);
}

// Both follow symbolic links, as the system's stat does.
bool is_existing_directory(const std::filesystem::path& p) {
    // The error_code overload does not throw: a path whose status cannot be read counts as no
    // directory.
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::status(p, ec));
}

// A file counts as present when its metadata can be read.
bool is_present(const std::filesystem::path& p) {
    // A path whose metadata cannot be read (for example, no permission on its parent) counts as
    // absent, just like one that does not exist.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(p, ec));
}

// Creates the directory and its missing ancestors, outermost first.
std::expected<void, std::string> create_tls_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    // Walks up until it finds an existing directory. Example: for /a/b/c with only /a present,
    // missing becomes [/a/b/c, /a/b], and the loop below creates /a/b before /a/b/c.
    for (std::filesystem::path p = dir; !p.empty() && !is_existing_directory(p); p = p.parent_path()) {
        missing.push_back(p);
        // A root path is its own parent, so this stops the walk when not even the root is a
        // directory.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (auto made = platform::make_directory(*it); !made) {
            return std::unexpected(tls_dir_error(dir, made.error()));
        }
    }
    // Runs the same test again after creation instead of relying only on make_directory's result.
    if (!is_existing_directory(dir)) return std::unexpected(tls_dir_error(dir, "not a directory"));
    return {};
}

// Passes `generated` through to TlsSetup unchanged. Reads the certificate before the key, so a
// broken cert.pem is reported first.
std::expected<TlsSetup, std::string> load_directory(const std::filesystem::path& cert_path,
                                                    const std::filesystem::path& key_path, bool generated) {
    auto certificates = read_certificates(cert_path);
    if (!certificates) return std::unexpected(certificates.error());
    auto key = read_private_key(key_path);
    if (!key) return std::unexpected(key.error());
    // front() always has an element, because read_certificates fails on a file with no
    // certificate. The fingerprint is taken before the vector is moved away.
    std::string fingerprint = sha256_fingerprint(certificates->front());
    auto acceptor = build_tls_acceptor(std::move(*certificates), std::move(*key));
    if (!acceptor) return std::unexpected(acceptor.error());
    return TlsSetup{std::move(*acceptor), cert_path, std::move(fingerprint), generated};
}

std::expected<TlsSetup, std::string> generate_into(std::string_view product, const std::filesystem::path& dir,
                                                   std::span<const listen::IpAddress> listen_addresses,
                                                   std::span<const std::string> extra_names) {
    auto names = self_signed_subject_names(listen_addresses, extra_names, platform::host_name());
    auto generated = generate_certificate(product, names);
    if (!generated) return std::unexpected(generated.error());
    auto pending = write_pending(*generated, dir);
    // The in-memory key text is wiped before `pending` is checked, so it is cleared on the failure
    // path too.
    OPENSSL_cleanse(generated->key_pem.data(), generated->key_pem.size());
    if (!pending) return std::unexpected(pending.error());
    // There is no retry: if another start took key.pem, this start fails, and a later start loads
    // what the other one published.
    if (auto published = publish_key(*pending, dir); !published) return std::unexpected(published.error());
    if (auto published = publish_cert(*pending, dir); !published) return std::unexpected(published.error());
    // Runs only after both names are ours, since remove_stale_pending is meant for a directory
    // holding both files.
    remove_stale_pending(dir);
    // Serve exactly what is on disk, so this start and the next one use the same bytes.
    return load_directory(dir / "cert.pem", dir / "key.pem", true);
}

}  // namespace

std::filesystem::path default_tls_dir(std::string_view product) {
    // Example: product "corvantis" gives <program_data_dir>/tesmerwand/corvantis-tls.
    return platform::program_data_dir() / "tesmerwand" / fmt::format("{}-tls", product);
}

std::filesystem::path resolve_tls_dir(const std::optional<std::string>& tls_dir, std::string_view product) {
    if (tls_dir) return std::filesystem::path(*tls_dir);
    return default_tls_dir(product);
}

bool is_valid_dns_name(std::string_view text) {
    // The 253-byte limit applies to the whole text before it is split. A trailing dot leaves an
    // empty final label, so "host." is rejected.
    if (text.empty() || text.size() > 253) return false;
    while (true) {
        std::size_t dot = text.find('.');
        if (!is_valid_label(text.substr(0, dot))) return false;
        // With no dot, substr(0, npos) took the remaining text, so the last label has just passed
        // its test.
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
    // The loopback names come first, so deduplication always keeps them, ahead of anything that
    // repeats them.
    std::vector<std::string> texts = {"localhost", "127.0.0.1", "::1"};
    if (host_name && is_valid_dns_name(*host_name)) texts.push_back(*host_name);
    for (const listen::IpAddress& address : listen_addresses) {
        // Unspecified (wildcard) listen addresses name no reachable host, so they are left out.
        if (!address.is_unspecified()) texts.push_back(format_ip_address(address));
    }
    // Extra names are added without validation; subject_alt_name alone decides their kind.
    texts.insert(texts.end(), extra_names.begin(), extra_names.end());
    std::vector<SubjectAltName> names;
    // Holds views into `texts`, which is not modified in this loop, so the views stay valid.
    // Comparison is exact, byte for byte.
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
    if (fd) return *fd;
    if (fd.error().kind == platform::PrivateFileError::Kind::Identity)
        return std::unexpected(fd.error().text);
    return std::unexpected(fmt::format("cannot create key.pem: {}", fd.error().text));
}

std::expected<TlsSetup, std::string> self_signed_tls(std::string_view product,
                                                     const std::filesystem::path& dir,
                                                     std::span<const listen::IpAddress> listen_addresses,
                                                     std::span<const std::string> extra_names) {
    // The directory must exist before any file test; a failure returns tls_dir_error's deployment
    // advice.
    if (auto created = create_tls_dir(dir); !created) return std::unexpected(created.error());
    std::filesystem::path cert_path = dir / "cert.pem";
    std::filesystem::path key_path = dir / "key.pem";
    // cert.pem first: another start may publish both files meanwhile, key.pem before cert.pem, so
    // finding cert.pem means key.pem is there too (see publication.cpp).
    bool cert_present = is_present(cert_path);
    bool key_present = is_present(key_path);
    // Neither file present means a first start, so a fresh certificate is generated.
    if (!cert_present && !key_present) {
        return generate_into(product, dir, listen_addresses, extra_names);
    }
    std::string incomplete =
        fmt::format("tls directory is incomplete: {}; remove it to regenerate", dir.string());
    // cert.pem without key.pem cannot be repaired here and is refused; nothing is deleted.
    if (!key_present) return std::unexpected(incomplete);
    // Checked before loading, so a key owned by another account gets this specific advice instead
    // of a generic open error.
    if (!platform::probe_readable(key_path)) {
        return std::unexpected(fmt::format(
            "key.pem is not readable by this account: {}; delete both files and start as the service account",
            key_path.string()));
    }
    if (!cert_present) {
        // A generation that published key.pem but not yet cert.pem, still running or dead.
        complete_publication(dir);
        // If nothing was pending for this key, cert.pem is still missing and the directory is
        // refused as incomplete.
        if (!is_present(cert_path)) return std::unexpected(incomplete);
    }
    // Runs on every start that finds both files, clearing what losing starts left behind.
    remove_stale_pending(dir);
    // `generated` stays false even when complete_publication has just published cert.pem on this
    // start.
    return load_directory(cert_path, key_path, false);
}

TlsInfoReport tls_info(const std::optional<std::string>& tls_dir) {
    // Always uses kProductName's default directory when tls_dir is absent.
    std::filesystem::path cert_path = resolve_tls_dir(tls_dir, kProductName) / "cert.pem";
    std::error_code ec;
    // Symbolic links are followed: a link to a certificate counts, a folder or dangling link does not.
    if (!std::filesystem::is_regular_file(std::filesystem::status(cert_path, ec))) {
        // A missing certificate is no error: the message goes to standard output with exit code 0.
        return {fmt::format("no certificate yet at {}\n", cert_path.string()), {}, 0};
    }
    auto fingerprint = certificate_file_fingerprint(cert_path);
    // An unreadable or unparsable certificate goes to standard error with exit code 1.
    if (!fingerprint) return {{}, fmt::format("Error: {}: {}\n", cert_path.string(), fingerprint.error()), 1};
    return {fmt::format("tls self-signed cert={} sha256={}\n"
                        "pin this only for self-signed; leave the pin unset for a public-CA certificate\n",
                        cert_path.string(), *fingerprint),
            {},
            0};
}

}  // namespace corvantis::tls
