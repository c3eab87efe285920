// The serverless socket's base over loopback: datagrams of the serverless
// protocol from a sender on the gateway's node black list reach no
// handler, nor does one too short for its type's layout; every other
// datagram is dispatched by its type byte as a dynamic annex does. The
// black-list cases use types outside the serverless table (no minimum).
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
#include "serverless/grelmdatagram.h"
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
        annex_->setHandler(40, &recorder_);
        annex_->setHandler(41, &recorder_);
        std::unique_ptr<zu_tcpip_address> local(annex_->socket()->local_address());
        port_ = local->port();
        pool_ = std::make_unique<SocketPool>();
        pool_->add(annex_);
        pool_->processPending();
    }
    // Runs pool rounds until the datagram "40 <marker>" from the sender has
    // been handled; the records before it.
    std::vector<std::string> upTo(PlainUdp& from, const std::string& marker) {
        from.sendTo(port_, std::string("\xe3\x28", 2) + marker);
        const std::string last = "40 " + marker + " " + std::to_string(from.port());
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

    bad.sendTo(port_, std::string("\xe3\x28" "b1", 4));
    good.sendTo(port_, std::string("\xe3\x28" "g1", 4));
    bad.sendTo(port_, std::string("\xe3\x29" "b2", 4));
    good.sendTo(port_, std::string("\xe3\x29", 2));         // no payload
    good.sendTo(port_, std::string("\xe3\x2a" "none", 6));  // no handler
    good.sendTo(port_, std::string("\xe3", 1));             // no type byte
    bad.sendTo(port_, std::string("\x28" "foreign", 8));    // not the protocol's
    EXPECT_EQ((std::vector<std::string>{"40 g1 " + port(good), "41  " + port(good),
                                        "40 foreign " + port(bad)}),
              upTo(good, "end"));

    // Another port of the same address is another node.
    Node other = blocked;
    other.port = blocked.port + 1;
    gateway.nodeBlackList().addOrUpdate(&other);  // same id: the entry moves
    bad.sendTo(port_, std::string("\xe3\x28" "b3", 4));
    EXPECT_EQ((std::vector<std::string>{"40 b3 " + port(bad)}), upTo(good, "end2"));
}

// Counts the datagrams of each type and reads the type's whole layout, as
// every handler does (a short datagram would raise there and end the
// round); keeps the types of the node records it reads.
class Counter : public UDPMessageHandler {
public:
    void handle(UDPMessage* m) override {
        ++counts[m->opcode];
        lengths.push_back(m->length);
        minimums.push_back(GrelmDatagram::minimumPayload(m->opcode));
        NodeList nodes;
        Node n;
        if (m->opcode == GrelmDatagram::kConnect && GrelmDatagram::readConnect(m, n)) nodes.addCopy(&n, false);
        if (m->opcode == GrelmDatagram::kConnectReply) GrelmDatagram::readConnectReply(m, nodes);
        for (int i = 0; i < nodes.count(); ++i) types.push_back(nodes.nodeAt(i)->type);
        std::string layout(size_t(minimums.back()), '\0');
        if (!layout.empty()) m->stream->readAll(&layout[0], unsigned(layout.size()));
    }
    int counts[256] = {};
    std::vector<int> lengths, minimums, types;
};

TEST_F(BlackUDPAnnexTest, DatagramsShorterThanTheirTypeReachNoHandler) {
    Counter counter;
    for (int t = 10; t <= 38; ++t) annex_->setHandler(t, &counter);
    PlainUdp peer;
    // Each type cut one byte short, then a whole one; all waiting before
    // the round that reads them.
    int whole = 0;
    for (int t = 10; t <= 38; ++t) {
        const int minimum = GrelmDatagram::minimumPayload(t);
        const std::string frame = {'\xe3', char(t)};
        if (minimum > 0) peer.sendTo(port_, frame + std::string(size_t(minimum - 1), '\0'));
        std::string payload(size_t(minimum), '\0');
        if (t == GrelmDatagram::kConnect) payload[22] = 0;  // a record of type 0
        if (t == GrelmDatagram::kConnectReply) {
            // Two records that claim types 0 and 7.
            payload = std::string("\x02\x00", 2) + std::string(22, '\0') + '\0' + std::string(22, '\0') + '\x07';
        }
        peer.sendTo(port_, frame + payload);
        ++whole;
    }
    // A count that claims one record more than the datagram holds.
    peer.sendTo(port_, std::string("\xe3\x0b\x02\x00", 4) + std::string(23, '\0'));
    ui_.clear();
    pool_->doTask(1);
    EXPECT_TRUE(vxtest::wait_until([&] {
        int seen = 0;
        for (int c : counter.counts) seen += c;
        if (seen < whole) pool_->doTask(1);
        return seen >= whole;
    }));
    for (int t = 10; t <= 38; ++t) EXPECT_EQ(1, counter.counts[t]) << "type " << t;
    for (size_t i = 0; i < counter.lengths.size(); ++i) EXPECT_GE(counter.lengths[i], counter.minimums[i]);
    // Received records start at type 1, whatever type byte they carry.
    EXPECT_EQ((std::vector<int>{1, 1, 1}), counter.types);
    EXPECT_NE(std::string::npos, ui_.verbose().find("Dropped serverless datagram of type 11 from 127.0.0.1:"));
}

TEST_F(BlackUDPAnnexTest, WithoutAGatewayNothingIsBlocked) {
    PlainUdp sender;
    sender.sendTo(port_, std::string("\xe3\x28" "x", 3));
    EXPECT_EQ((std::vector<std::string>{"40 x " + port(sender)}), upTo(sender, "end"));
}

}  // namespace
