// The serverless socket with UDP peer streams, over loopback: foreign
// datagrams are shown byte by byte only in verbose mode, and reach the
// stream of their sender's address (whatever its port); one stream per
// address; a socket that goes first leaves no stream holding it.
#include "serverless/vnpannex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ipaddress.h"
#include "tests/support/bytes.h"
#include "tests/support/stream_annex.h"

namespace {

using vxtest::hex;
using vxtest::PlainUdp;

// Notes the payload of every own datagram of type 11 (the end marker).
class Marker : public UDPMessageHandler {
public:
    void handle(UDPMessage* m) override {
        std::string payload(size_t(m->length), '\0');
        if (m->length) m->stream->readAll(&payload[0], unsigned(m->length));
        seen.push_back(payload);
    }
    std::vector<std::string> seen;
};

class VNPAnnexTest : public vxtest::StreamAnnexTest {
protected:
    void SetUp() override {
        StreamAnnexTest::SetUp();
        annex_->setHandler(40, &marker_);  // a type without a minimum length
        service_.setHandler(0x4E, &handler_);
    }
    // Sends the end marker from the sender and runs rounds until the
    // socket handled it: everything sent before it has been handled too.
    void drain(PlainUdp& from, const std::string& name) {
        from.sendTo(port_, "\xe3\x28" + name);
        ASSERT_TRUE(runUntil([&] { return !marker_.seen.empty() && marker_.seen.back() == name; }));
    }

    Marker marker_;
    vxtest::RecordingHandler handler_;
};

TEST_F(VNPAnnexTest, ForeignDatagramsAreShownByteByByteOnlyInVerboseMode) {
    struct {
        bool verbose;
        std::string datagram;
        std::vector<std::string> lines;
    } cases[] = {
        {true, "\x05\x06\x07", {"Buffer length: 3", "5", "6", "7", "--"}},
        {true, std::string("\x00\xff", 2), {"Buffer length: 2", "0", "255", "--"}},
        {false, "\x05\x06\x07", {}},
        // The protocol byte makes it the network's own: never shown.
        {true, "\xe3\x0c", {}},
    };
    PlainUdp sender("127.0.0.1");
    for (const auto& c : cases) {
        ui_.setVerbose(c.verbose);
        ui_.lines.clear();
        sender.sendTo(port_, c.datagram);
        drain(sender, "end");
        EXPECT_EQ(c.lines, ui_.lines) << c.verbose << " " << c.datagram.size();
    }
    ui_.setVerbose(false);
    EXPECT_TRUE(handler_.seen.empty());
}

TEST_F(VNPAnnexTest, ForeignDatagramsReachTheStreamOfTheirSendersAddress) {
    PlainUdp peer("127.0.0.2"), samePeerOtherPort("127.0.0.2"), stranger("127.0.0.3");
    VNPConnection* stream = streamTo(peer);
    ASSERT_EQ(stream, annex_->findStream(peer.ipv4()));

    stranger.sendTo(port_, std::string("\x4e\x01\x00" "s", 4));
    peer.sendTo(port_, std::string("\x4e\x01\x00" "p", 4));
    samePeerOtherPort.sendTo(port_, std::string("\x4e\x01\x00" "q", 4));
    drain(stranger, "a");
    drain(peer, "b");
    drain(samePeerOtherPort, "c");
    EXPECT_EQ((std::vector<std::string>{"78 010070", "78 010071"}), handler_.seen);
    EXPECT_EQ((std::vector<std::string>{"VNPConnection::processMsg 78", "VNPConnection::processMsg 78"}),
              ui_.lines);
    EXPECT_EQ(2, stream->receivedCount());
}

TEST_F(VNPAnnexTest, OneStreamPerAddressAndOnlyItsOwnEntryLeaves) {
    PlainUdp peer("127.0.0.2"), other("127.0.0.2");
    auto* first = new VNPConnection(peer.ipv4(), peer.port(), false);
    auto* second = new VNPConnection(other.ipv4(), other.port(), false);
    EXPECT_EQ(1, annex_->streamCount());
    EXPECT_EQ(second, annex_->findStream(peer.ipv4()));
    delete first;  // replaced: the newer entry stays
    EXPECT_EQ(second, annex_->findStream(peer.ipv4()));
    annex_->addStream(nullptr);
    annex_->removeStream(nullptr);
    EXPECT_EQ(1, annex_->streamCount());
    delete second;
    EXPECT_EQ(0, annex_->streamCount());
    EXPECT_EQ(nullptr, annex_->findStream(peer.ipv4()));
}

TEST_F(VNPAnnexTest, AStreamKeepsTheAddressItsDatagramsComeFrom) {
    PlainUdp peer("127.0.0.2");
    VNPConnection* stream = streamTo(peer);
    const std::string hash = "x:0123456789abcdef0123456789abcdef";
    // A greeting whose record cannot be read (5 tags announced, none
    // there) claiming 6.6.6.6, then a good one claiming 1.2.3.4.
    const std::string bad = vxtest::py_pack("<BB16sIHIIH", {"1", "16", hash, "0x06060606", "4662", "5", "0", "0"});
    const std::string good = vxtest::py_pack("<BB16sIHIIH", {"1", "16", hash, "0x04030201", "4662", "0", "0", "0"});
    const std::string probe("\x78\x00", 2);
    for (const std::string& d : {bad, good, probe}) {
        const int before = stream->receivedCount();
        peer.sendTo(port_, d);
        ASSERT_TRUE(runUntil([&] { return stream->receivedCount() > before; })) << hex(d);
        EXPECT_EQ(peer.ipv4(), stream->peerIp()) << hex(d);
        EXPECT_EQ(peer.ipv4(), stream->userMeta()->address()) << hex(d);
        EXPECT_EQ(stream, annex_->findStream(peer.ipv4())) << hex(d);
        EXPECT_EQ(1, annex_->streamCount());
    }
    EXPECT_EQ(0x04030201u, stream->userMeta()->claimedAddress());
    // A peer announcing another address (opcode 77's handler) moves nothing.
    stream->setRemoteIp(0x06060606u);
    EXPECT_EQ(peer.ipv4(), stream->peerIp());
    EXPECT_EQ(stream, annex_->findStream(peer.ipv4()));
    // Gone from the pool, gone from the map.
    pool_->remove(stream);
    pool_->processPending();
    EXPECT_EQ(0, annex_->streamCount());
    EXPECT_EQ(nullptr, annex_->findStream(peer.ipv4()));
    EXPECT_EQ(nullptr, annex_->findStream(0x06060606u));
}

TEST_F(VNPAnnexTest, ASocketDeletedBeforeItsStreamsLeavesNoneHoldingIt) {
    PlainUdp peer("127.0.0.2");
    VNPConnection* stream = streamTo(peer);
    stream->sendProbe();
    pool_->remove(annex_);
    pool_->processPending();  // the socket is deleted here
    EXPECT_EQ(nullptr, gateway_->annex());
    EXPECT_TRUE(stream->closing());
    EXPECT_EQ(nullptr, stream->socket());
    stream->setSendCredit(5);
    EXPECT_FALSE(stream->doTask());  // leaves the pool instead of sending
    pool_->processPending();
    EXPECT_EQ(0, pool_->memberCount());
    // A stream made while no socket is open sends nothing and is harmless.
    auto* orphan = new VNPConnection(peer.ipv4(), peer.port(), false);
    orphan->sendProbe();
    orphan->setSendCredit(3);
    EXPECT_FALSE(orphan->sendNext());
    delete orphan;
}

}  // namespace
