// A serverless UDP socket on a free loopback port, in a socket pool, as the
// serverless gateway's current socket, with a stand-in connection service
// whose handlers record what the UDP peer streams hand on. Beside it a
// plain datagram socket bound to any loopback address (127.0.0.2 and so on
// are other peer addresses). Header-only; everything on the test's thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/socketpool.h"
#include "serverless/grelmgateway.h"
#include "serverless/vnpannex.h"
#include "serverless/vnpconnection.h"
#include "tests/support/capture_ui.h"
#include "tests/support/stub_connections.h"
#include "tests/support/wait.h"
#include "zumin/tcpip.h"

namespace vxtest {

// "<opcode> <hex of the rest of the body>" for every message dispatched.
class RecordingHandler : public MessageHandler {
public:
    int handle(UserMeta*, int opcode, zu_file* stream) override {
        std::string rest(stream->size() - stream->tell(), '\0');
        if (!rest.empty()) stream->readAll(&rest[0], unsigned(rest.size()));
        static const char digits[] = "0123456789abcdef";
        std::string text = std::to_string(opcode) + " ";
        for (unsigned char c : rest) {
            text += digits[c >> 4];
            text += digits[c & 15];
        }
        seen.push_back(text);
        return 0;
    }
    std::vector<std::string> seen;
};

// A datagram socket bound to address (dotted) port 0.
class UdpAt {
public:
    explicit UdpAt(const char* address) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        ipv4_ = a.sin_addr.s_addr;  // network order: the raw form
    }
    ~UdpAt() { close(fd_); }
    UdpAt(const UdpAt&) = delete;
    UdpAt& operator=(const UdpAt&) = delete;

    void sendTo(int port, const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(port));
        EXPECT_EQ(ssize_t(bytes.size()),
                  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    // A datagram waiting now, else "" (no wait).
    bool poll(std::string& out) {
        char buf[8192];
        ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0) return false;
        out.assign(buf, size_t(r));
        return true;
    }
    int port() const { return port_; }
    uint32_t ipv4() const { return ipv4_; }

private:
    int fd_;
    int port_ = 0;
    uint32_t ipv4_ = 0;
};

class StreamAnnexTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        ConnectionService::setCurrent(&service_);
        gateway_ = std::make_unique<GrelmGateway>(nullptr, nullptr);
        pool_ = std::make_unique<SocketPool>();
        annex_ = new VNPAnnex(0, 0, 0xE3);
        std::unique_ptr<zu_tcpip_address> local(annex_->socket()->local_address());
        port_ = local->port();
        gateway_->setAnnex(annex_);
        pool_->add(annex_);
        pool_->processPending();
    }
    void TearDown() override {
        pool_.reset();
        gateway_.reset();
        ConnectionService::setCurrent(nullptr);
    }

    // Pool rounds, each handing elapsedMs to every member, until done().
    template <typename Pred>
    bool runUntil(Pred done, int elapsedMs = 0) {
        return wait_until([&] {
            pool_->doTask(elapsedMs);
            return done();
        });
    }
    // A stream to peer, in the pool.
    VNPConnection* streamTo(const UdpAt& peer) {
        auto* c = new VNPConnection(peer.ipv4(), peer.port(), false);
        c->connect(pool_.get());
        pool_->processPending();
        return c;
    }

    LinesUI ui_;
    StubConnectionService service_;
    std::unique_ptr<GrelmGateway> gateway_;
    std::unique_ptr<SocketPool> pool_;
    VNPAnnex* annex_ = nullptr;  // the pool's
    int port_ = 0;
};

}  // namespace vxtest
