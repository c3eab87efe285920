// A plain datagram socket of the test, bound to a free loopback port, that
// sends to and receives from the code under test. Header-only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/wait.h"

namespace vxtest {

class PlainUdp {
public:
    PlainUdp() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~PlainUdp() { close(fd_); }
    PlainUdp(const PlainUdp&) = delete;
    PlainUdp& operator=(const PlainUdp&) = delete;

    // One datagram to a loopback port, sent whole.
    void sendTo(int port, const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(port));
        EXPECT_EQ(ssize_t(bytes.size()),
                  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    // The next datagram, waiting for it within the bound; "" when none.
    std::string receive() {
        std::string out;
        wait_until([&] {
            char buf[8192];
            ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (r < 0) return false;
            out.assign(buf, size_t(r));
            return true;
        });
        return out;
    }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

}  // namespace vxtest
