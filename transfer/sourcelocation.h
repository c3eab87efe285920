// The check a source location from a peer (0x6C) passes before it may
// become a source: its host must be a public IPv4 host. A peer could
// otherwise make this client fetch from its own loopback services or from
// machines of its local network. The user's own links are not checked.
//
// Refused: 0.0.0.0/8 (it reaches this machine), loopback 127.0.0.0/8,
// private 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, link-local
// 169.254.0.0/16, multicast and reserved 224.0.0.0/3 (broadcast included),
// IPv6 literals, and a name any of whose addresses is one of these or that
// resolves to none.
//
// Threads: any; the default resolver blocks while it asks the system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Raw IPv4 values (first octet in the lowest byte) of every address a name
// resolves to; empty when it resolves to none.
using HostResolver = std::vector<uint32_t> (*)(const char* name);

// Every IPv4 address of the name, by the system's resolver.
std::vector<uint32_t> resolveAllIpv4(const char* name);

bool isPublicIpv4(uint32_t ipv4);
// The host of "scheme://[user@]host[:port][/...]"; empty when the text has
// no such form or two '@' before the path.
std::string locationHost(const char* location);
// Whether the location's host passes the check above.
bool isPublicLocation(const char* location, HostResolver resolver = resolveAllIpv4);
