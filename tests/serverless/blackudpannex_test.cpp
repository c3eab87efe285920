// The serverless socket's base over loopback: datagrams of the serverless
// protocol from a sender on the gateway's node black list reach no
// handler, every other datagram is dispatched by its type byte as a
// dynamic annex does.
#include "serverless/blackudpannex.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/ipaddress.h"
#include "net/socketpool.h"
#include "serverless/grelmgateway.h"
#include "serverless/node.h"
#include "tests/support/capture_ui.h"
#include "tests/support/plain_udp.h"
#include "tests/support/real_clock.h"
#include "tests/support/wait.h"
#include "zumin/tcpip.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1, raw

using vxtest::PlainUdp;

// Notes "<opcode> <payload> <sender port>" for every datagram it gets.
class Recorder : public UDPMessageHandler {
public:
    void handle(UDPMessage* m) override {
        std::string payload(size_t(m->length), '\0');
        if (m->length) m->stream->readAll(&payload[0], unsigned(m->length));
        seen.push_back(std::to_string(m->opcode) + " " + payload + " " +
                       std::to_string(m->sender->port()));
    }
    std::vector<std::string> seen;
};

class BlackUDPAnnexTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        annex_ = new BlackUDPAnnex(0, 0, 0xE3);
        annex_->setHandler(11, &recorder_);
        annex_->setHandler(13, &recorder_);
        std::unique_ptr<zu_tcpip_address> local(annex_->socket()->local_address());
        port_ = local->port();
        pool_ = std::make_unique<SocketPool>();
        pool_->add(annex_);
        pool_->processPending();
    }
    // Runs pool rounds until the datagram "11 <marker>" from the sender has
    // been handled; the records before it.
    std::vector<std::string> upTo(PlainUdp& from, const std::string& marker) {
        from.sendTo(port_, std::string("\xe3\x0b", 2) + marker);
        const std::string last = "11 " + marker + " " + std::to_string(from.port());
        EXPECT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
            pool_->doTask(clock.next());
            return !recorder_.seen.empty() && recorder_.seen.back() == last;
        }));
        std::vector<std::string> seen = recorder_.seen;
        recorder_.seen.clear();
        if (!seen.empty()) seen.pop_back();
        return seen;
    }
    std::string port(const PlainUdp& u) const { return std::to_string(u.port()); }

    vxtest::CaptureUI ui_;
    Recorder recorder_;
    std::unique_ptr<SocketPool> pool_;  // made once the protocol object exists
    BlackUDPAnnex* annex_ = nullptr;    // the pool's
    int port_ = 0;
};

TEST_F(BlackUDPAnnexTest, DatagramsOfBlackListedNodesReachNoHandler) {
    GrelmGateway gateway(nullptr, nullptr);
    PlainUdp good, bad;
    Node blocked;
    blocked.ipv4 = kLoopback;
    blocked.port = bad.port();
    blocked.id.data[0] = 7;
    gateway.nodeBlackList().addOrUpdate(&blocked);

    bad.sendTo(port_, std::string("\xe3\x0b" "b1", 4));
    good.sendTo(port_, std::string("\xe3\x0b" "g1", 4));
    bad.sendTo(port_, std::string("\xe3\x0d" "b2", 4));
    good.sendTo(port_, std::string("\xe3\x0d", 2));         // no payload
    good.sendTo(port_, std::string("\xe3\x0c" "none", 6));  // no handler
    good.sendTo(port_, std::string("\xe3", 1));             // no type byte
    bad.sendTo(port_, std::string("\x0b" "foreign", 8));    // not the protocol's
    EXPECT_EQ((std::vector<std::string>{"11 g1 " + port(good), "13  " + port(good),
                                        "11 foreign " + port(bad)}),
              upTo(good, "end"));

    // Another port of the same address is another node.
    Node other = blocked;
    other.port = blocked.port + 1;
    gateway.nodeBlackList().addOrUpdate(&other);  // same id: the entry moves
    bad.sendTo(port_, std::string("\xe3\x0b" "b3", 4));
    EXPECT_EQ((std::vector<std::string>{"11 b3 " + port(bad)}), upTo(good, "end2"));
}

TEST_F(BlackUDPAnnexTest, WithoutAGatewayNothingIsBlocked) {
    PlainUdp sender;
    sender.sendTo(port_, std::string("\xe3\x0b" "x", 3));
    EXPECT_EQ((std::vector<std::string>{"11 x " + port(sender)}), upTo(sender, "end"));
}

}  // namespace
