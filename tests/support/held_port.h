// A TCP port kept for a listener that a test, or a child it starts, opens
// afterwards. The port is taken by a bind to port 0 of every address with
// SO_REUSEADDR, and that socket never listens: no other bind to port 0 is
// given the port meanwhile, yet a listener that sets SO_REUSEADDR (as the
// client's door does) still takes it over. Let go once the listener
// listens. This replaces "pick a free port, close it, bind it later", where
// another test may take the port in between.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

namespace vxtest {

class HeldPort {
public:
    HeldPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        int on = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof a;
        if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            release();
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // The port, or -1 when none could be had.
    int port() const { return port_; }
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = -1;
};

// A port for a client's listener (door, admin door) written into its
// settings before it starts: held as above until the test process ends, so
// that between this call and the client's listen no other test's bind to
// port 0 and no outgoing connection (whose local ports come from the same
// range) is given it. The listener may stop and start again on it.
inline int held_tcp_port() {
    static std::mutex lock;  // guards held
    static std::vector<std::unique_ptr<HeldPort>> held;
    std::lock_guard<std::mutex> hold(lock);
    held.push_back(std::make_unique<HeldPort>());
    return held.back()->port();
}

}  // namespace vxtest
