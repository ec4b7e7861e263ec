// One listener's resolved settings (TLS mode, certificate names, allow list), socket addresses,
// and the warnings for Basic credentials that would cross the network unencrypted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "listen/allow_list.hpp"

namespace corvantis::config {

struct ValidatedConfig;

struct TlsOff {
    bool operator==(const TlsOff&) const = default;
};
struct TlsSelfSigned {
    bool operator==(const TlsSelfSigned&) const = default;
};
struct TlsCertFiles {
    std::string cert;
    std::string key;
    bool operator==(const TlsCertFiles&) const = default;
};
using TlsMode = std::variant<TlsOff, TlsSelfSigned, TlsCertFiles>;

struct ListenerSettings {
    TlsMode tls;
    TextList tls_names;
    listen::AllowList allow;
};

// An IP address and a port, as a listener binds them.
struct SocketAddress {
    listen::IpAddress ip;
    std::uint16_t port = 0;
    // "127.0.0.1:3000", "[::1]:3000".
    std::string to_string() const;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Reads "a.b.c.d:port" or "[v6]:port"; host names are not resolved. The error text is
// "invalid socket address syntax".
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

// Resolves one listener's `tls`, `tls_names` and `allow` values; the message never names the listener.
std::expected<ListenerSettings, std::string> resolve_tls_setting(const std::optional<TlsConfig>& tls,
                                                                 const std::optional<TextList>& tls_names,
                                                                 const std::optional<TextList>& allow);

// Loopback: 127.0.0.0/8 or exactly ::1 (the IPv4-mapped form of 127.0.0.1 is not loopback).
bool is_loopback(const listen::IpAddress& address);

// "Basic auth on http is unencrypted" and/or "Basic auth on mcp is unencrypted", HTTP first.
std::vector<std::string> unencrypted_auth_warnings(const ValidatedConfig& config);

}  // namespace corvantis::config
