// Allow entries: accepted and refused texts, and which peers each list admits.
#include <gtest/gtest.h>

#include "listen/allow_list.hpp"

namespace corvantis::listen {
namespace {

// Parses the text and reports the text itself when parsing fails; a default IpAddress is returned
// instead, so a bad literal fails only the current expectation and the test keeps running.
IpAddress ip(std::string_view text) {
    auto a = parse_ip_address(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(IpAddress{});
}

// Reads error() only when parsing failed, and streams an empty string otherwise; on failure an
// empty AllowList is returned, which admits every peer in the cases below.
AllowList allow(std::vector<std::string> entries) {
    auto list = parse_allow_list(entries);
    EXPECT_TRUE(list.has_value()) << (list ? "" : list.error());
    return list.value_or(AllowList{});
}

// Each bad entry sits between a valid first entry and an invalid third one. The expected error
// names the middle entry, so parsing must stop at the first invalid entry and a valid earlier
// entry must not hide it.
TEST(AllowList, RefusesBadEntriesNamingTheFirstOne) {
    // These cover host names, surrounding spaces, prefixes past 32 or 128 bits, empty, negative or
    // plus-signed prefixes, brackets, zone suffixes, leading-zero octets and a doubled prefix. The
    // last string is built with an explicit length of 10, so the embedded NUL and the byte after
    // it are part of the entry.
    const std::vector<std::string> bad = {
        "example.com", "",           " 10.0.0.1", "10.0.0.1 ",    "10.0.0.1/33",
        "10.0.0.0/",   "/8",         "::1/129",   "10.0.0.0/-1",  "10.0.0.0/+8",
        "[::1]",       "fe80::1%lo", "010.0.0.1", "10.0.0.1/8/8", std::string("10.0.0.1\0x", 10)};
    for (const std::string& entry : bad) {
        std::vector<std::string> entries = {"10.0.0.0/8", entry, "also bad"};
        auto list = parse_allow_list(entries);
        ASSERT_FALSE(list.has_value()) << entry;
        EXPECT_EQ(list.error(), "invalid allow entry '" + entry + "'");
    }
}

struct PermitCase {
    std::vector<std::string> entries;
    std::string peer;
    bool admitted;
};

TEST(AllowList, AdmitsPeersByNetwork) {
    const std::vector<PermitCase> cases = {
        {{}, "203.0.113.9", true},
        {{}, "2001:db8::9", true},
        {{"10.1.2.3/8"}, "10.200.0.1", true},
        {{"10.1.2.3/8"}, "11.0.0.1", false},
        {{"10.1.2.3/8"}, "::ffff:10.9.9.9", true},
        {{"192.0.2.7"}, "192.0.2.7", true},
        {{"192.0.2.7"}, "192.0.2.8", false},
        {{"2001:db8::1"}, "2001:db8::1", true},
        {{"2001:db8::1"}, "2001:db8::2", false},
        {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
        {{"::ffff:10.0.0.0/104"}, "10.3.4.5", true},
        {{"::ffff:10.0.0.0/104"}, "::ffff:10.3.4.5", true},
        {{"::ffff:10.0.0.0/104"}, "11.0.0.1", false},
        {{"::ffff:192.0.2.7"}, "192.0.2.7", true},
        {{"::ffff:192.0.2.7"}, "::ffff:192.0.2.7", true},
        {{"::ffff:10.0.0.0/80"}, "10.0.0.1", false},
        {{"::ffff:10.0.0.0/80"}, "::ffff:10.0.0.1", false},
        {{"0.0.0.0/0"}, "198.51.100.1", true},
        {{"0.0.0.0/0"}, "::ffff:198.51.100.1", true},
        {{"0.0.0.0/0"}, "2001:db8::1", false},
        {{"::/0"}, "2001:db8::1", true},
        {{"::/0"}, "::ffff:198.51.100.1", false},
        {{"::/0"}, "198.51.100.1", false},
        {{"192.0.2.0/25"}, "192.0.2.127", true},
        {{"192.0.2.0/25"}, "192.0.2.128", false},
        {{"192.0.2.1", "10.0.0.0/8"}, "10.0.0.1", true},
        {{"10.0.0.0/8", "192.0.2.1"}, "10.0.0.1", true},
    };
    // The failure message names only the first entry of the case's list.
    for (const PermitCase& c : cases) {
        EXPECT_EQ(allow_list_permits(allow(c.entries), ip(c.peer)), c.admitted)
            << c.peer << " against " << (c.entries.empty() ? "(empty)" : c.entries.front());
    }
}

// Mapped prefixes lose the 96 mapping bits: /104 gives 8, and a bare mapped address counts as /128
// and gives 32.
TEST(AllowList, MappedEntriesBecomeIpv4Networks) {
    AllowList list = allow({"::ffff:10.0.0.0/104", "::ffff:192.0.2.7", "10.1.2.3/8"});
    ASSERT_EQ(list.size(), 3U);
    EXPECT_EQ(list[0].address, ip("10.0.0.0"));
    EXPECT_EQ(list[0].prefix_len, 8);
    EXPECT_EQ(list[1].address, ip("192.0.2.7"));
    EXPECT_EQ(list[1].prefix_len, 32);
    // Host bits stay as written.
    EXPECT_EQ(list[2].address, ip("10.1.2.3"));
}

// Formatting drops leading zeros and compresses the zero run. Both all-zero addresses count as
// unspecified, one per family.
TEST(IpAddress, FormatsStandardText) {
    EXPECT_EQ(format_ip_address(ip("192.0.2.10")), "192.0.2.10");
    EXPECT_EQ(format_ip_address(ip("2001:0db8:0:0:0:0:0:1")), "2001:db8::1");
    EXPECT_TRUE(ip("::").is_unspecified());
    EXPECT_TRUE(ip("0.0.0.0").is_unspecified());
    EXPECT_FALSE(ip("::1").is_unspecified());
}

}  // namespace
}  // namespace corvantis::listen
