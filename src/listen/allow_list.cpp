// Allow-list parsing (CIDR or single addresses) and the per-connection check.
#include "listen/allow_list.hpp"

#include <fmt/format.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cstring>

namespace corvantis::listen {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Prefix length: 1 to 3 ASCII digits, no sign, at most `max`.
std::optional<std::uint8_t> parse_prefix_len(std::string_view text, unsigned max) {
    // At most three digits keeps value at 999 or less, so it cannot overflow before the check
    // against max; leading zeros are accepted, "024" reading as 24.
    if (text.empty() || text.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// The text before the '/' must be a full address; its family sets the prefix limit, 32 for IPv4
// and 128 for IPv6.
std::optional<IpNetwork> parse_cidr(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto address = parse_ip_address(text.substr(0, slash));
    if (!address) return std::nullopt;
    auto prefix = parse_prefix_len(text.substr(slash + 1), address->family == IpFamily::V4 ? 32 : 128);
    if (!prefix) return std::nullopt;
    return IpNetwork{*address, *prefix};
}

// Clears every bit after the prefix; `keep` is how many high bits of byte i remain, e.g. prefix 20
// keeps bytes 0 and 1 whole and masks byte 2 with 0xF0.
IpAddress network_address(const IpNetwork& net) {
    IpAddress out = net.address;
    unsigned prefix = net.prefix_len;
    for (unsigned i = 0; i < 16; ++i) {
        unsigned keep = prefix >= 8 * (i + 1) ? 8 : (prefix > 8 * i ? prefix - 8 * i : 0);
        auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
        out.bytes[i] = static_cast<std::uint8_t>(out.bytes[i] & mask);
    }
    return out;
}

// Mapped IPv6 networks become IPv4 networks so one IPv4 entry holds on both socket families.
IpNetwork normalise_network(const IpNetwork& net) {
    if (net.address.family != IpFamily::V6) return net;
    IpAddress base = network_address(net);
    if (!base.is_v4_mapped()) return net;
    int v4_prefix = std::clamp(static_cast<int>(net.prefix_len) - 96, 0, 32);
    return IpNetwork{base.unmapped(), static_cast<std::uint8_t>(v4_prefix)};
}

std::optional<IpNetwork> parse_allow_entry(std::string_view text) {
    // CIDR text is tried first; a bare address becomes a one-host network, /32 or /128 after
    // unmapping.
    if (auto net = parse_cidr(text)) return normalise_network(*net);
    auto address = parse_ip_address(text);
    if (!address) return std::nullopt;
    IpAddress plain = address->unmapped();
    return IpNetwork{plain, static_cast<std::uint8_t>(plain.family == IpFamily::V4 ? 32 : 128)};
}

}  // namespace

IpAddress IpAddress::v4(const std::array<unsigned char, 4>& octets) {
    IpAddress a;
    a.family = IpFamily::V4;
    std::copy(octets.begin(), octets.end(), a.bytes.begin());
    return a;
}

IpAddress IpAddress::v6(const std::array<unsigned char, 16>& octets) {
    IpAddress a;
    a.family = IpFamily::V6;
    std::copy(octets.begin(), octets.end(), a.bytes.begin());
    return a;
}

// Checks all 16 bytes, whatever the family.
bool IpAddress::is_unspecified() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool IpAddress::is_v4_mapped() const {
    return family == IpFamily::V6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

IpAddress IpAddress::unmapped() const {
    if (!is_v4_mapped()) return *this;
    return IpAddress::v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    // inet_pton reads a C string: an embedded NUL would cut the text short, so refuse it.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
    // The copy gives inet_pton its NUL-terminated text.
    std::string copy(text);
    IpAddress a;
    // IPv4 is tried first, so dotted text is read as IPv4 and only text that fails there is tried
    // as IPv6.
    if (inet_pton(AF_INET, copy.c_str(), a.bytes.data()) == 1) {
        a.family = IpFamily::V4;
        return a;
    }
    if (inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) == 1) {
        a.family = IpFamily::V6;
        return a;
    }
    return std::nullopt;
}

std::string format_ip_address(const IpAddress& address) {
    char buf[INET6_ADDRSTRLEN] = {};
    int af = address.family == IpFamily::V4 ? AF_INET : AF_INET6;
    // A failed conversion gives an empty string.
    if (inet_ntop(af, address.bytes.data(), buf, sizeof buf) == nullptr) return {};
    return buf;
}

// Family must match, so a mapped IPv6 peer has to be unmapped before it can match an IPv4 entry;
// allow_list_permits does that.
bool IpNetwork::contains(const IpAddress& peer) const {
    if (peer.family != address.family) return false;
    unsigned full = prefix_len / 8U;
    unsigned rest = prefix_len % 8U;
    // Whole bytes compared directly, then the partial byte under a mask: /20 compares bytes 0 and
    // 1, then byte 2 under 0xF0; a prefix of 0 matches every address of the family.
    if (!std::equal(address.bytes.begin(), address.bytes.begin() + full, peer.bytes.begin())) return false;
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (address.bytes[full] & mask) == (peer.bytes[full] & mask);
}

// The first entry that does not parse rejects the whole list, and the message quotes that entry.
std::expected<AllowList, std::string> parse_allow_list(std::span<const std::string> entries) {
    AllowList list;
    list.reserve(entries.size());
    for (const std::string& entry : entries) {
        auto net = parse_allow_entry(entry);
        if (!net) return std::unexpected(fmt::format("invalid allow entry '{}'", entry));
        list.push_back(*net);
    }
    return list;
}

bool allow_list_permits(const AllowList& list, const IpAddress& peer) {
    // An empty list permits every peer.
    if (list.empty()) return true;
    IpAddress plain = peer.unmapped();
    return std::any_of(list.begin(), list.end(), [&](const IpNetwork& net) { return net.contains(plain); });
}

}  // namespace corvantis::listen
