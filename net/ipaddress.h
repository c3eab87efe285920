// IPv4 addresses as the whole client holds them, and the process-wide TCP/IP
// protocol object.
//
// A raw IPv4 value is a u32 holding the four address bytes in wire order,
// the first octet in the lowest byte: 10.1.2.3 is 0x0302010A. A raw value
// below 0x1000000 (fourth octet 0) is not an address but a low id that a
// server gave out.
//
// The helpers keep no state and run on any thread. The protocol pointer is
// set on the main thread while the application is built and read by every
// thread afterwards; it is deleted at process exit.
#pragma once

#include <cstdint>
#include <string>

#include "zumin/string/zustring.h"

class zu_tcpip_address;
class zu_tcpip_sock;
class zu_tcpip_protocol;

// The raw value of an address object; 0 for null.
uint32_t addressToIp(const zu_tcpip_address* address);

// "%d.%d.%d.%d", first octet (lowest byte) first. The zu_str forms answer
// the text's characters.
const char* ipToText(uint32_t ipv4, zu_str& text);
const std::string& ipToText(uint32_t ipv4, std::string& text);
zu_str ipToText(uint32_t ipv4);
const char* addressToText(const zu_tcpip_address* address, zu_str& text);
// "%d.%d.%d.%d:%d".
const char* ipPortToText(uint32_t ipv4, uint16_t port, zu_str& text);
// "%d.%d.%d.%d/%d" of a value holding the first octet in its most
// significant byte (the opposite of a raw value); the prefix length is held
// to 32.
const char* rangeToText(uint32_t highFirst, int prefixLength, zu_str& text);

// Four numbers read as "%d.%d.%d.%d" would read them (blanks before a number
// skipped, a sign allowed, text after the fourth number ignored); each gives
// its lowest 8 bits as one octet. 0 for null text or fewer than four numbers.
uint32_t textToIp(const char* text);

inline bool isLowId(uint32_t ipv4) { return ipv4 < 0x1000000u; }
// False for low ids and for 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and
// 169.254.0.0/16; true for the rest, loopback included.
bool isRoutableIp(uint32_t ipv4);
bool isRoutableAddress(const zu_tcpip_address* address);

// The raw value of a socket's local address, and the text of its peer's
// address (empty when it has none).
uint32_t socketLocalIp(zu_tcpip_sock* socket);
const char* socketPeerText(zu_tcpip_sock* socket, zu_str& text);

// The one process-wide protocol object; null until the application sets it.
zu_tcpip_protocol* tcpipProtocol();
// Replaces it, deleting the one it held.
void setTcpipProtocol(zu_tcpip_protocol* protocol);
