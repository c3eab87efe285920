// UDP peer streams over a loopback serverless socket: what each stream
// datagram does, the probe and keep-alive timers (driven by the elapsed
// times the test hands in), the paced sending, wrapped frames sent without
// their header, and a whole exchange with a Python peer built from the
// datagram table.
#include "serverless/vnpconnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash128.h"
#include "tests/support/background_child.h"
#include "tests/support/bytes.h"
#include "tests/support/own_identity.h"
#include "tests/support/sandbox.h"
#include "tests/support/stream_annex.h"

namespace {

using vxtest::hex;
using vxtest::py_pack;
using vxtest::PlainUdp;

// Exercises VNPConnection from both sides: feed() passes datagrams straight to processMsg(), while
// PlainUdp peers receive what the stream sends over loopback. Probes, keep-alives and wrapped
// frames wait in one packet queue, which doTask() empties as far as the send credit allows. Timers
// move only by the milliseconds given to clock() or to the pool's doTask(), so the tests can check
// the exact step at which one fires. The last test joins these parts in an exchange with a Python
// child process.
constexpr char kOwnHash[] = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
constexpr int kOwnPort = 4777;
constexpr char kFileHash[] = "0f0e0d0c0b0a09080706050403020100";
// The lowest byte, 0x7F, is the 127 and the highest, 0x02, the final 2: network order as a
// little-endian machine loads it.
constexpr uint32_t kPeerIp = 0x0200007Fu;  // 127.0.0.2, raw

class VNPConnectionTest : public vxtest::StreamAnnexTest {
protected:
    void SetUp() override {
        StreamAnnexTest::SetUp();
        vxtest::setOwnIdentity(kOwnHash, kOwnPort);
        // Types 70 and 78 are what the stream passes on to the service here; recording them shows
        // which datagrams got through and in what shape.
        for (int opcode : {70, 78}) service_.setHandler(opcode, &handler_);
    }
    // Hands one datagram to the stream as the socket would.
    static void feed(VNPConnection* stream, std::string datagram) {
        zu_ram_file_class in(&datagram[0], unsigned(datagram.size()), 0);
        // Reading the opcode first leaves the file at the payload, but the length passed on still
        // covers the whole datagram, opcode included.
        int opcode = in.read_8();
        stream->processMsg(opcode, int(datagram.size()), &in);
    }
    // The first-message flag, as a refused greeting leaves it.
    static void greet(VNPConnection* stream) { feed(stream, std::string("\x4c\x00", 2)); }

    vxtest::RecordingHandler handler_;
};

TEST_F(VNPConnectionTest, EachStreamDatagramDoesWhatItsOpcodeSays) {
    PlainUdp peer("127.0.0.2");
    VNPConnection* stream = streamTo(peer);
    const std::string data(100, '\x5a');
    const std::string block = py_pack("<BI", {"0x7a", "4096"}) + data;
    // The rows share one stream, so their order matters: the same block is ignored in the first
    // row and handled once the third has named a file. A handled block becomes a type 70 message
    // with the file hash, the start, the end (4096 + 100 = 4196) and the data. A block without
    // data is still passed on, with its end equal to its start.
    struct {
        std::string datagram;
        std::vector<std::string> handled;
    } cases[] = {
        {block, {}},                               // no file named yet
        {std::string("\x7b\x01\x02", 3), {}},      // shorter than a hash
        {"\x7b" + vxtest::unhex(kFileHash), {}},
        {std::string("\x7a\x00\x10", 3), {}},      // shorter than its header
        {std::string("\x78\x01", 2), {}},
        {py_pack("<BI", {"0x79", "7"}), {}},
        {block, {"70 " + hex(py_pack("<16sII100s", {std::string("x:") + kFileHash, "4096", "4196",
                                                     "x:" + hex(data)}))}},
        {py_pack("<BI", {"0x7a", "0"}), {"70 " + hex(py_pack("<16sII", {std::string("x:") + kFileHash, "0",
                                                                        "0"}))}},
        {std::string("\x4e\x02\x00hi", 5), {"78 02006869"}},
    };
    int count = 0;
    for (const auto& c : cases) {
        handler_.seen.clear();
        feed(stream, c.datagram);
        ++count;
        EXPECT_EQ(c.handled, handler_.seen) << hex(c.datagram);
        // Datagrams that are ignored or too short count as received too.
        EXPECT_EQ(count, stream->receivedCount());
    }
    EXPECT_EQ(kFileHash, hex(std::string(reinterpret_cast<const char*>(stream->fileHash().data), 16)));
    EXPECT_FALSE(stream->greeted());
    ASSERT_FALSE(ui_.lines.empty());
    EXPECT_EQ("VNPConnection::processMsg 122", ui_.lines.front());
}

TEST_F(VNPConnectionTest, ProbesDoubleTheirIntervalUntilTheStreamCloses) {
    PlainUdp peer("127.0.0.2");
    auto* stream = new VNPConnection(peer.ipv4(), peer.port(), false);
    // A user keeps the idle limit (which ends an unused peer connection at
    // 60 s) out of the way.
    stream->addUser();
    std::vector<int> intervals;
    int elapsed = 0;
    // The upper limit only ends the loop if the stream fails to close; the expected run is 65541
    // ms.
    while (!stream->closing() && elapsed < 200000) {
        const int before = stream->queuedPackets();
        stream->clock(1);
        ++elapsed;
        if (stream->queuedPackets() > before) intervals.push_back(stream->probeInterval());
    }
    std::vector<int> expected;
    // Twelve probes, each noted with the interval already doubled: the first follows the 8 ms
    // interval and is recorded as 16. When the thirteenth interval, 32768, runs out, the stream
    // closes instead of probing.
    for (int i = 16; i <= 32768; i *= 2) expected.push_back(i);
    EXPECT_EQ(expected, intervals);
    EXPECT_TRUE(stream->closing());
    EXPECT_EQ(65536, stream->probeInterval());
    // Each interval runs out one millisecond after it is reached.
    EXPECT_EQ(8 + 16 + 32 + 64 + 128 + 256 + 512 + 1024 + 2048 + 4096 + 8192 + 16384 + 32768 + 13, elapsed);
    delete stream;
}

TEST_F(VNPConnectionTest, AProbeSaysWhetherThePeerHasGreeted) {
    PlainUdp peer("127.0.0.2");
    VNPConnection* stream = streamTo(peer);
    // Both probes are still queued when the greeting arrives, yet this one goes out with 0, so the
    // answer is fixed when the probe is made, not when it is sent.
    stream->sendProbe();
    greet(stream);
    stream->sendProbe();
    EXPECT_EQ((std::vector<std::string>{std::string("\x78\x00", 2), std::string("\x78\x01", 2)}),
              received(peer, stream, 2));
}

TEST_F(VNPConnectionTest, AKeepAliveGoesEachTimeTheTimerPasses10000AfterTheGreeting) {
    PlainUdp peer("127.0.0.2");
    VNPConnection* stream = streamTo(peer);
    // One large step queues a single probe, however many intervals it spans.
    stream->clock(10001);  // before the greeting: probes only
    EXPECT_EQ(1, stream->queuedPackets());
    EXPECT_EQ(0, stream->keepAliveTimer());
    greet(stream);
    struct {
        int elapsed;
        int queued;  // keep-alives queued after the step
        int timer;
    } steps[] = {{10000, 0, 10000}, {1, 1, 0}, {5000, 1, 5000}, {5000, 1, 10000}, {1, 2, 0}, {10001, 3, 0}};
    for (const auto& s : steps) {
        stream->clock(s.elapsed);
        // The 1 is the probe queued before the greeting. No further probe joins it, so after the
        // greeting the queue grows by keep-alives alone.
        EXPECT_EQ(1 + s.queued, stream->queuedPackets()) << s.elapsed;
        EXPECT_EQ(s.timer, stream->keepAliveTimer()) << s.elapsed;
    }
    // got[0] is that early probe; the three keep-alives follow it.
    const std::vector<std::string> got = received(peer, stream, 4);
    ASSERT_EQ(4u, got.size());
    // The first counts the greeting; each resets the count.
    EXPECT_EQ(py_pack("<BI", {"0x79", "1"}), got[1]);
    EXPECT_EQ(py_pack("<BI", {"0x79", "0"}), got[2]);
    EXPECT_EQ(py_pack("<BI", {"0x79", "0"}), got[3]);
}

TEST_F(VNPConnectionTest, SendingTakesOneStepOfCreditPerDatagram) {
    // Each datagram costs 1 and sending stops at a credit of 1, so a credit of 5 sends four and 3
    // sends two. When the queue empties first, the rest is dropped to 1 (7 with two queued, 10
    // with none), so idle time cannot save up a burst. A credit of 0 stays 0.
    struct {
        int credit;
        int queued;
        int sent;
        int creditAfter;
    } cases[] = {{5, 4, 4, 1}, {3, 4, 2, 1}, {10, 0, 0, 1}, {1, 2, 0, 1}, {0, 1, 0, 0}, {7, 2, 2, 1}};
    for (const auto& c : cases) {
        // A new peer for each case, so that a late datagram cannot be counted in the next one.
        PlainUdp peer("127.0.0.2");
        auto* stream = new VNPConnection(peer.ipv4(), peer.port(), false);
        for (int i = 0; i < c.queued; ++i) stream->sendProbe();
        stream->setSendCredit(c.credit);
        EXPECT_TRUE(stream->doTask());
        EXPECT_EQ(c.queued - c.sent, stream->queuedPackets()) << c.credit << "/" << c.queued;
        EXPECT_EQ(c.creditAfter, stream->sendCredit()) << c.credit << "/" << c.queued;
        int arrived = 0;
        std::string d;
        if (c.sent > 0) {
            EXPECT_TRUE(vxtest::wait_until([&] {
                while (peer.poll(d)) ++arrived;
                return arrived >= c.sent;
            }));
        }
        while (peer.poll(d)) ++arrived;
        // The extra poll after the wait also counts datagrams beyond the expected number.
        EXPECT_EQ(c.sent, arrived);
        delete stream;
    }
}

TEST_F(VNPConnectionTest, AWrappedFrameGoesOutAsItsOpcodeAndPayload) {
    PlainUdp peer("127.0.0.2");
    VNPConnection* stream = streamTo(peer);
    auto* frame = new TCPPacket(3, 0xE3);
    frame->payload().write("\x4e\x41\x42", 3);
    frame->finalize();
    // The 5 bytes in front are the protocol byte and a four-byte length of 3. A datagram has its
    // own length, so the stream sends only the opcode and the payload.
    ASSERT_EQ(py_pack("<BIBBB", {"0xe3", "3", "0x4e", "0x41", "0x42"}), std::string(frame->bytes(), 8));
    stream->queuePacket(frame);
    EXPECT_EQ((std::vector<std::string>{"\x4e\x41\x42"}), received(peer, stream, 1));
}

TEST_F(VNPConnectionTest, ACloseMarkerEndsTheStreamAndItLeavesTheSocket) {
    PlainUdp peer("127.0.0.2");
    VNPConnection* stream = streamTo(peer);
    zu_str text;
    EXPECT_EQ(0u, std::string(stream->describe(text)).find("VNP: "));
    EXPECT_TRUE(stream->isVNPStream());
    stream->sendProbe();
    // The probe queued before this must still go out; the stream leaves the socket only
    // afterwards.
    stream->close();
    EXPECT_EQ(1u, received(peer, stream, 1).size());
    ASSERT_TRUE(runUntil([&] { return annex_->streamCount() == 0; }, 2));
    EXPECT_EQ(1, pool_->memberCount());  // the socket alone
}

TEST_F(VNPConnectionTest, APythonPeerGreetsSendsBlocksAndCountsTheKeepAlive) {
    vxtest::BackgroundChild peer({"python3", vxtest::support_path("stream_peer.py"), std::to_string(port_),
                                  "--expect-hash", kOwnHash, "--expect-port", std::to_string(kOwnPort),
                                  "--file-hash", kFileHash, "--block-start", "4096", "--block-len", "100"});
    // The child prints its port after "FROM ", and the stream needs that port before it can be
    // made.
    ASSERT_TRUE(peer.wait_for_output("\n"));
    const std::string from = peer.out().substr(peer.out().find("FROM ") + 5);
    auto* stream = new VNPConnection(kPeerIp, std::stoi(from), false);
    stream->connect(pool_.get());
    pool_->processPending();

    // The first probe goes out after 8 ms; no time passes while the peer
    // answers, so that the keep-alive comes only when the test says.
    pool_->doTask(9);
    ASSERT_TRUE(vxtest::wait_until([&] {
        // Time advances by 2 ms only while a packet waits to be sent. The other rounds pass 0,
        // which lets datagrams come in without moving the keep-alive timer.
        pool_->doTask(stream->queuedPackets() > 0 ? 2 : 0);
        return handler_.seen.size() >= 2;
    }));
    EXPECT_TRUE(stream->greeted());
    EXPECT_EQ(stream, service_.findConnection(stream->userMeta()));
    const std::string data(100, '\x5a');
    EXPECT_EQ((std::vector<std::string>{
                  "70 " + hex(py_pack("<16sII100s", {std::string("x:") + kFileHash, "4096", "4196",
                                                     "x:" + hex(data)})),
                  "78 02006869"}),
              handler_.seen);
    pool_->doTask(10001);
    vxtest::ChildResult r = peer.finish();
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The probe was made before the greeting, hence 0; the keep-alive reports the datagrams
    // received so far, the greeting among them.
    EXPECT_NE(std::string::npos, r.out.find("PROBE 0\nANSWER ok\nKEEPALIVE 7\n")) << r.out;
}

}  // namespace
