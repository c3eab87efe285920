#include "net/ipaddress.h"

#include <atomic>
#include <memory>

#include "zumin/tcpip.h"

namespace {

int octet(uint32_t ipv4, int i) { return static_cast<int>((ipv4 >> (8 * i)) & 0xff); }

bool isScanSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One "%d" of scanf: blanks, an optional sign, at least one digit. The value
// wraps like an unsigned 32-bit number; only its lowest byte is used.
bool scanNumber(const char*& p, uint32_t* out) {
    while (isScanSpace(*p)) ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    uint32_t n = 0;
    while (*p >= '0' && *p <= '9') n = n * 10u + static_cast<uint32_t>(*p++ - '0');
    *out = negative ? 0u - n : n;
    return true;
}

// The process-wide protocol object, deleted at exit.
struct ProtocolHolder {
    std::atomic<zu_tcpip_protocol*> protocol{nullptr};
    ~ProtocolHolder() { delete protocol.exchange(nullptr); }
};
ProtocolHolder theProtocol;

}  // namespace

uint32_t addressToIp(const zu_tcpip_address* address) { return address ? address->raw_ipv4() : 0; }

const char* addressToText(const zu_tcpip_address* address, zu_str& text) {
    return ipToText(addressToIp(address), text);
}

bool isRoutableAddress(const zu_tcpip_address* address) { return isRoutableIp(addressToIp(address)); }

uint32_t socketLocalIp(zu_tcpip_sock* socket) {
    if (!socket) return 0;
    std::unique_ptr<zu_tcpip_address> local(socket->local_address());
    return addressToIp(local.get());
}

const char* socketPeerText(zu_tcpip_sock* socket, zu_str& text) {
    std::unique_ptr<zu_tcpip_address> peer(socket ? socket->remote_address() : nullptr);
    if (!peer) {
        text = "";
        return text.c_str();
    }
    return addressToText(peer.get(), text);
}

zu_tcpip_protocol* tcpipProtocol() { return theProtocol.protocol.load(); }

void setTcpipProtocol(zu_tcpip_protocol* protocol) {
    zu_tcpip_protocol* old = theProtocol.protocol.exchange(protocol);
    if (old != protocol) delete old;
}

const char* ipToText(uint32_t ipv4, zu_str& text) {
    text.format("%d.%d.%d.%d", octet(ipv4, 0), octet(ipv4, 1), octet(ipv4, 2), octet(ipv4, 3));
    return text.c_str();
}

const std::string& ipToText(uint32_t ipv4, std::string& text) {
    zu_str s;
    text = ipToText(ipv4, s);
    return text;
}

zu_str ipToText(uint32_t ipv4) {
    zu_str s;
    ipToText(ipv4, s);
    return s;
}

const char* ipPortToText(uint32_t ipv4, uint16_t port, zu_str& text) {
    text.format("%d.%d.%d.%d:%d", octet(ipv4, 0), octet(ipv4, 1), octet(ipv4, 2), octet(ipv4, 3),
                static_cast<int>(port));
    return text.c_str();
}

const char* rangeToText(uint32_t highFirst, int prefixLength, zu_str& text) {
    if (prefixLength > 32) prefixLength = 32;
    text.format("%d.%d.%d.%d/%d", octet(highFirst, 3), octet(highFirst, 2), octet(highFirst, 1),
                octet(highFirst, 0), prefixLength);
    return text.c_str();
}

uint32_t textToIp(const char* text) {
    if (!text) return 0;
    const char* p = text;
    uint32_t ipv4 = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.') return 0;
        uint32_t n;
        if (!scanNumber(p, &n)) return 0;
        ipv4 |= (n & 0xffu) << (8 * i);
    }
    return ipv4;
}

bool isRoutableIp(uint32_t ipv4) {
    if (isLowId(ipv4)) return false;
    const int a = octet(ipv4, 0), b = octet(ipv4, 1);
    if (a == 10) return false;                     // 10.0.0.0/8
    if (a == 192 && b == 168) return false;        // 192.168.0.0/16
    if (a == 172 && (b & 0xf0) == 16) return false;  // 172.16.0.0/12
    if (a == 169 && b == 254) return false;        // 169.254.0.0/16
    return true;
}
