/*
 * Checks that Networks::Parse turns entry texts into networks, handing back an unreadable entry
 * beside them, and that Contains then matches address texts against those networks.
 */
#include "platform/http/forwarded.hpp"

#include <gtest/gtest.h>

using platform::http::Networks;

TEST(TrustedProxies, EntriesReadAsAddressesOrRanges) {
    struct Case {
        std::string entry;
        bool reads;
    } cases[] = {
        {"10.0.0.0/8", true},  {"192.168.1.7", true}, {" 127.0.0.1 ", true}, {"::1", true},
        {"fd00::/8", true},    {"0.0.0.0/0", true},   {"::/0", true},        {"10.0.0.0/33", false},
        {"fd00::/129", false}, {"10.0.0.0/", false},  {"10.0.0.0/x", false}, {"10.0.0.0/-1", false},
        {"10.0.0", false},     {"example.com", false}, {"", false},          {"10.0.0.1:80", false},
    };
    for (const auto& k : cases) {
        const auto [networks, bad] = Networks::Parse({k.entry});
        EXPECT_EQ(!bad.has_value(), k.reads) << k.entry;
        if (bad) {
            EXPECT_EQ(*bad, k.entry);
        }
    }
}

TEST(TrustedProxies, AddressesInAndOutOfTheRanges) {
    const auto [networks, bad] = Networks::Parse({"10.0.0.0/8", "192.168.1.7", "172.16.0.0/12", "fd00::/8", "::1"});
    ASSERT_FALSE(bad);
    struct Case {
        std::string address;
        bool in;
    } cases[] = {
        {"10.0.0.0", true},        {"10.255.255.255", true}, {"11.0.0.0", false},   {"9.255.255.255", false},
        {"192.168.1.7", true},     {"192.168.1.8", false},   {"172.31.255.255", true}, {"172.32.0.0", false},
        {"fd12:3456::1", true},    {"fe00::1", false},       {"::1", true},         {"::2", false},
        {"::ffff:10.1.2.3", true},  // IPv4 mapped into IPv6
        {"10.1.2.3:80", false},    {"unknown", false},       {"", false},
    };
    for (const auto& k : cases) EXPECT_EQ(networks.Contains(k.address), k.in) << k.address;
}
