// A serverless UDP socket on a free loopback port, in a socket pool, as the
// serverless gateway's current socket, with a stand-in connection service
// whose handlers record what the UDP peer streams hand on; the peers are plain
// datagram sockets (plain_udp.h). Header-only; everything on the test's thread.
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
#include "tests/support/plain_udp.h"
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
    VNPConnection* streamTo(const PlainUdp& peer) {
        auto* c = new VNPConnection(peer.ipv4(), peer.port(), false);
        c->connect(pool_.get());
        pool_->processPending();
        return c;
    }
    // The datagrams a peer has had once count arrived; the stream is given
    // the credit for one datagram per round.
    std::vector<std::string> received(PlainUdp& peer, VNPConnection* stream, size_t count) {
        std::vector<std::string> got;
        EXPECT_TRUE(runUntil([&] {
            std::string d;
            while (peer.poll(d)) got.push_back(d);
            if (stream->queuedPackets() > 0) stream->setSendCredit(2);
            return got.size() >= count;
        }));
        return got;
    }

    LinesUI ui_;
    StubConnectionService service_;
    std::unique_ptr<GrelmGateway> gateway_;
    std::unique_ptr<SocketPool> pool_;
    VNPAnnex* annex_ = nullptr;  // the pool's
    int port_ = 0;
};

}  // namespace vxtest
