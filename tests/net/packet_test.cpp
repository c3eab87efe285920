/*
 * Checks how packets are built, sent and read back over real sockets, with Python's struct and
 * zlib as the independent reference for the bytes. A stream frame is one protocol byte, a 32-bit
 * little-endian count n, then n bytes of opcode and payload; a datagram has no count. Most stream
 * tests build a packet, push it through a StreamPair with writeTo, and let a reader call readFrom
 * until it reports complete or error. The byte budgets and the protocol object are global, so the
 * fixture resets the budgets around the tests, and a test that swaps the protocol object puts a
 * direct one back.
 */
#include "net/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "meta/serializable.h"
#include "net/ipaddress.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/framed_member.h"
#include "tests/support/plain_udp.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"
#include "zumin/proxy.h"
#include "zumin/tcpip.h"

namespace {

using vxtest::hex;
using vxtest::py_pack;
using vxtest::py_pack_many;
using vxtest::StreamPair;

constexpr uint8_t kProto = 0xE3;
constexpr uint8_t kPacked = 0xD4;

// Python's zlib.compress of each input, default level.
std::vector<std::string> pyCompress(const std::vector<std::string>& inputs) {
    // Inputs and results travel as one hex line per string, so zero bytes, newlines and empty
    // strings survive the pipe. The count check doesn't stop the test, so the final resize keeps
    // callers that index by input position within bounds even when the child failed.
    vxtest::ChildOptions options;
    for (const auto& in : inputs) options.input += hex(in) + "\n";
    vxtest::ChildResult r = vxtest::run_python("zlib_ref.py", {"compress"}, options);
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(vxtest::unhex(line));
    EXPECT_EQ(inputs.size(), out.size());
    out.resize(inputs.size());
    return out;
}

// The same seed gives the same bytes on each run, so a failure can be repeated. Such bytes barely
// compress, and the large packed cases depend on that.
std::string seededBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random() & 0xFF);
    return s;
}

// Lowest byte first: 0x12345678 becomes 78 56 34 12. Built by hand so that tests can announce
// counts that match no real body.
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// Both readers take kProto frames; the zlib one also takes kPacked frames and inflates them.
std::unique_ptr<TCPReadPacket> makeReader(bool zlib) {
    if (zlib) return std::make_unique<ZlibTCPReadPacket>(kProto, kPacked);
    return std::make_unique<TCPReadPacket>(kProto);
}

// The length is passed explicitly because frames hold zero bytes, and a C-string constructor would
// stop at the first one.
std::string frameOf(Packet& p) { return std::string(p.bytes(), static_cast<size_t>(p.length())); }

// A frame with an opcode and payload, the way message writers build one.
template <typename P, typename... Args>
std::unique_ptr<P> built(uint8_t opcode, const std::string& payload, int hint, Args... args) {
    // The hint is the size guess given to the constructor; the other arguments follow it
    // unchanged. finalize has to come after the last write, since the header's n depends on how
    // much was written.
    auto p = std::make_unique<P>(hint, args...);
    EXPECT_TRUE(writeU8(&p->payload(), opcode));
    EXPECT_TRUE(writeBytes(&p->payload(), payload.data(), static_cast<unsigned>(payload.size())));
    p->finalize();
    return p;
}

// Budgets are static, so a test that lowers one would starve the tests after it; they are restored
// both before and after each test.
class PacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Creates the protocol object just when there is none, so one left by an earlier test is
        // reused.
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        ByteBudgets::receive = ByteBudgets::kUnlimited;
        ByteBudgets::send = ByteBudgets::kUnlimited;
        ByteBudgets::receiveStarved = false;
    }
    void TearDown() override {
        ByteBudgets::receive = ByteBudgets::kUnlimited;
        ByteBudgets::send = ByteBudgets::kUnlimited;
    }

    // Writes the whole frame, draining the peer as it goes; what the peer got.
    static std::string sendAll(TCPPacket& p, StreamPair& pair, zu_tcpip_sock* s) {
        // The peer is drained after each write so that a frame larger than the socket buffers
        // can't stall. The sum of the reported counts must equal the bytes that arrived, so bytes
        // already waiting at the peer have to be drained before this is called.
        std::string got;
        int total = 0;
        for (int i = 0; i < 100000; ++i) {
            int count = 0;
            int r = p.writeTo(s, count);
            total += count;
            got += pair.drain();
            if (r != Packet::kIncomplete) {
                EXPECT_EQ(Packet::kComplete, r);
                break;
            }
        }
        EXPECT_EQ(static_cast<int>(got.size()), total);
        return got;
    }

    // Feeds bytes at the peer while the reader reads; the reader's last
    // result (0 when it still waits once everything was fed and read).
    static int readAll(TCPReadPacket& reader, StreamPair& pair, zu_tcpip_sock* s,
                       const std::string& bytes, bool closeAfter = false) {
        // feed may accept just part of the bytes, so fed is the offset where the next round
        // continues. Feeding and reading take turns because a large frame doesn't fit in the
        // socket buffers at once.
        size_t fed = 0;
        bool closed = false;
        for (int i = 0; i < 100000; ++i) {
            fed += pair.feed(bytes, fed);
            // The peer closes after the last byte went in, so the reader sees the full input first
            // and the end of the stream after it.
            if (fed == bytes.size() && closeAfter && !closed) {
                pair.shutdownPeerWrites();
                closed = true;
            }
            int count = 0;
            int r = reader.readFrom(s, count);
            if (r != Packet::kIncomplete) return r;
            // Without a close, a reader that wants more bytes would wait forever. Once everything
            // is fed, the last read took nothing and nothing is waiting, the incomplete result is
            // final.
            if (fed == bytes.size() && !closeAfter && count == 0 && pair.waitingAtMember(s) == 0)
                return r;
        }
        ADD_FAILURE() << "reader never finished";
        return -1;
    }

    // Uses the payload's size and not length(): after a packed frame, length() still gives the
    // packed n while the buffer holds the inflated message.
    static std::string message(TCPReadPacket& reader) {
        return std::string(reader.bytes(), reader.payload().size());
    }
};

// ---------------------------------------------------------------- frames

TEST_F(PacketTest, FramesMatchPythonStruct) {
    const std::string hundred = seededBytes(100, 1);
    struct Case {
        int hint;
        uint8_t protocol;
        uint8_t opcode;
        std::string payload;
        // The leading "<" means little-endian without padding, so "<BIB" is 1 + 4 + 1 bytes. In
        // the third case n is 15: the opcode, then 4 + 2 + 1 + 2 + 5 payload bytes.
        std::vector<std::string> python;  // format, values
    } cases[] = {
        // A hint of 10 with 100 payload bytes still goes out with n = 101.
        {10, kProto, 0x01, hundred, {"<BIB100s", "0xE3", "101", "1", "x:" + hex(hundred)}},
        // A hint of 100 with only the opcode: n = 1, 6 bytes in all.
        {100, kProto, 0x4E, "", {"<BIB", "0xE3", "1", "0x4E"}},
        {4, kProto, 0x46,
         le32(0x12345678) + std::string("\x36\x12", 2) + "\x07" + std::string("\x05\x00", 2) + "hello",
         {"<BIBIHBH5s", "0xE3", "15", "0x46", "0x12345678", "0x1236", "7", "5", "s:hello"}},
        {0, 0xC5, 0xFF, std::string(3, '\0'), {"<BIB3x", "0xC5", "4", "0xFF"}},
    };
    // All cases are packed in one batch; the results are matched to the cases by index.
    std::vector<std::vector<std::string>> packs;
    for (const auto& c : cases) packs.push_back(c.python);
    std::vector<std::string> expected = py_pack_many(packs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto p = built<TCPPacket>(c.opcode, c.payload, c.hint, c.protocol, false);
        EXPECT_EQ(hex(expected[i]), hex(frameOf(*p))) << i;
        StreamPair pair;
        // takeMember hands over the socket, so the unique_ptr owns it. Being declared after the
        // pair, it is destroyed before it.
        std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
        EXPECT_EQ(hex(expected[i]), hex(sendAll(*p, pair, s.get()))) << i;
        EXPECT_EQ(p->length(), p->sendOffset());
    }
}

TEST_F(PacketTest, CloneHasTheSameBytesAndIsSentOnItsOwn) {
    auto p = built<TCPPacket>(0x10, "some payload", 4, kProto, false);
    StreamPair first;
    std::unique_ptr<zu_tcpip_sock> s1(first.takeMember());
    // Three bytes stop the original inside its header, so the clone is taken from a packet whose
    // send offset is not zero. The clone must not inherit that offset, or its peer would miss the
    // start of the frame.
    ByteBudgets::send = 3;
    int count = 0;
    ASSERT_EQ(Packet::kIncomplete, p->writeTo(s1.get(), count));
    std::unique_ptr<Packet> copy(p->clone());
    ASSERT_NE(nullptr, copy);
    auto* tcp = dynamic_cast<TCPPacket*>(copy.get());
    ASSERT_NE(nullptr, tcp);
    EXPECT_EQ(0, tcp->sendOffset());
    EXPECT_FALSE(tcp->closeAfter());
    EXPECT_EQ(hex(frameOf(*p)), hex(frameOf(*copy)));
    // The budget is spent by now; without lifting it neither packet could send anything more.
    ByteBudgets::send = ByteBudgets::kUnlimited;
    StreamPair second;
    std::unique_ptr<zu_tcpip_sock> s2(second.takeMember());
    EXPECT_EQ(hex(frameOf(*p)), hex(sendAll(*tcp, second, s2.get())));
    // Takes the three early bytes out first, because sendAll compares what it drains with what it
    // sent itself. The original then resumes at its own offset, unaffected by the clone's sending:
    // 3 + 15 bytes make up the 18-byte frame.
    std::string head = first.drain();
    EXPECT_EQ(hex(frameOf(*p)), hex(head + sendAll(*p, first, s1.get())));
}

TEST_F(PacketTest, WritesTakeAtMostTheSendBudget) {
    auto p = built<TCPPacket>(0x20, std::string(20, 'x'), 21, kProto, false);  // 26 bytes
    StreamPair pair;
    std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
    // The same packet goes through all the steps, so progress adds up: 7 + 10 + 9 = 26. Zero and
    // negative budgets send nothing, and a negative one is left as it was. The last step needs 9
    // of its 100 bytes, which leaves 91.
    struct Step {
        int32_t budget;
        int result;
        int count;
        int32_t budgetAfter;
    } steps[] = {
        {0, Packet::kIncomplete, 0, 0},
        {7, Packet::kIncomplete, 7, 0},
        {-5, Packet::kIncomplete, 0, -5},
        {10, Packet::kIncomplete, 10, 0},
        {100, Packet::kComplete, 9, 91},
    };
    std::string got;
    for (const auto& step : steps) {
        ByteBudgets::send = step.budget;
        int count = 0;
        EXPECT_EQ(step.result, p->writeTo(s.get(), count)) << step.budget;
        EXPECT_EQ(step.count, count) << step.budget;
        EXPECT_EQ(step.budgetAfter, ByteBudgets::send) << step.budget;
        std::string now = pair.drain();
        EXPECT_EQ(size_t(step.count), now.size()) << step.budget;
        got += now;
    }
    EXPECT_EQ(hex(frameOf(*p)), hex(got));
}

TEST_F(PacketTest, CloseMarkerHoldsOneZeroByteBody) {
    // finalize is not called, so the header must be complete straight from the constructor:
    // protocol 0 and n = 1, taken from the hint of 1.
    TCPPacket marker(1, 0, true);
    EXPECT_TRUE(marker.closeAfter());
    EXPECT_EQ(hex(py_pack("<BI", {"0", "1"})), hex(std::string(marker.bytes(), 5)));
}

// ---------------------------------------------------------------- reading

TEST_F(PacketTest, HeaderArrivingOneBytePerRoundCompletesInTheFifth) {
    StreamPair pair;
    std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
    TCPReadPacket reader(kProto);
    const std::string frame = py_pack("<BIB3s", {"0xE3", "4", "0x33", "s:abc"});
    // The reader has to keep a partial header between calls. The fifth byte completes the header,
    // yet the call still reports incomplete, since none of the 4 body bytes has arrived.
    for (int round = 1; round <= 5; ++round) {
        pair.feed(frame.substr(static_cast<size_t>(round - 1), 1));
        int count = -1;
        EXPECT_EQ(Packet::kIncomplete, reader.readFrom(s.get(), count)) << round;
        EXPECT_EQ(1, count) << round;
    }
    pair.feed(frame.substr(5));
    int count = 0;
    EXPECT_EQ(Packet::kComplete, reader.readFrom(s.get(), count));
    EXPECT_EQ(4, count);
    // The literal is split because a hex escape takes as many hex digits as follow: "\x33abc"
    // would be one escape, not four characters.
    EXPECT_EQ("\x33" "abc", message(reader));
    // The payload is handed over with its position at the start, ready for the opcode to be read,
    // although the body was just written into it.
    EXPECT_EQ(0u, reader.payload().tell());
    EXPECT_EQ(4u, reader.payload().size());
}

TEST_F(PacketTest, BodyReadsTakeAtMostTheReceiveBudgetAndHeadersNone) {
    StreamPair pair;
    std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
    TCPReadPacket reader(kProto);
    pair.feed(py_pack("<BIB9s", {"0xE3", "10", "7", "s:123456789"}));
    // The frame is 15 bytes, 5 of header and 10 of body, and the steps read 5 + 0 + 3 + 7. The
    // starved flag goes up when the budget is already zero as the body's turn comes; a budget of 3
    // that runs out during the read doesn't raise it.
    struct Step {
        int32_t budget;
        int result;
        int count;
        bool starved;
    } steps[] = {
        {0, Packet::kIncomplete, 5, true},  // the header comes anyway
        {0, Packet::kIncomplete, 0, true},
        {3, Packet::kIncomplete, 3, false},
        {ByteBudgets::kUnlimited, Packet::kComplete, 7, false},
    };
    for (const auto& step : steps) {
        ByteBudgets::receive = step.budget;
        // Cleared before each step so that a flag left over from the step before can't pass for a
        // new one.
        ByteBudgets::receiveStarved = false;
        int count = 0;
        EXPECT_EQ(step.result, reader.readFrom(s.get(), count)) << step.budget;
        EXPECT_EQ(step.count, count) << step.budget;
        EXPECT_EQ(step.starved, ByteBudgets::receiveStarved) << step.budget;
    }
    // Even the unlimited value is charged for what is read, so it shrinks by the 7 body bytes of
    // the last step.
    EXPECT_EQ(ByteBudgets::kUnlimited - 7, ByteBudgets::receive);
    EXPECT_EQ("\x07" "123456789", message(reader));
}

TEST_F(PacketTest, ProtocolBytesEachReaderAccepts) {
    struct Case {
        bool zlibReader;
        uint8_t first;
        int result;
    } cases[] = {
        {false, kProto, Packet::kComplete},  {false, kPacked, Packet::kError},
        {false, 0x00, Packet::kError},       {false, 0xC5, Packet::kError},
        {true, kProto, Packet::kComplete},   {true, kPacked, Packet::kComplete},
        {true, 0x00, Packet::kError},        {true, 0xE4, Packet::kError},
    };
    const std::string payload = "payload";
    const std::string packed = pyCompress({payload})[0];
    for (const auto& c : cases) {
        // The packed protocol byte needs a real zlib stream to succeed. The others get plain
        // bytes, so their result depends on the first byte alone.
        std::string body = c.first == kPacked ? packed : payload;
        std::string frame = std::string(1, char(c.first)) + le32(uint32_t(body.size() + 1)) + "\x5A" + body;
        StreamPair pair;
        std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
        std::unique_ptr<TCPReadPacket> reader = makeReader(c.zlibReader);
        EXPECT_EQ(c.result, readAll(*reader, pair, s.get(), frame)) << c.zlibReader << " " << int(c.first);
        if (c.result == Packet::kComplete) {
            EXPECT_EQ("\x5A" + payload, message(*reader));
        }
    }
}

TEST_F(PacketTest, FramesBackToBackReadOneAfterTheOtherWithReset) {
    StreamPair pair;
    std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
    TCPReadPacket reader(kProto);
    // Both frames are waiting at once, so the reader must stop after the first one's n bytes;
    // reading on would swallow the next header.
    pair.feed(py_pack("<BIB2sBIB", {"0xE3", "3", "1", "s:ab", "0xE3", "1", "2"}));
    int count = 0;
    ASSERT_EQ(Packet::kComplete, reader.readFrom(s.get(), count));
    EXPECT_EQ("\x01" "ab", message(reader));
    // reset drops the buffer and the length, which makes the reader ready for a new header on the
    // same socket.
    reader.reset();
    EXPECT_EQ(0, reader.length());
    EXPECT_EQ(nullptr, reader.bytes());
    ASSERT_EQ(Packet::kComplete, reader.readFrom(s.get(), count));
    EXPECT_EQ("\x02", message(reader));
}

TEST_F(PacketTest, AFailedReaderStaysFailedUntilReset) {
    StreamPair pair;
    std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
    TCPReadPacket reader(kProto);
    // A plain reader refuses 0xD4, but it has taken all five header bytes by then, so the stream
    // stands at a frame boundary.
    pair.feed(py_pack("<BI", {"0xD4", "1"}));
    int count = 0;
    EXPECT_EQ(Packet::kError, reader.readFrom(s.get(), count));
    pair.feed(py_pack("<BIB", {"0xE3", "1", "9"}));
    // The failed reader returns the error without touching the socket. That is why the good frame
    // is still whole after reset and can be read from its first byte.
    EXPECT_EQ(Packet::kError, reader.readFrom(s.get(), count));
    EXPECT_EQ(0, count);
    reader.reset();
    EXPECT_EQ(Packet::kComplete, reader.readFrom(s.get(), count));
    EXPECT_EQ("\x09", message(reader));
}

TEST_F(PacketTest, PeerClosingIsAnError) {
    StreamPair pair;
    std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
    TCPReadPacket reader(kProto);
    // The header promises 5 body bytes and one arrives before the close, so the rest can never
    // come: this has to be an error, not an incomplete read.
    EXPECT_EQ(Packet::kError, readAll(reader, pair, s.get(), py_pack("<BIB", {"0xE3", "5", "1"}), true));
}

// ---------------------------------------------------------------- the maximum frame

TEST_F(PacketTest, ReaderTakesTheLargestFrameAndRefusesOneByteMore) {
    // n counts the opcode too, so the body is exactly the maximum and its first random byte serves
    // as the opcode.
    const std::string body = seededBytes(kMaxFrameLength, 7);
    {
        StreamPair pair;
        std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
        TCPReadPacket reader(kProto);
        std::string frame = "\xE3" + le32(kMaxFrameLength) + body;
        ASSERT_EQ(Packet::kComplete, readAll(reader, pair, s.get(), frame));
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print two huge binary strings.
        EXPECT_TRUE(message(reader) == body);
    }
    // The last two large values turn negative when held in a signed 32-bit integer, so a check for
    // "greater than the maximum" on a signed count would let them through. Zero is refused because
    // a frame needs at least its opcode.
    struct Case {
        uint32_t n;
        const char* label;
    } refused[] = {{uint32_t(kMaxFrameLength) + 1, "max + 1"}, {0xFFFFFFFFu, "all ones"},
                   {0x80000000u, "sign bit"}, {0, "no opcode"}};
    for (const auto& c : refused) {
        for (bool zlib : {false, true}) {
            StreamPair pair;
            std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
            std::unique_ptr<TCPReadPacket> reader = makeReader(zlib);
            pair.feed("\xE3" + le32(c.n) + body.substr(0, 100));
            int count = 0;
            EXPECT_EQ(Packet::kError, reader->readFrom(s.get(), count)) << c.label;
            EXPECT_EQ(5, count) << c.label;
            // Refused at the header: nothing of the body was read or allocated.
            EXPECT_EQ(100, pair.waitingAtMember(s.get())) << c.label;
            EXPECT_EQ(nullptr, reader->bytes()) << c.label;
        }
    }
}

TEST_F(PacketTest, TheBodysBufferGrowsAsItsBytesArrive) {
    // A header that announces the largest frame pins nothing until body
    // bytes come, then at most max(4096, twice what arrived).
    const std::string body = seededBytes(kMaxFrameLength, 3);
    for (bool zlib : {false, true}) {
        SCOPED_TRACE(zlib);
        StreamPair pair;
        std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
        std::unique_ptr<TCPReadPacket> reader = makeReader(zlib);
        pair.feed("\xE3" + le32(kMaxFrameLength) + body.substr(0, 1));
        int count = 0;
        // count covers a single call, so 6 means that the header and the first body byte came in
        // together.
        ASSERT_TRUE(vxtest::wait_until([&] {
            reader->readFrom(s.get(), count);
            return count == 6;
        }));
        EXPECT_EQ(TCPReadPacket::kFirstBodyBytes, reader->bodyCapacity());
        size_t fed = 1;
        // These are running totals of body bytes. 4096 just fills the first buffer and 4097 forces
        // the first growth, where the capacity may reach 2 * 4097 = 8194.
        for (size_t upTo : {size_t(4096), size_t(4097), size_t(100000), size_t(kMaxFrameLength)}) {
            const std::string chunk = body.substr(fed, upTo - fed);
            fed = upTo;
            size_t off = 0;
            int r = Packet::kIncomplete;
            ASSERT_TRUE(vxtest::wait_until([&] {
                // Feeding and reading alternate until the whole chunk went in and nothing is left
                // at the socket, so the capacity is checked when exactly upTo body bytes have been
                // taken.
                off += pair.feed(chunk, off);
                r = reader->readFrom(s.get(), count);
                return off == chunk.size() && pair.waitingAtMember(s.get()) == 0;
            }));
            EXPECT_LE(reader->bodyCapacity(), std::max<int64_t>(TCPReadPacket::kFirstBodyBytes, 2 * int64_t(upTo)))
                << upTo;
            EXPECT_GE(reader->bodyCapacity(), int32_t(upTo)) << upTo;
            if (upTo == size_t(kMaxFrameLength)) {
                ASSERT_EQ(Packet::kComplete, r);
                EXPECT_TRUE(message(*reader) == body);
            }
        }
    }
    // A one-byte frame holds one byte.
    StreamPair pair;
    std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
    TCPReadPacket reader(kProto);
    ASSERT_EQ(Packet::kComplete, readAll(reader, pair, s.get(), py_pack("<BIB", {"0xE3", "1", "9"})));
    // The announced n also limits the first buffer: a frame of one byte gets one byte, not
    // kFirstBodyBytes.
    EXPECT_EQ(1, reader.bodyCapacity());
    EXPECT_EQ("\x09", message(reader));
}

TEST_F(PacketTest, SenderPutsNoFrameOverTheMaximumOnTheWire) {
    {
        // The opcode and kMaxFrameLength - 1 payload bytes give n = kMaxFrameLength, the largest
        // value allowed; the 5 header bytes don't count towards it.
        auto p = built<TCPPacket>(0x61, std::string(kMaxFrameLength - 1, 'a'), kMaxFrameLength, kProto, false);
        StreamPair pair;
        std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
        std::string got = sendAll(*p, pair, s.get());
        EXPECT_EQ(size_t(kMaxFrameLength) + 5, got.size());
        EXPECT_EQ(hex(py_pack("<BIB", {"0xE3", std::to_string(kMaxFrameLength), "0x61"})), hex(got.substr(0, 6)));
    }
    // With extra = 0 the opcode pushes n one past the maximum. Building and finalizing such a
    // packet still works; the refusal comes from writeTo, before any byte is sent, so the peer
    // never sees a broken stream.
    for (int extra : {0, 1000}) {
        auto p = built<TCPPacket>(0x61, std::string(kMaxFrameLength + extra, 'a'), 10, kProto, false);
        StreamPair pair;
        std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
        int count = 0;
        EXPECT_EQ(Packet::kError, p->writeTo(s.get(), count)) << extra;
        EXPECT_EQ(0, count);
        EXPECT_EQ("", pair.drain());
    }
    // No opcode at all: a frame the reader would refuse.
    TCPPacket empty(0, kProto, false);
    empty.finalize();
    StreamPair pair;
    std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
    int count = 0;
    EXPECT_EQ(Packet::kError, empty.writeTo(s.get(), count));
    EXPECT_EQ("", pair.drain());
}

// ---------------------------------------------------------------- packed frames

TEST_F(PacketTest, PackedBodyIsPythonsZlibCompress) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "file" + std::to_string(i) + ".mp3 ";
    // The mix covers payloads that shrink and ones that grow. Packing "" gives 8 bytes, so n is 9,
    // and the frame still goes out packed: a longer result alone is no reason to send it plain.
    const std::vector<std::string> payloads = {
        "", "a", seededBytes(10, 3), seededBytes(3000, 4), text, std::string(1000, '\0'),
    };
    const std::vector<std::string> packed = pyCompress(payloads);
    for (size_t i = 0; i < payloads.size(); ++i) {
        auto p = built<ZlibTCPPacket>(0x15, payloads[i], 16, kProto, kPacked);
        const std::string frame = frameOf(*p);
        // The opcode stays outside the zlib stream, so n is the packed size plus one and the
        // stream starts at offset 6.
        std::string header =
            py_pack("<BIB", {"0xD4", std::to_string(packed[i].size() + 1), "0x15"});
        EXPECT_EQ(hex(header), hex(frame.substr(0, 6))) << i;
        EXPECT_TRUE(frame.substr(6) == packed[i]) << i;

        StreamPair pair;
        std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
        ZlibTCPReadPacket reader(kProto, kPacked);
        ASSERT_EQ(Packet::kComplete, readAll(reader, pair, s.get(), sendAll(*p, pair, s.get()))) << i;
        EXPECT_TRUE(message(reader) == "\x15" + payloads[i]) << i;
        EXPECT_EQ(int32_t(packed[i].size() + 1), reader.length()) << "length keeps the packed n";
    }
}

TEST_F(PacketTest, PackedFrameMayInflateToCapMinusOneAndNoMore) {
    vxtest::ChildResult r = vxtest::run_python("zlib_ref.py", {"capped"});
    ASSERT_EQ(0, r.status) << r.err;
    struct Stream {
        std::string data, packed;
    };
    std::map<std::string, Stream> small;
    std::istringstream lines(r.out);
    // Each line holds a name, the data and its packed form, split at whitespace; hex keeps the
    // binary fields free of spaces.
    for (std::string name, data, packed; lines >> name >> data >> packed;)
        small[name] = {vxtest::unhex(data), vxtest::unhex(packed)};
    ASSERT_EQ(2u, small.size());
    // The cap from the packed size, and the cap of a million bytes.
    std::string big = seededBytes(200000, 9) + std::string(kInflateCap - 1 - 200000, '\0');
    std::vector<std::string> bigPacked = pyCompress({big, big + '\0'});
    struct Case {
        std::string data, packed;
        int result;
        const char* label;
    } cases[] = {
        {small["fit"].data, small["fit"].packed, Packet::kComplete, "10 p + 1024 - 1"},
        {small["over"].data, small["over"].packed, Packet::kError, "10 p + 1024"},
        {big, bigPacked[0], Packet::kComplete, "1,000,000 - 1"},
        {big + '\0', bigPacked[1], Packet::kError, "1,000,000"},
    };
    for (const auto& c : cases) {
        // p is the size of the zlib stream without the opcode. A stream of 100 bytes, for example,
        // has a cap of 10 * 100 + 1024 = 2024, so at most 2023 bytes may come out.
        const int32_t p = int32_t(c.packed.size());
        const int32_t cap = ZlibTCPReadPacket::inflateCap(p);
        EXPECT_EQ(std::min<int64_t>(10 * int64_t(p) + 1024, 1000000), cap) << c.label;
        // Makes sure that the test data sits right on the edge: cap - 1 bytes for the accepted
        // cases and cap bytes for the refused ones. Otherwise a wrong limit could go unnoticed.
        EXPECT_EQ(int64_t(cap) - 1 + (c.result == Packet::kError), int64_t(c.data.size())) << c.label;
        StreamPair pair;
        std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
        ZlibTCPReadPacket reader(kProto, kPacked);
        std::string frame = "\xD4" + le32(uint32_t(p + 1)) + "\x77" + c.packed;
        EXPECT_EQ(c.result, readAll(reader, pair, s.get(), frame)) << c.label;
        if (c.result == Packet::kComplete) {
            EXPECT_TRUE(message(reader) == "\x77" + c.data) << c.label;
        }
    }
}

TEST_F(PacketTest, PackedFramesThatCannotInflateAreRefused) {
    // 300 bytes are below any cap, which is at least 1024, so the refusals below come from the
    // damage and not from the size.
    const std::string good = pyCompress({std::string(300, 'q')})[0];
    std::string flipped = good;
    flipped[good.size() / 2] = char(flipped[good.size() / 2] ^ 0x55);
    struct Case {
        std::string packed;
        const char* label;
    } cases[] = {
        {"", "no packed data"},
        {good.substr(0, good.size() - 3), "stream cut short"},
        {flipped, "garbled stream"},
        {"plain text, not zlib", "not a stream"},
    };
    for (const auto& c : cases) {
        StreamPair pair;
        std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
        ZlibTCPReadPacket reader(kProto, kPacked);
        std::string frame = "\xD4" + le32(uint32_t(c.packed.size() + 1)) + "\x01" + c.packed;
        EXPECT_EQ(Packet::kError, readAll(reader, pair, s.get(), frame)) << c.label;
    }
}

TEST_F(PacketTest, PayloadThePeerCouldNotInflateGoesOutPlain) {
    // 200,000 zero bytes pack to a few hundred, whose cap is far smaller.
    const std::string zeros(200000, '\0');
    // If the stream took 300 bytes, the cap would be 10 * 300 + 1024 = 4024, far below 200,000,
    // and the receiving reader would refuse it. The writer therefore falls back to kProto, with n
    // = 200,000 + 1.
    auto p = built<ZlibTCPPacket>(0x15, zeros, 16, kProto, kPacked);
    EXPECT_EQ(hex(py_pack("<BIB", {"0xE3", "200001", "0x15"})), hex(frameOf(*p).substr(0, 6)));
    StreamPair pair;
    std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
    ZlibTCPReadPacket reader(kProto, kPacked);
    ASSERT_EQ(Packet::kComplete, readAll(reader, pair, s.get(), sendAll(*p, pair, s.get())));
    EXPECT_TRUE(message(reader) == "\x15" + zeros);

    // Too long to travel either way: nothing goes on the wire.
    auto huge = built<ZlibTCPPacket>(0x15, seededBytes(kMaxFrameLength, 5), 16, kProto, kPacked);
    StreamPair other;
    std::unique_ptr<zu_tcpip_sock> s2(other.takeMember());
    int count = 0;
    EXPECT_EQ(Packet::kError, huge->writeTo(s2.get(), count));
    EXPECT_EQ("", other.drain());
}

// ---------------------------------------------------------------- damaged input

TEST_F(PacketTest, TruncatedGarbledAndRandomFramesAreRefusedWithoutHarm) {
    const std::vector<std::string> plain = {
        py_pack("<BIB", {"0xE3", "1", "0x01"}),
        py_pack("<BIBIH5s", {"0xE3", "12", "0x46", "7", "4662", "s:hello"}),
    };
    std::string packedBody = pyCompress({std::string(64, 'z') + "tail"})[0];
    // Just the zlib reader gets the packed sample; the plain reader would refuse it at its first
    // byte, and the damage would test nothing further.
    std::vector<std::string> both = plain;
    both.push_back("\xD4" + le32(uint32_t(packedBody.size() + 1)) + "\x15" + packedBody);
    for (bool zlib : {false, true}) {
        vxtest::DamagedRun run = vxtest::run_damaged(zlib ? both : plain, [&](char* data, unsigned size) {
            StreamPair pair;
            std::unique_ptr<zu_tcpip_sock> s(pair.takeMember());
            std::unique_ptr<TCPReadPacket> reader = makeReader(zlib);
            // The peer closes after the data, so a truncated frame ends in an error instead of an
            // endless wait, and complete and error are the two results left.
            int r = readAll(*reader, pair, s.get(), std::string(data, size), true);
            EXPECT_TRUE(r == Packet::kComplete || r == Packet::kError) << r;
            if (r == Packet::kComplete) {
                EXPECT_LE(reader->payload().size(), unsigned(kInflateCap));
            }
            return r == Packet::kComplete;
        });
        // Guards the test itself: enough inputs must have been tried, and at least one refused, or
        // a reader that accepts everything would pass.
        EXPECT_GT(run.inputs, 500);
        EXPECT_LT(run.accepted, run.inputs);
    }
}

// ---------------------------------------------------------------- datagrams

class DatagramTest : public PacketTest {
protected:
    // The base runs first, so budgets and the protocol object are in place. The receiver picks the
    // port, and the sending socket is given no peer, because a datagram packet carries its own
    // destination.
    void SetUp() override {
        PacketTest::SetUp();
        port_ = receiver_.port();
        sender_ = std::make_unique<zu_tcpip_sock>(zu_tcpip_sock::kDatagram);
    }
    std::string receive() { return receiver_.receive(); }

    vxtest::PlainUdp receiver_;
    int port_ = 0;
    std::unique_ptr<zu_tcpip_sock> sender_;
};

TEST_F(DatagramTest, SentWholeWithUnwrittenBytesZeroAndMatchesPythonStruct) {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    zu_tcpip_address to(loopback, port_);
    // body counts the bytes after the protocol byte, so the datagram is body + 1 long. For 300
    // that is 1 + 1 + 4 written bytes and 295 zeros, 301 in all. There is no length field, so the
    // padding must really be sent and must be zero.
    struct Case {
        int body;
        bool byRawIp;
        std::vector<std::string> python;
    } cases[] = {
        // 24 body bytes go out as 25 though only 5 were written.
        {24, false, {"<BBI19x", "0xE3", "0x96", "0xDEADBEEF"}},
        {5, true, {"<BBI", "0xE3", "0x96", "0xDEADBEEF"}},
        {300, true, {"<BBI295x", "0xE3", "0x96", "0xDEADBEEF"}},
    };
    for (const auto& c : cases) {
        std::unique_ptr<UDPPacket> p;
        // The two constructors name the same receiver, once as a raw IPv4 address and port and
        // once as an address object.
        if (c.byRawIp) p = std::make_unique<UDPPacket>(c.body, textToIp("127.0.0.1"), port_, kProto);
        else p = std::make_unique<UDPPacket>(c.body, &to, kProto);
        writeU8(&p->payload(), 0x96);
        writeU32(&p->payload(), 0xDEADBEEF);
        p->finalize();
        int count = 0;
        EXPECT_EQ(Packet::kComplete, p->writeTo(sender_.get(), count)) << c.body;
        EXPECT_EQ(c.body + 1, count);
        EXPECT_EQ(hex(py_pack(c.python[0], {c.python.begin() + 1, c.python.end()})), hex(receive())) << c.body;
    }
}

TEST_F(DatagramTest, RawAddressNeverBecomesAProxyEndpoint) {
    zu_proxy_settings socks;
    socks.type = zu_proxy_settings::kSocks5;
    socks.set_host("127.0.0.1");
    socks.port = 1;
    // The proxy is in force just while the packet is constructed, because that is when the
    // destination is made. A direct protocol object is put back before sending.
    setTcpipProtocol(zu_tcpip_protocol_new(nullptr, &socks));
    UDPPacket p(1, textToIp("127.0.0.1"), port_, kProto);
    setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    writeU8(&p.payload(), 0x42);
    // The cast succeeds for a plain address only; with no host name and the raw IP intact, the
    // datagram goes straight to the receiver and not to the proxy's port 1.
    auto* to = dynamic_cast<const zu_tcpip_address*>(p.destination());
    ASSERT_NE(nullptr, to);
    EXPECT_EQ(nullptr, to->host_name());
    EXPECT_EQ(textToIp("127.0.0.1"), to->raw_ipv4());
    EXPECT_EQ(port_, to->port());
    int count = 0;
    EXPECT_EQ(Packet::kComplete, p.writeTo(sender_.get(), count));
    EXPECT_EQ("\xE3\x42", receive());
}

TEST_F(DatagramTest, WithoutAProtocolObjectNothingIsWrittenOrSent) {
    // Set up before the packet, since the constructor is what reports the error.
    vxtest::CaptureUI ui;
    setTcpipProtocol(nullptr);
    UDPPacket p(4, textToIp("127.0.0.1"), port_, kProto);
    // Restored at once, so that the checks below show the packet stays unusable because of how it
    // was constructed, not because the protocol object is absent when it is sent.
    setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    EXPECT_EQ("ERROR: prot NULL 1\n", ui.errors());
    EXPECT_EQ(0u, p.payload().tell());
    EXPECT_EQ(nullptr, p.destination());
    // A start value other than zero shows that a failed writeTo sets the count to 0 itself.
    int count = 7;
    EXPECT_EQ(Packet::kError, p.writeTo(sender_.get(), count));
    EXPECT_EQ(0, count);
}

TEST_F(DatagramTest, AFailedSendCountsNoBytes) {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    zu_tcpip_address to(loopback, port_);
    // An IPv4 datagram carries at most 65,507 bytes of UDP data, so the system refuses this one.
    // The count must stay 0, not report the size that was attempted.
    UDPPacket p(100000, &to, kProto);  // larger than any datagram
    int count = 0;
    EXPECT_EQ(Packet::kError, p.writeTo(sender_.get(), count));
    EXPECT_EQ(0, count);
}

}  // namespace
