// TCP sockets on a local port as `ss` lists them, an outside view of what
// the client opened. Header-only.
#pragma once

#include <string>

#include "tests/support/sandbox.h"

namespace vxtest {

// Lines of `ss -tanH state <state> sport = :<port>`; -1 when ss failed.
inline int sockets_in_state(const std::string& state, int port) {
    ChildResult r = run_child({"ss", "-tanH", "state", state, "sport = :" + std::to_string(port)});
    if (r.status != 0) return -1;
    int lines = 0;
    for (char c : r.out) lines += c == '\n';
    return lines;
}

inline int listening_sockets(int port) { return sockets_in_state("listening", port); }
inline int time_wait_sockets(int port) { return sockets_in_state("time-wait", port); }

}  // namespace vxtest
