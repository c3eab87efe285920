// A plain datagram socket of the test, bound to a free port of a loopback
// address (127.0.0.1 unless given; 127.0.0.2 and so on stand for other peer
// addresses), that sends to and receives from the code under test. Header-only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/support/wait.h"

namespace vxtest {

class PlainUdp {
public:
    explicit PlainUdp(const char* address = "127.0.0.1") : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        EXPECT_EQ(1, inet_pton(AF_INET, address, &a.sin_addr));
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        ipv4_ = a.sin_addr.s_addr;  // network order: the raw form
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
        wait_until([&] { return poll(out); });
        return out;
    }
    // A datagram waiting now into out, else false (no wait); fromPort, when
    // given, receives the sender's port.
    bool poll(std::string& out, int* fromPort = nullptr) {
        char buf[8192];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        ssize_t r = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n);
        if (r < 0) return false;
        out.assign(buf, size_t(r));
        if (fromPort) *fromPort = ntohs(from.sin_port);
        return true;
    }
    int port() const { return port_; }
    uint32_t ipv4() const { return ipv4_; }

private:
    int fd_;
    int port_ = 0;
    uint32_t ipv4_ = 0;
};

}  // namespace vxtest
