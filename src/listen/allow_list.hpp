// Allow lists: the client networks a listener admits, and the check run for every accepted peer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::listen {

enum class IpFamily : std::uint8_t { V4, V6 };

// An IP address without port or scope. IPv4 uses the first 4 bytes of `bytes`, the rest zero.
// Build it from Asio's address with `IpAddress::v4(a.to_v4().to_bytes())` / `v6(...)`.
struct IpAddress {
    IpFamily family = IpFamily::V4;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(const std::array<unsigned char, 4>& octets);
    static IpAddress v6(const std::array<unsigned char, 16>& octets);
    bool is_unspecified() const;
    // ::ffff:a.b.c.d
    bool is_v4_mapped() const;
    // The IPv4 address of a mapped IPv6 address; every other address unchanged.
    IpAddress unmapped() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Standard IPv4 dotted-decimal or IPv6 text; nothing else (no zone, brackets or blanks).
std::optional<IpAddress> parse_ip_address(std::string_view text);
// Standard text form (IPv6 compressed as RFC 5952).
std::string format_ip_address(const IpAddress& address);

struct IpNetwork {
    IpAddress address;  // as written; bits beyond the prefix are kept but never compared
    std::uint8_t prefix_len = 0;
    bool contains(const IpAddress& peer) const;
};

// Entries in configuration order; empty admits everyone.
using AllowList = std::vector<IpNetwork>;

// Reads CIDR networks or single addresses; IPv4-mapped entries become IPv4 networks.
// Error: "invalid allow entry '<entry>'" for the first bad entry.
std::expected<AllowList, std::string> parse_allow_list(std::span<const std::string> entries);

// True when `peer` may connect. No allocation; IPv4-mapped peers are checked as IPv4.
bool allow_list_permits(const AllowList& list, const IpAddress& peer);

}  // namespace corvantis::listen
