// Two known servers for suites that list or store the server pool's list:
// 127.0.0.1:4661 at normal priority and 10.0.0.2:4242 at low priority
// (-2), in that order. Header-only.
#pragma once

#include "servernet/serverpool.h"

namespace vxtest {

constexpr uint32_t kFirstServerIp = 0x0100007F;   // 127.0.0.1
constexpr uint32_t kSecondServerIp = 0x0200000A;  // 10.0.0.2

inline void addTwoServers(ServerPool& pool) {
    pool.addServer(kFirstServerIp, 4661, false);
    pool.addServer(kSecondServerIp, 4242, false);
    pool.setPriority(kSecondServerIp, 4242, -2);
}

} // namespace vxtest
