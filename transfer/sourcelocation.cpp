/*
 * Decides whether a location's host is a public IPv4 host. isPublicLocation cuts the host out of
 * the text, reads it as a dotted quad or else resolves it, and tests each resulting address by its
 * first two octets. An empty result at any step means refusal.
 */
#include "transfer/sourcelocation.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace {

int octet(uint32_t ipv4, int i) { return static_cast<int>((ipv4 >> (8 * i)) & 0xFF); }

// A dotted quad of four decimal numbers 0..255 and nothing else.
bool parseDotted(const std::string& text, uint32_t& ipv4) {
    in_addr a;
    // Short forms such as 127.1 fail here and go to the resolver, whose answers are tested as
    // well.
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    std::memcpy(&ipv4, &a.s_addr, 4);  // network order: first octet lowest
    return true;
}

} // namespace

std::vector<uint32_t> resolveAllIpv4(const char* name) {
    std::vector<uint32_t> out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type keeps the system from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (!name || getaddrinfo(name, nullptr, &hints, &found) != 0) return out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        uint32_t ipv4;
        std::memcpy(&ipv4, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr, 4);
        out.push_back(ipv4);
    }
    freeaddrinfo(found);
    return out;
}

bool isPublicIpv4(uint32_t ipv4) {
    const int a = octet(ipv4, 0), b = octet(ipv4, 1);
    if (a == 0 || a == 127 || a == 10) return false;
    // The mask keeps second octets 16 to 31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32 and passes.
    if (a == 172 && (b & 0xF0) == 16) return false;
    if (a == 192 && b == 168) return false;
    if (a == 169 && b == 254) return false;
    if (a >= 224) return false;
    return true;
}

std::string locationHost(const char* location) {
    if (!location) return std::string();
    const char* at = std::strstr(location, "://");
    if (!at || at == location) return std::string();
    std::string rest(at + 3);
    // The cut comes before the search for '@', so an '@' in the path is not taken for the end of a
    // user name.
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    const size_t user = authority.find('@');
    // Two '@' leave readers to disagree on the host: no host.
    if (user != std::string::npos && authority.find('@', user + 1) != std::string::npos) return std::string();
    if (user != std::string::npos) authority.erase(0, user + 1);
    if (!authority.empty() && authority[0] == '[') return authority;  // IPv6 literal
    // With "u@host:21/x" after the scheme, the authority is "u@host:21", then "host:21", and the
    // result is "host".
    return authority.substr(0, authority.find(':'));
}

bool isPublicLocation(const char* location, HostResolver resolver) {
    const std::string host = locationHost(location);
    if (host.empty() || host[0] == '[') return false;
    uint32_t ipv4;
    if (parseDotted(host, ipv4)) return isPublicIpv4(ipv4);
    const std::vector<uint32_t> all = resolver ? resolver(host.c_str()) : std::vector<uint32_t>();
    if (all.empty()) return false;
    // A connection may use whichever address the name gives, so a single non-public one refuses
    // the whole name.
    for (uint32_t each : all)
        if (!isPublicIpv4(each)) return false;
    return true;
}
