// The 32-bit word handling that MD4 and MD5 share: little-endian loads and
// stores from any alignment, whatever the host's byte order, and rotation.
#pragma once

#include <cstdint>

inline uint32_t digestRotl(uint32_t x, int s) { return x << s | x >> (32 - s); }

inline uint32_t digestLoadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void digestStoreLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
