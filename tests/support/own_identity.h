// The process's own identity (one per process) set to a known user hash and
// port, with no tags and no addresses, so that the tests can build what it
// sends. Header-only; call it on the test's thread before any peer runs.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "meta/usermeta.h"
#include "net/ownidentity.h"

namespace vxtest {

inline void setOwnIdentity(const char* userHashHex, uint16_t port) {
    UserMeta& me = OwnIdentity::instance().identity();
    me.clearTags();
    me.setUserHash(Hash128::fromHex(userHashHex));
    me.setAddress(0);
    me.setPort(port);
    me.setSecondAddress(0);
    me.setSecondPort(0);
}

}  // namespace vxtest
