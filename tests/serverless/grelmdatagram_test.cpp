// The serverless datagrams: every type written through a loopback socket
// and compared with the bytes Python's struct makes from the layouts, read
// back from those bytes, the length table, the verify check word against
// zlib.crc32, and the readers under the damaged-input table.
#include "serverless/grelmdatagram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/hvconnection.h"
#include "net/ipaddress.h"
#include "net/socketpool.h"
#include "net/udpannex.h"
#include "serverless/grelmhandlers.h"
#include "serverless/service.h"
#include "serverless/servicesearch.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/plain_udp.h"
#include "tests/support/real_clock.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"
#include "zumin/tcpip.h"

namespace {

namespace D = GrelmDatagram;

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1, raw
// The two ids are each other's bytes in reverse, so a swapped id or a reversed byte order shows up
// in the comparisons.
const char kA[] = "00112233445566778899aabbccddeeff";
const char kB[] = "ffeeddccbbaa99887766554433221100";
const char kLoc[] = "bcp://1.2.3.4:4662";

Node nodeOf(const char* idHex, uint32_t ipv4, int port, int type) {
    Node n;
    n.id = Hash128::fromHex(idHex);
    n.ipv4 = ipv4;
    n.port = port;
    n.type = type;
    return n;
}

// 1.2.3.4:4000 with type 3, and 5.6.7.8:5000 with type 0.
const Node kNodeA = nodeOf(kA, 0x04030201u, 4000, 3);
// The types differ so the tests can tell a record byte that was carried over (3 or 0) from one
// that a reader replaced with 1.
const Node kNodeB = nodeOf(kB, 0x08070605u, 5000, 0);

// The Python values of a node record ("16s4sHB"), its IPv4 as the octets.
std::vector<std::string> recordValues(const char* idHex, const char* octetsHex, int port, int type) {
    // A record takes 16 + 4 + 2 + 1 = 23 bytes. The "x:" prefix marks raw bytes given in hex, "s:"
    // marks text, and plain digits are numbers. The address is given as octets because it travels
    // in that order: raw 0x04030201 goes out as 01 02 03 04.
    return {std::string("x:") + idHex, std::string("x:") + octetsHex, std::to_string(port), std::to_string(type)};
}
const std::vector<std::string> kRecordA = recordValues(kA, "01020304", 4000, 3);
const std::vector<std::string> kRecordB = recordValues(kB, "05060708", 5000, 0);

// Flattens the parts in order, since Python wants one value for each code of the format string.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One entry serves both the search result and the publish case, which share a payload layout.
Service entrySample() {
    Service s;
    s.serviceId = Hash128::fromHex(kA);
    s.descId = Hash128::fromHex(kB);
    s.setOrAddTag("loc", kLoc, MetaTag::kString);
    return s;
}
// The entry's Python form: ids, u32 1, string tag "loc".
const char kEntryFormat[] = "16s16sIBH3sH18s";
// The 3 and the 18 are the lengths of "loc" and of the address text behind them, so a change to
// kLoc must also change the 18 here and in the format.
const std::vector<std::string> kEntryValues = {std::string("x:") + kA, std::string("x:") + kB, "1", "2", "3",
                                               "s:loc", "18", std::string("s:") + kLoc};

// One message type: how this client writes it and how Python packs it.
struct Case {
    int type;
    // Takes the annex to send through, then the raw IPv4 and the port of the receiver.
    std::function<void(UDPAnnex*, uint32_t, int)> write;
    std::string format;  // after "<BB" (protocol byte, type)
    // One entry for each code in the format; empty for a message that is only protocol byte and
    // type.
    std::vector<std::string> values;
};

// The entries must stay in ascending type order without gaps, because the write test pairs sent
// and expected datagrams by index and counts 29 of them.
std::vector<Case> cases() {
    // The lambdas capture this by value, as they run after the function has returned.
    const Hash128 a = Hash128::fromHex(kA);
    const std::string R = "16s4sHB";
    return {
        {D::kConnect, [](UDPAnnex* x, uint32_t i, int p) { D::sendConnect(x, i, p, kNodeA); }, R, kRecordA},
        {D::kConnectReply,
         [](UDPAnnex* x, uint32_t i, int p) {
             // The writer appends the sender's own record after the contacts, so one contact gives
             // a count of 2, with kNodeB first and kNodeA last.
             NodeList contacts;
             contacts.addCopy(&kNodeB, false);
             D::sendConnectReply(x, i, p, contacts, kNodeA);
         },
         "H" + R + R, concat({{"2"}, kRecordB, kRecordA})},
        {D::kPublicize, [](UDPAnnex* x, uint32_t i, int p) { D::sendPublicize(x, i, p, kNodeA); }, R, kRecordA},
        {D::kPublicizeAck, [](UDPAnnex* x, uint32_t i, int p) { D::sendPublicizeAck(x, i, p); }, "", {}},
        {D::kRouteRequest, [a](UDPAnnex* x, uint32_t i, int p) { D::sendRouteRequest(x, i, p, 7, a); }, "B16s",
         {"7", std::string("x:") + kA}},
        {D::kRouteReply,
         [a](UDPAnnex* x, uint32_t i, int p) {
             // Unlike the connect reply, no record is added for the sender, and the count is a
             // single byte after the 16-byte target.
             NodeList nodes;
             nodes.addCopy(&kNodeB, false);
             D::sendRouteReply(x, i, p, a, nodes);
         },
         "16sB" + R, concat({{std::string("x:") + kA, "1"}, kRecordB})},
        {D::kSearch,
         [](UDPAnnex* x, uint32_t i, int p) {
             // The capital letter is deliberate: the expected id is taken from "beatles", so the
             // id must not depend on case.
             ServiceSearch* s = new ServiceSearch("Beatles");
             s->startIndex = 5;
             s->maximumCount = 50;
             // A new search needs a reference before it is used; the release after sending is the
             // last one and deletes it.
             s->retain();
             D::sendSearch(x, i, p, s);
             s->release();
         },
         "16sBHH", {"x:" + ServiceSearch("beatles").searchId.toHexString(), "0", "5", "50"}},
        {D::kSearchResult,
         [](UDPAnnex* x, uint32_t i, int p) {
             Service s = entrySample();
             D::sendSearchResult(x, i, p, &s);
         },
         kEntryFormat, kEntryValues},
        {D::kSearchEnd, [a](UDPAnnex* x, uint32_t i, int p) { D::sendSearchEnd(x, i, p, a, 99, 150); }, "16sHH",
         {std::string("x:") + kA, "99", "150"}},
        {D::kPublish,
         [](UDPAnnex* x, uint32_t i, int p) {
             Service s = entrySample();
             D::sendPublish(x, i, p, &s);
         },
         kEntryFormat, kEntryValues},
        {D::kPublishAck, [a](UDPAnnex* x, uint32_t i, int p) { D::sendPublishAck(x, i, p, a, 300); }, "16sB",
         {std::string("x:") + kA, "255"}},
        {D::kBuddyRequestFirstForm,
         [](UDPAnnex* x, uint32_t i, int p) { D::sendBuddyRequestFirstForm(x, i, p, kNodeA); }, R, kRecordA},
        {D::kBuddyAccepted, [](UDPAnnex* x, uint32_t i, int p) { D::sendBuddyAccepted(x, i, p, 4662); }, "H",
         {"4662"}},
        {D::kBuddyRefused, [](UDPAnnex* x, uint32_t i, int p) { D::sendBuddyRefused(x, i, p); }, "", {}},
        {D::kCallBack, [a](UDPAnnex* x, uint32_t i, int p) { D::sendCallBack(x, i, p, a, 4662); }, "16sH",
         {std::string("x:") + kA, "4662"}},
        {D::kCallBackRelayed, [a](UDPAnnex* x, uint32_t i, int p) { D::sendCallBackRelayed(x, i, p, a); }, "16s",
         {std::string("x:") + kA}},
        {D::kCallBackUnknown, [a](UDPAnnex* x, uint32_t i, int p) { D::sendCallBackUnknown(x, i, p, a); }, "16s",
         {std::string("x:") + kA}},
        {D::kFirewallTest, [](UDPAnnex* x, uint32_t i, int p) { D::sendFirewallTest(x, i, p, 4662); }, "H",
         {"4662"}},
        {D::kYourAddress, [](UDPAnnex* x, uint32_t i, int p) { D::sendYourAddress(x, i, p, 0x04030201u); }, "4s",
         {"x:01020304"}},
        {D::kFirewallOpen, [](UDPAnnex* x, uint32_t i, int p) { D::sendFirewallOpen(x, i, p); }, "", {}},
        {D::kFirewallClosed, [](UDPAnnex* x, uint32_t i, int p) { D::sendFirewallClosed(x, i, p); }, "", {}},
        // The verify pair: version and record here; filler and check word
        // are compared on their own.
        {D::kVerify, [](UDPAnnex* x, uint32_t i, int p) { D::sendVerify(x, i, p, 10300, kNodeA); }, "I" + R,
         concat({{"10300"}, kRecordA})},
        {D::kVerifyReply, [](UDPAnnex* x, uint32_t i, int p) { D::sendVerifyReply(x, i, p, 10300, kNodeB); },
         "I" + R, concat({{"10300"}, kRecordB})},
        {D::kSuspect, [](UDPAnnex* x, uint32_t i, int p) { D::sendSuspect(x, i, p, kNodeB); }, R, kRecordB},
        {D::kBuddyCountRequest, [](UDPAnnex* x, uint32_t i, int p) { D::sendBuddyCountRequest(x, i, p); }, "", {}},
        {D::kBuddyCountReply, [](UDPAnnex* x, uint32_t i, int p) { D::sendBuddyCountReply(x, i, p, 7); }, "I",
         {"7"}},
        {D::kBuddyRequest, [](UDPAnnex* x, uint32_t i, int p) { D::sendBuddyRequest(x, i, p, kNodeA); }, "H" + R,
         concat({{"2"}, kRecordA})},
        {D::kCallBackByPort, [a](UDPAnnex* x, uint32_t i, int p) { D::sendCallBackByPort(x, i, p, a, 0); },
         "16sH", {std::string("x:") + kA, "0"}},
        {D::kCallBackBuddyAddress,
         [a](UDPAnnex* x, uint32_t i, int p) { D::sendCallBackBuddyAddress(x, i, p, a, 0x04030201u, 5000); },
         "16s4sH", {std::string("x:") + kA, "x:01020304", "5000"}},
    };
}

// The Python bytes of every case, in order.
std::vector<std::string> pythonBytes(const std::vector<Case>& all) {
    // The packs go to Python in one batch, and the answers are used by the same index as the
    // cases.
    std::vector<std::vector<std::string>> packs;
    for (const Case& c : all) {
        // The "<" makes Python pack little-endian and without padding, so the fields follow each
        // other directly as they do on the wire.
        std::vector<std::string> pack = {"<BB" + c.format, "0xE3", std::to_string(c.type)};
        pack.insert(pack.end(), c.values.begin(), c.values.end());
        packs.push_back(pack);
    }
    return vxtest::py_pack_many(packs);
}

// A received datagram over a copy of its bytes, as the annex hands it on:
// the stream after the type byte, ending with the datagram.
class Received {
public:
    // The stream is given the exact datagram size, so a read past the payload hits the end of the
    // stream and is not served from the spare byte of the buffer.
    explicit Received(const std::string& datagram, int fromPort = 4321)
        : bytes_(new char[datagram.size() + 1]), stream_(bytes_.get(), unsigned(datagram.size()), 0) {
        memcpy(bytes_.get(), datagram.data(), datagram.size());
        // Skips the protocol byte and the type byte; the readers expect to start at the payload.
        stream_.seek(2);
        from_.reset(zu_tcpip_protocol::resolve_plain(zu_str("127.0.0.1")));
        from_->set_port(fromPort);
        // The cast keeps a type byte above 127 from turning negative. A datagram without a type
        // byte gets opcode 0.
        message_.opcode = datagram.size() > 1 ? uint8_t(datagram[1]) : 0;
        message_.stream = &stream_;
        message_.sender = from_.get();
        // The length counts the payload only. It is negative for a datagram of fewer than two
        // bytes, so callers must not build one from such input and pass it to a reader.
        message_.length = int(datagram.size()) - 2;
    }
    UDPMessage* operator->() { return &message_; }
    UDPMessage* get() { return &message_; }

private:
    // The stream is built on this buffer, so the buffer has to be declared first. The message
    // points at the stream and the address, so it is valid only as long as this object lives.
    std::unique_ptr<char[]> bytes_;
    zu_ram_file_class stream_;
    std::unique_ptr<zu_tcpip_address> from_;
    UDPMessage message_;
};

class GrelmDatagramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made once and then kept for the later tests of the process.
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    }
    vxtest::CaptureUI ui_;
};

TEST_F(GrelmDatagramTest, EveryTypeIsWrittenAsPythonPacksIt) {
    const std::vector<Case> all = cases();
    ASSERT_EQ(29u, all.size());  // types 10 to 38
    const std::vector<std::string> expected = pythonBytes(all);

    vxtest::PlainUdp peer;
    // The pool takes this annex over, so the test never deletes it.
    auto* annex = new UDPDynamicAnnex(0, 0, D::kProtocol);
    SocketPool pool;
    pool.add(annex);
    pool.processPending();
    // The datagrams are all queued before any pool round runs; the loop below sends them and
    // collects what reaches the peer.
    for (const Case& c : all) c.write(annex, kLoopback, peer.port());
    std::vector<std::string> got;
    // The clock is a captured copy that moves on with each call, hence the mutable lambda; every
    // round is told the real time passed since the last one.
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        pool.doTask(clock.next());
        std::string d;
        while (peer.poll(d)) got.push_back(d);
        return got.size() == all.size();
    }));

    std::vector<std::string> verifyDatagrams;
    // Pairs the datagrams by position, which needs them to arrive in the order they were written.
    for (size_t i = 0; i < all.size(); ++i) {
        const int type = all[i].type;
        SCOPED_TRACE("type " + std::to_string(type));
        if (type == D::kVerify || type == D::kVerifyReply) {
            // A verify datagram is 49 bytes: 2 of frame, 4 of version and 23 of record make the 29
            // that Python packed, then come 16 of filler and 4 of check word. Only the first 29
            // can be compared directly.
            ASSERT_EQ(size_t(D::kVerifyDatagram), got[i].size());
            EXPECT_EQ(vxtest::hex(expected[i]), vxtest::hex(got[i].substr(0, expected[i].size())));
            verifyDatagrams.push_back(got[i]);
            continue;
        }
        EXPECT_EQ(vxtest::hex(expected[i]), vxtest::hex(got[i]));
        // The length table must accept what this client itself sends; it is given the payload
        // without the two frame bytes.
        EXPECT_TRUE(D::fits(type, got[i].data() + 2, int(got[i].size()) - 2));
    }

    // The check word: zlib.crc32 of bytes 0..44 seeded with the verify
    // seed, little-endian in bytes 45..48.
    vxtest::ChildOptions input;
    for (const std::string& d : verifyDatagrams) input.input += vxtest::hex(d.substr(0, 45)) + "\n";
    vxtest::ChildResult crc = vxtest::run_python(
        "zlib_ref.py", {"crc32", std::to_string(HVConnection::kVerifyCheckSeed)}, input);
    ASSERT_EQ(0, crc.status) << crc.err;
    // Two lines, each of 8 hex digits and a newline.
    ASSERT_EQ(2u * 9, crc.out.size());
    for (size_t i = 0; i < verifyDatagrams.size(); ++i) {
        const std::string word = crc.out.substr(9 * i, 8);
        // Python prints the word with the high byte first, so the digit pairs are turned round:
        // "12345678" becomes "78563412".
        const std::string le = word.substr(6, 2) + word.substr(4, 2) + word.substr(2, 2) + word.substr(0, 2);
        EXPECT_EQ(le, vxtest::hex(verifyDatagrams[i].substr(45)));
        Received r(verifyDatagrams[i]);
        uint32_t version = 0;
        Node n;
        // Starts false so that the true below must come from the reader.
        bool ok = false;
        ASSERT_TRUE(D::readVerify(r.get(), version, n, ok));
        EXPECT_TRUE(ok);
        EXPECT_EQ(10300u, version);
        // Index 0 is the verify with kNodeA, type 3, and index 1 the reply with kNodeB, type 0.
        // The other record readers in this file would give 1.
        EXPECT_EQ(i == 0 ? 3 : 0, n.type);  // the verify's record keeps its byte
    }
    // Any other byte in the covered range breaks the word.
    std::string bad = verifyDatagrams[0];
    // Byte 40 lies in the filler, between the record and the check word. One flipped bit there
    // leaves the layout readable, so the reader still answers true and reports the mismatch only
    // through ok.
    bad[40] ^= 1;
    Received r(bad);
    uint32_t version = 0;
    Node n;
    bool ok = true;
    ASSERT_TRUE(D::readVerify(r.get(), version, n, ok));
    EXPECT_FALSE(ok);
}

TEST_F(GrelmDatagramTest, ReadersTakeThePythonBytes) {
    const std::vector<Case> all = cases();
    const std::vector<std::string> bytes = pythonBytes(all);
    // Looks the bytes up by type; a type without a case would give an empty string.
    auto at = [&](int type) {
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].type == type) return bytes[i];
        return std::string();
    };
    const Hash128 a = Hash128::fromHex(kA), b = Hash128::fromHex(kB);

    {  // Received records are typed 1, whatever byte they carry.
        Received r(at(D::kConnect));
        Node n;
        ASSERT_TRUE(D::readConnect(r.get(), n));
        EXPECT_TRUE(n.id.equals(a));
        EXPECT_EQ(0x04030201u, n.ipv4);
        EXPECT_EQ(4000, n.port);
        EXPECT_EQ(1, n.type);
    }
    {
        Received r(at(D::kPublicize), 6543);
        Node n;
        uint32_t ip = 0;
        int port = 0;
        ASSERT_TRUE(D::readPublicize(r.get(), n, ip, port));
        EXPECT_EQ(1, n.type);
        EXPECT_EQ(kLoopback, ip);
        EXPECT_EQ(6543, port);
    }
    // Both replies carry a list of records but differ in what leads it: a two-byte count alone, or
    // a target id and a one-byte count.
    for (int type : {int(D::kConnectReply), int(D::kRouteReply)}) {
        Received r(at(type));
        NodeList out;
        Hash128 target;
        ASSERT_TRUE(type == D::kConnectReply ? D::readConnectReply(r.get(), out)
                                             : D::readRouteReply(r.get(), target, out));
        // The connect reply holds the contact and the record of its sender; the route reply holds
        // the contact only.
        ASSERT_EQ(type == D::kConnectReply ? 2 : 1, out.count());
        EXPECT_TRUE(out.nodeAt(0)->id.equals(b));
        EXPECT_EQ(5000, out.nodeAt(0)->port);
        for (int i = 0; i < out.count(); ++i) EXPECT_EQ(1, out.nodeAt(i)->type);
        if (type == D::kRouteReply) {
            EXPECT_TRUE(target.equals(a));
        }
    }
    {
        Received r(at(D::kRouteRequest));
        int wanted = 0;
        Hash128 target;
        ASSERT_TRUE(D::readRouteRequest(r.get(), wanted, target));
        EXPECT_EQ(7, wanted);
        EXPECT_TRUE(target.equals(a));
    }
    {
        Received r(at(D::kSearch));
        // Made with another word, so the id checked below must have been read from the datagram.
        ServiceSearch* s = new ServiceSearch("x");
        s->retain();
        ASSERT_TRUE(D::readSearch(r.get(), s));
        EXPECT_TRUE(s->searchId.equals(ServiceSearch("beatles").searchId));
        EXPECT_EQ(5, s->startIndex);
        EXPECT_EQ(50, s->maximumCount);
        // The payload carries an id and two numbers but no search words, so no root is left on the
        // search.
        EXPECT_EQ(nullptr, s->root());
        s->release();
    }
    for (int type : {int(D::kSearchResult), int(D::kPublish)}) {
        Received r(at(type));
        Service s;
        ASSERT_TRUE(type == D::kPublish ? D::readPublish(r.get(), &s) : D::readSearchResult(r.get(), &s));
        EXPECT_TRUE(s.serviceId.equals(a));
        EXPECT_TRUE(s.descId.equals(b));
        char text[64];
        EXPECT_STREQ(kLoc, s.tagText("loc", text, sizeof text));
    }
    {
        Received r(at(D::kSearchEnd));
        Hash128 id;
        int position = 0, total = 0;
        ASSERT_TRUE(D::readSearchEnd(r.get(), id, position, total));
        EXPECT_TRUE(id.equals(a));
        EXPECT_EQ(99, position);
        EXPECT_EQ(150, total);
    }
    {
        Received r(at(D::kPublishAck));
        Hash128 id;
        int count = 0;
        ASSERT_TRUE(D::readPublishAck(r.get(), id, count));
        // The case sent 300. The count is a single byte on the wire, so the writer limits it to
        // 255 instead of letting it wrap to 44.
        EXPECT_EQ(255, count);
    }
    {
        Received r(at(D::kBuddyRequestFirstForm));
        Hash128 id;
        // The payload is a whole node record, yet the reader hands on only its id.
        ASSERT_TRUE(D::readBuddyRequestFirstForm(r.get(), id));
        EXPECT_TRUE(id.equals(a));
    }
    {
        // Two message types with the same payload, a single two-byte port, each with its own
        // reader.
        Received accepted(at(D::kBuddyAccepted)), test(at(D::kFirewallTest));
        int p1 = 0, p2 = 0;
        ASSERT_TRUE(D::readBuddyAccepted(accepted.get(), p1));
        ASSERT_TRUE(D::readFirewallTest(test.get(), p2));
        EXPECT_EQ(4662, p1);
        EXPECT_EQ(4662, p2);
    }
    // Both answers to a call-back carry only the 16-byte id and share one reader.
    for (int type : {int(D::kCallBackRelayed), int(D::kCallBackUnknown)}) {
        Received r(at(type));
        Hash128 id;
        ASSERT_TRUE(D::readCallBackAnswer(r.get(), id));
        EXPECT_TRUE(id.equals(a));
    }
    {
        Received address(at(D::kYourAddress)), count(at(D::kBuddyCountReply));
        uint32_t ip = 0, buddies = 0;
        ASSERT_TRUE(D::readYourAddress(address.get(), ip));
        ASSERT_TRUE(D::readBuddyCountReply(count.get(), buddies));
        // The octets 01 02 03 04 come back in the raw form with the first octet in the low byte.
        EXPECT_EQ(0x04030201u, ip);
        EXPECT_EQ(7u, buddies);
    }
    {
        Received r(at(D::kSuspect));
        Node n;
        ASSERT_TRUE(D::readSuspect(r.get(), n));
        EXPECT_TRUE(n.id.equals(b));
    }
    {
        Received r(at(D::kBuddyRequest));
        int version = 0;
        Hash128 id;
        // The version, 2, stands before the record, so the id starts two bytes later than in the
        // first form.
        ASSERT_TRUE(D::readBuddyRequest(r.get(), version, id));
        EXPECT_EQ(2, version);
        EXPECT_TRUE(id.equals(a));
    }
    {
        Received r(at(D::kCallBackByPort));
        Hash128 id;
        // Starts at -1 so that the expected 0 must have been read.
        int port = -1;
        ASSERT_TRUE(D::readCallBackByPort(r.get(), id, port));
        EXPECT_EQ(0, port);
    }
    {
        Received r(at(D::kCallBackBuddyAddress));
        Hash128 id;
        uint32_t ip = 0;
        int port = 0;
        ASSERT_TRUE(D::readCallBackBuddyAddress(r.get(), id, ip, port));
        EXPECT_EQ(0x04030201u, ip);
        EXPECT_EQ(5000, port);
    }
}

TEST_F(GrelmDatagramTest, CallBackRequestsComeInTwoForms) {
    // What this client sends (id, port) and the form with a whole record
    // between them; the port is taken from where each puts it.
    const std::vector<std::string> forms = vxtest::py_pack_many({
        {"<BB16sH", "0xE3", "24", std::string("x:") + kA, "4662"},
        {"<BB16s4sHBH", "0xE3", "24", std::string("x:") + kA, "x:01020304", "4000", "3", "5555"},
    });
    // 16 + 2 = 18 bytes for the short form and 16 + 4 + 2 + 1 + 2 = 25 for the long one. The
    // length alone tells the forms apart.
    ASSERT_EQ(2u + 18, forms[0].size());
    ASSERT_EQ(2u + 25, forms[1].size());
    // The long form also holds 4000, the port inside the record; the one wanted is the 5555 after
    // it.
    const int ports[] = {4662, 5555};
    for (int i = 0; i < 2; ++i) {
        Received r(forms[i]);
        Hash128 id;
        int port = 0;
        ASSERT_TRUE(D::readCallBack(r.get(), id, port)) << i;
        EXPECT_TRUE(id.equals(Hash128::fromHex(kA)));
        EXPECT_EQ(ports[i], port);
    }
    // Any other length is no call-back request.
    for (int length : {17, 19, 24, 26}) {
        std::string d = forms[1].substr(0, 2) + std::string(size_t(length), '\x01');
        Received r(d);
        Hash128 id;
        int port = 0;
        EXPECT_FALSE(D::readCallBack(r.get(), id, port)) << length;
        EXPECT_FALSE(D::fits(D::kCallBack, d.data() + 2, length)) << length;
    }
}

TEST_F(GrelmDatagramTest, TheLengthTableRefusesShortLayoutsAndOverlongCounts) {
    struct Minimum {
        int type;
        int payload;
    };
    // Payload sizes without the two frame bytes. For types that carry a list the minimum is the
    // part before the first record: 2 for type 11, which is just its count, and 17 for type 15, an
    // id and a count.
    const Minimum table[] = {{10, 23}, {11, 2},  {12, 23}, {13, 0},  {14, 17}, {15, 17}, {16, 21}, {17, 36},
                             {18, 20}, {19, 36}, {20, 17}, {21, 23}, {22, 2},  {23, 0},  {24, 18}, {25, 16},
                             {26, 16}, {27, 2},  {28, 4},  {29, 0},  {30, 0},  {31, 47}, {32, 47}, {33, 23},
                             {34, 0},  {35, 4},  {36, 25}, {37, 18}, {38, 22}};
    // Zero bytes also mean a count of zero, so the list types fit at their minimum. 64 bytes cover
    // the largest payload tried, 47 + 5.
    const std::string zeros(64, '\0');
    for (const Minimum& m : table) {
        SCOPED_TRACE("type " + std::to_string(m.type));
        EXPECT_EQ(m.payload, D::minimumPayload(m.type));
        EXPECT_TRUE(D::fits(m.type, zeros.data(), m.payload));
        if (m.payload > 0) {
            EXPECT_FALSE(D::fits(m.type, zeros.data(), m.payload - 1));
        }
        // Bytes after a fixed layout are ignored (24 has exactly two forms).
        if (m.type != D::kCallBack) {
            EXPECT_TRUE(D::fits(m.type, zeros.data(), m.payload + 5));
        }
    }
    // The table knows types 10 to 38; a type outside it answers -1, which differs from the 0 of a
    // type without payload.
    EXPECT_EQ(-1, D::minimumPayload(9));
    EXPECT_EQ(-1, D::minimumPayload(39));

    // A list whose count claims more records than the datagram holds.
    std::string reply(2 + 23 * 3, '\0');
    // The count is little-endian in bytes 0 and 1. Three records need 2 + 3 * 23 = 71 bytes, which
    // is the size here, so cutting one byte or claiming a fourth record must fail.
    reply[0] = 3;
    EXPECT_TRUE(D::fits(D::kConnectReply, reply.data(), int(reply.size())));
    EXPECT_FALSE(D::fits(D::kConnectReply, reply.data(), int(reply.size()) - 1));
    reply[0] = 4;
    EXPECT_FALSE(D::fits(D::kConnectReply, reply.data(), int(reply.size())));
    // The largest count, 65535, would need about 1.5 million bytes; the product must be compared
    // with the real length without wrapping.
    reply[0] = '\xff';
    reply[1] = '\xff';
    EXPECT_FALSE(D::fits(D::kConnectReply, reply.data(), int(reply.size())));
    std::string route(17 + 23 * 2, '\0');
    // The count byte follows the 16-byte target. Two records fill the 17 + 46 = 63 bytes exactly,
    // and a third would need 86.
    route[16] = 2;
    EXPECT_TRUE(D::fits(D::kRouteReply, route.data(), int(route.size())));
    route[16] = 3;
    EXPECT_FALSE(D::fits(D::kRouteReply, route.data(), int(route.size())));
}

TEST_F(GrelmDatagramTest, HandlersAreRegisteredByType) {
    // These objects are only compared by address; no message is handled in this test.
    GrelmServer server;
    Booter booter;
    GrelmReplyServer replies;
    BuddyList buddies;
    FirewallTask firewall;
    UDPDynamicAnnex annex(D::kProtocol);
    D::registerHandlers(&annex, &server, &booter, &replies, &buddies, &firewall);
    std::string owners;
    // Builds one letter for each type, so the letter at position t - 10 names the owner of type t.
    // The '-' at position 25 therefore stands for type 35.
    for (int t = 10; t <= 38; ++t) {
        UDPMessageHandler* h = annex.handler(t);
        owners += h == &server ? 'S' : h == &booter ? 'B' : h == &replies ? 'R' : h == &buddies ? 'U'
                                     : h == &firewall ? 'F' : '-';
    }
    // 10..38 as the serverless network registers them; 35 has none.
    EXPECT_EQ("SBSRSRSRRSRUFFURRUFFFSSSS-UUR", owners);
    EXPECT_EQ(nullptr, annex.handler(9));
    EXPECT_EQ(nullptr, annex.handler(39));
}

TEST_F(GrelmDatagramTest, ReadersRefuseDamagedInput) {
    const std::vector<Case> all = cases();
    const std::vector<std::string> bytes = pythonBytes(all);
    // Every reader of a type, answering whether it took the payload.
    auto readAny = [](UDPMessage* m) {
        // One set of outputs serves every reader; only the boolean answer matters here, and the
        // values are dropped.
        Node n;
        NodeList list;
        Hash128 id;
        int i1 = 0, i2 = 0;
        uint32_t u = 0;
        bool ok = false;
        Service s;
        switch (m->opcode) {
        case D::kConnect: return D::readConnect(m, n);
        case D::kConnectReply: return D::readConnectReply(m, list);
        case D::kPublicize: return D::readPublicize(m, n, u, i1);
        case D::kRouteRequest: return D::readRouteRequest(m, i1, id);
        case D::kRouteReply: return D::readRouteReply(m, id, list);
        case D::kSearch: {
            ServiceSearch* search = new ServiceSearch("x");
            search->retain();
            ok = D::readSearch(m, search);
            search->release();
            return ok;
        }
        case D::kSearchResult: return D::readSearchResult(m, &s);
        case D::kSearchEnd: return D::readSearchEnd(m, id, i1, i2);
        case D::kPublish: return D::readPublish(m, &s);
        case D::kPublishAck: return D::readPublishAck(m, id, i1);
        case D::kBuddyRequestFirstForm: return D::readBuddyRequestFirstForm(m, id);
        case D::kBuddyAccepted: return D::readBuddyAccepted(m, i1);
        case D::kCallBack: return D::readCallBack(m, id, i1);
        case D::kCallBackRelayed:
        case D::kCallBackUnknown: return D::readCallBackAnswer(m, id);
        case D::kFirewallTest: return D::readFirewallTest(m, i1);
        case D::kYourAddress: return D::readYourAddress(m, u);
        case D::kVerify:
        case D::kVerifyReply: return D::readVerify(m, u, n, ok);
        case D::kSuspect: return D::readSuspect(m, n);
        case D::kBuddyCountReply: return D::readBuddyCountReply(m, u);
        case D::kBuddyRequest: return D::readBuddyRequest(m, i1, id);
        case D::kCallBackByPort: return D::readCallBackByPort(m, id, i1);
        case D::kCallBackBuddyAddress: return D::readCallBackBuddyAddress(m, id, u, i2);
        // The types without payload end here, as does any type byte that damage has turned into an
        // unknown one.
        default: return false;
        }
    };
    // The payload readers; the frame (first two bytes) is the annex's.
    auto reader = [&](char* data, unsigned size) {
        // A datagram without a full frame would give a negative payload length, so it is refused
        // before Received is built.
        if (size < 2) return false;
        Received r(std::string(data, size));
        return readAny(r.get());
    };
    // Left out are the types without payload, which have nothing to cut, and the verify pair,
    // whose Python bytes stop before the filler and the check word and so are no whole datagrams.
    std::vector<std::string> withPayload;
    for (size_t i = 0; i < all.size(); ++i)
        if (bytes[i].size() > 2 && all[i].type != D::kVerify && all[i].type != D::kVerifyReply)
            withPayload.push_back(bytes[i]);
    // A cut of a fixed layout is refused; only the type byte left standing
    // can be a whole datagram of a bare type, which is not among these.
    vxtest::DamagedRun run = vxtest::run_damaged(withPayload, reader, false);
    // Guards against a run that passes because hardly any damaged input was tried.
    EXPECT_GT(run.inputs, 1000);
    for (const std::string& d : withPayload)
        for (size_t cut = 2; cut < d.size(); ++cut) {
            // Each cut keeps the frame and drops at least one byte of the payload, so the type is
            // still recognised and its own reader has to refuse the short input.
            Received r(d.substr(0, cut));
            EXPECT_FALSE(readAny(r.get())) << "type " << int(uint8_t(d[1])) << " cut to " << cut;
        }
}

}  // namespace
