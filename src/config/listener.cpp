// Listener settings: TLS words and objects, certificate names, allow lists and listen addresses.
#include "config/listener.hpp"

#include <fmt/format.h>

#include "config/validated.hpp"
#include "tls/self_signed.hpp"

namespace corvantis::config {

namespace {

// The one message for every syntax failure in parse_socket_address, whichever part was wrong.
constexpr std::string_view kSocketSyntaxError = "invalid socket address syntax";

// Accepts one to five ASCII digits and nothing else, so signs and spaces are refused. Five digits
// stay well inside unsigned, and leading zeros are allowed, so "03000" gives 3000, while "65536"
// is refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Absent means off. The two words must match exactly, and the files object needs both paths; a
// missing one is refused here, not in the reader.
std::expected<TlsMode, std::string> resolve_tls_mode(const std::optional<TlsConfig>& tls) {
    if (!tls) return TlsOff{};
    if (const auto* text = std::get_if<std::string>(&*tls)) {
        if (*text == "off") return TlsOff{};
        if (*text == "self-signed") return TlsSelfSigned{};
        return std::unexpected(fmt::format(
            "invalid tls value '{}'; expected \"off\", \"self-signed\", or a {{\"cert\", \"key\"}} object",
            *text));
    }
    const TlsFiles& files = std::get<TlsFiles>(*tls);
    if (!files.cert || !files.key)
        return std::unexpected(std::string("tls file mode requires both cert and key"));
    return TlsCertFiles{*files.cert, *files.key};
}

std::expected<void, std::string> check_tls_names(const TlsMode& mode, const TextList& names) {
    // Names apply only to a self-signed certificate, so a non-empty list under any other mode
    // fails before its entries are looked at. Each entry must be an IP address or a valid DNS
    // name.
    if (!names.empty() && !std::holds_alternative<TlsSelfSigned>(mode))
        return std::unexpected(std::string("tls_names requires tls \"self-signed\""));
    for (const std::string& name : names) {
        if (listen::parse_ip_address(name)) continue;
        if (!tls::is_valid_dns_name(name))
            return std::unexpected(fmt::format("invalid tls_names entry '{}'", name));
    }
    return {};
}

}  // namespace

std::string SocketAddress::to_string() const {
    const std::string address = listen::format_ip_address(ip);
    if (ip.family == listen::IpFamily::V6) return fmt::format("[{}]:{}", address, port);
    return fmt::format("{}:{}", address, port);
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
    const auto refuse = [] { return std::unexpected(std::string(kSocketSyntaxError)); };
    std::string_view host;
    std::string_view port;
    listen::IpFamily family = listen::IpFamily::V4;
    // A leading bracket means IPv6, and the ']' must be followed by ':', so "[::1]" and "[::1]x80"
    // fail. "[::1]:" reaches parse_port with an empty port and fails there.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return refuse();
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        family = listen::IpFamily::V6;
    } else {
        // The last colon splits host from port. "::1:80" splits into "::1" and "80", but that host
        // is IPv6 without brackets and fails the family check below.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return refuse();
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto ip = listen::parse_ip_address(host);
    const auto number = parse_port(port);
    if (!ip || ip->family != family || !number) return refuse();
    return SocketAddress{*ip, *number};
}

std::expected<ListenerSettings, std::string> resolve_tls_setting(const std::optional<TlsConfig>& tls,
                                                                 const std::optional<TextList>& tls_names,
                                                                 const std::optional<TextList>& allow) {
    // The checks run in the order mode, names, allow list, and the first failure's message is
    // returned. Absent names and allow values become empty lists.
    auto mode = resolve_tls_mode(tls);
    if (!mode) return std::unexpected(mode.error());
    TextList names = tls_names.value_or(TextList{});
    if (auto checked = check_tls_names(*mode, names); !checked) return std::unexpected(checked.error());
    auto allow_list = listen::parse_allow_list(allow.value_or(TextList{}));
    if (!allow_list) return std::unexpected(allow_list.error());
    return ListenerSettings{std::move(*mode), std::move(names), std::move(*allow_list)};
}

bool is_loopback(const listen::IpAddress& address) {
    // For IPv4 only the first byte must be 127. For IPv6, bytes 0 to 14 must be zero and byte 15
    // must be 1.
    if (address.family == listen::IpFamily::V4) return address.bytes[0] == 127;
    for (std::size_t i = 0; i < 15; ++i) {
        if (address.bytes[i] != 0) return false;
    }
    return address.bytes[15] == 1;
}

std::vector<std::string> unencrypted_auth_warnings(const ValidatedConfig& config) {
    std::vector<std::string> warnings;
    // Either HTTP secret counts. A warning needs a secret, TLS off and a non-loopback address; the
    // MCP warning also needs an MCP address to be set.
    const bool http_secret = config.ostravane_secret.has_value() || config.vornask_secret.has_value();
    if (http_secret && std::holds_alternative<TlsOff>(config.tls) && !is_loopback(config.listen_addr.ip))
        warnings.emplace_back("Basic auth on http is unencrypted");
    if (config.mcp_secret && std::holds_alternative<TlsOff>(config.mcp_tls) && config.mcp_addr &&
        !is_loopback(config.mcp_addr->ip))
        warnings.emplace_back("Basic auth on mcp is unencrypted");
    return warnings;
}

}  // namespace corvantis::config
