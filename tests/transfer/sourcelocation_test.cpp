// The host check of a peer's source location: public IPv4 hosts pass;
// loopback, private, link-local, multicast and "this network" hosts, IPv6
// literals and names with any such address do not. Names resolve through a
// scripted resolver, except "localhost", which the system resolves.
#include "transfer/sourcelocation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t ip(int a, int b, int c, int d) {
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
           static_cast<uint32_t>(d) << 24;
}

std::vector<uint32_t> scripted(const char* name) {
    if (std::strcmp(name, "public.example") == 0) return {ip(192, 0, 2, 1), ip(198, 51, 100, 7)};
    // The public address comes first on purpose: a check that looked only at the first result
    // would let this name through.
    if (std::strcmp(name, "mixed.example") == 0) return {ip(192, 0, 2, 1), ip(10, 1, 2, 3)};
    // An unknown name has no addresses at all. It must fail, though a bare "none of them is
    // private" would hold for an empty list.
    return {};
}

TEST(SourceLocationHost, HostsOfTheLocationForms) {
    // A port and a user part are cut off, while a bracketed literal keeps both brackets and port.
    // An empty host stands for a location that cannot be read, which includes one with two @
    // signs.
    struct {
        const char* location;
        const char* host;
    } cases[] = {
        {"http://192.0.2.7/file", "192.0.2.7"},  {"http://192.0.2.7:8080/f", "192.0.2.7"},
        {"http://user:pw@host.x:81/f", "host.x"}, {"ftp://host.x", "host.x"},
        {"http://[::1]:80/", "[::1]:80"},        {"no scheme", ""},
        {"://x", ""},                            {"http:///f", ""},
        {"http://a@b@192.0.2.7/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.host, locationHost(c.location)) << c.location;
    EXPECT_EQ("", locationHost(nullptr));
}

TEST(SourceLocationHost, OnlyPublicHostsPass) {
    struct {
        const char* location;
        bool passes;
    } cases[] = {
        {"http://192.0.2.7/f", true},          {"http://8.8.4.4:80/f", true},
        {"http://172.32.0.1/f", true},         {"http://public.example/f", true},
        {"http://127.0.0.1/f", false},         {"http://127.255.0.9:80/f", false},
        {"http://10.0.0.1/f", false},          {"http://172.16.0.1/f", false},
        {"http://172.31.255.255/f", false},    {"http://192.168.1.1/f", false},
        {"http://169.254.1.1/f", false},       {"http://224.0.0.1/f", false},
        {"http://239.255.255.250/f", false},   {"http://255.255.255.255/f", false},
        {"http://0.0.0.0/f", false},           {"http://[::1]/f", false},
        {"http://mixed.example/f", false},     {"http://unknown.example/f", false},
        {"http://x@127.0.0.1@192.0.2.7/", false},  // readers may disagree on the host
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.passes, isPublicLocation(c.location, scripted)) << c.location;
}

TEST(SourceLocationHost, TheSystemResolvesLocalhostToLoopback) {
    const std::vector<uint32_t> all = resolveAllIpv4("localhost");
    // An empty answer would let the loop below succeed without checking anything.
    ASSERT_FALSE(all.empty());
    for (uint32_t each : all) EXPECT_FALSE(isPublicIpv4(each));
    EXPECT_FALSE(isPublicLocation("http://localhost:8080/f"));
}

} // namespace
