// The serverless socket with UDP peer streams, over loopback: foreign
// datagrams are shown byte by byte only in verbose mode, and reach the
// stream of their sender's address (whatever its port); one stream per
// address; a socket that goes first leaves no stream holding it.
#include "serverless/vnpannex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ipaddress.h"
#include "tests/support/stream_annex.h"

namespace {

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
