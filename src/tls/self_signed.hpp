// The self-signed certificate and its TLS directory (cert.pem, key.pem): generated on the first
// start, loaded unchanged on every later one so the fingerprint stays stable for pinning.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "listen/allow_list.hpp"
#include "tls/server_tls.hpp"

namespace corvantis::tls {

// <ProgramData>/tesmerwand/<product>-tls, ProgramData being platform::program_data_dir().
std::filesystem::path default_tls_dir(std::string_view product);
// `tls_dir` unchanged when given (callers pass it only when it is not blank), else the default.
std::filesystem::path resolve_tls_dir(const std::optional<std::string>& tls_dir, std::string_view product);

// 1..253 bytes of dot-separated labels, each 1..63 letters, digits or "-", not starting or
// ending with "-".
bool is_valid_dns_name(std::string_view text);

struct SubjectAltName {
    enum class Kind : unsigned char { Dns, Ip };
    Kind kind = Kind::Dns;
    std::string dns;         // for Dns
    listen::IpAddress ip{};  // for Ip
    friend bool operator==(const SubjectAltName&, const SubjectAltName&) = default;
};

// An address text becomes an IP entry, any other text a DNS entry.
SubjectAltName subject_alt_name(std::string_view text);

// "localhost", "127.0.0.1", "::1", the host name (when valid), the specified listen addresses and
// the extra names, first occurrence of each text kept (case-sensitive).
std::vector<SubjectAltName> self_signed_subject_names(std::span<const listen::IpAddress> listen_addresses,
                                                      std::span<const std::string> extra_names,
                                                      const std::optional<std::string>& host_name);

// Creates the private key file new, usable by the running account alone (see
// platform::create_private_file). Failures read "cannot create key.pem: <why>", except that the
// messages of the account and group look-ups on Windows are returned as they are.
std::expected<int, std::string> create_private_key_file(const std::filesystem::path& path);

// Loads cert.pem and key.pem from `dir`, or generates them when neither exists; completes a
// generation that published key.pem but not yet cert.pem (publication.hpp). Refuses an incomplete
// directory and never overwrites or deletes cert.pem or key.pem.
std::expected<TlsSetup, std::string> self_signed_tls(std::string_view product,
                                                     const std::filesystem::path& dir,
                                                     std::span<const listen::IpAddress> listen_addresses,
                                                     std::span<const std::string> extra_names);

// What `--tls-info` prints: the text for standard output, the text for standard error, and the
// exit code.
struct TlsInfoReport {
    std::string out;
    std::string err;
    int exit_code = 0;
};

// `tls_dir` as passed through `non_blank` from the configuration file, absent without one.
TlsInfoReport tls_info(const std::optional<std::string>& tls_dir);

}  // namespace corvantis::tls
