// The two ends of a connected stream for the tests of framed connections:
// the member end for the code under test, taken as a socket, and the peer
// end, a plain non-blocking descriptor the test reads and writes. Whatever
// end the object still holds is closed with it. Header-only; task thread.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "zumin/tcpip.h"

namespace vxtest {

// Bytes waiting to be read at a descriptor.
inline int waitingAt(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

class SocketEnds {
public:
    ~SocketEnds() {
        if (member_ >= 0) close(member_);
        if (peer_ >= 0) close(peer_);
    }
    SocketEnds(const SocketEnds&) = delete;
    SocketEnds& operator=(const SocketEnds&) = delete;

    // The member end as a non-blocking socket that owns the descriptor.
    zu_tcpip_sock* takeMember() {
        auto* s = new zu_tcpip_sock(member_, zu_tcpip_sock::kStream);
        s->set_blocking(false);
        memberFd_ = member_;
        member_ = -1;
        return s;
    }
    int peer() const { return peer_; }
    // The member's descriptor, also once taken.
    int memberFd() const { return member_ >= 0 ? member_ : memberFd_; }

    // Everything waiting at the peer end now.
    std::string drain() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t r = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

protected:
    SocketEnds() = default;
    // Holds both descriptors; the peer end becomes non-blocking.
    void adopt(int member, int peer) {
        member_ = member;
        peer_ = peer;
        if (peer_ >= 0) fcntl(peer_, F_SETFL, fcntl(peer_, F_GETFL) | O_NONBLOCK);
    }

    int member_ = -1;
    int memberFd_ = -1;
    int peer_ = -1;
};

}  // namespace vxtest
