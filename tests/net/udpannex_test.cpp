/*
 * Sends real loopback datagrams through UDP annexes and checks both directions. Inbound, the first
 * byte decides between own and foreign, and a dynamic annex then picks a handler by opcode;
 * outbound, packets wait in a queue that pool rounds empty. RecordingAnnex and NamedHandler turn
 * what they are given into Seen records in a vector owned by the test. That vector and the
 * handlers are declared before the pool, which owns the annexes pointing at them. Budgets, limits,
 * blacklist and protocol object are process-wide, so the fixture resets or recreates them between
 * tests.
 */
#include "net/udpannex.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/blacklist.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/plain_udp.h"
#include "tests/support/real_clock.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"
#include "zumin/error.h"
#include "zumin/tcpip.h"

namespace {

using vxtest::hex;

// On a little-endian machine this lies in memory as 7F 00 00 01, the network order of the address.
constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1, raw

// What a handler saw of one datagram.
struct Seen {
    std::string kind;  // "own", "foreign" or the handler's name
    // Stays -1 in records made by RecordingAnnex, whose hooks are given a length but no opcode.
    int opcode = -1;
    int length = 0;
    std::string bytes;  // the length bytes the stream holds from its position
    // Size of the whole datagram, protocol byte included: E3 01 gives 2 here while length is 1.
    unsigned streamSize = 0;
    int senderPort = 0;
    uint32_t senderIp = 0;
};

// Reads from the stream's current position and moves it. readAll raises if fewer than length bytes
// remain, which the overreading handler relies on; a length of 0 skips the read, leaving an empty
// string.
std::string readRest(zu_file* stream, int length) {
    std::string out(size_t(length), '\0');
    if (length) stream->readAll(&out[0], unsigned(length));
    return out;
}

// An annex bound to a free port that records what reaches handleOwn and
// handleForeign, and each doTask's answer.
class RecordingAnnex : public UDPAnnex {
public:
    explicit RecordingAnnex(std::vector<Seen>* seen) : UDPAnnex(0, 0, 0xE3), seen_(seen) {}
    void handleOwn(int length) override { record("own", length); }
    void handleForeign(int length) override { record("foreign", length); }
    // Keeps the base class's behaviour and notes its answer, so a test can tell an idle round from
    // a working one.
    bool doTask() override {
        bool w = UDPAnnex::doTask();
        work.push_back(w);
        return w;
    }
    std::vector<bool> work;

private:
    void record(const char* kind, int length) {
        Seen s;
        s.kind = kind;
        s.length = length;
        s.streamSize = stream().size();
        s.bytes = readRest(&stream(), length);
        s.senderPort = sender()->port();
        s.senderIp = sender()->raw_ipv4();
        seen_->push_back(s);
    }
    std::vector<Seen>* seen_;
};

class NamedHandler : public UDPMessageHandler {
public:
    NamedHandler(const char* name, std::vector<Seen>* seen) : name_(name), seen_(seen) {}
    // The record is pushed last, so a read that raises leaves no trace in seen.
    void handle(UDPMessage* m) override {
        Seen s;
        s.kind = name_;
        s.opcode = m->opcode;
        s.length = m->length;
        s.streamSize = m->stream->size();
        s.senderPort = m->sender->port();
        s.senderIp = m->sender->raw_ipv4();
        lastAnnex = m->annex;
        if (peek > 0) {
            // Reads what it can, as a careless handler would.
            std::string buf(size_t(peek), '\0');
            // read() may return fewer bytes than asked for, and buf is cut to that count. A
            // negative result is treated as nothing read.
            int got = m->stream->read(&buf[0], unsigned(peek));
            s.bytes = buf.substr(0, size_t(got > 0 ? got : 0));
            // And looks behind the datagram in the buffer itself.
            const char* behind = m->stream->memory_at(m->stream->size());
            // Copies bytes beyond the stream's end, which is valid only while the datagram plus
            // tailBytes fits the receive buffer. The largest use here is 302 + 300 = 602 of 3072
            // bytes.
            tail.assign(behind, size_t(tailBytes));
        } else {
            s.bytes = readRest(m->stream, m->length + overread);
        }
        seen_->push_back(s);
    }
    // Above 0, handle() asks for this many bytes whatever the datagram's length, and fills tail as
    // well.
    int peek = 0;
    int tailBytes = 0;
    // Extra bytes demanded beyond the datagram's length; 1 is enough to make readAll raise.
    // Ignored when peek is set.
    int overread = 0;
    std::string tail;
    UDPAnnex* lastAnnex = nullptr;

private:
    const char* name_;
    std::vector<Seen>* seen_;
};

// Asks the socket for the port it really has, since annexes here are made with port 0. The address
// object belongs to the caller, hence the unique_ptr.
int portOf(UDPAnnex& annex) {
    std::unique_ptr<zu_tcpip_address> local(annex.socket()->local_address());
    return local->port();
}

using vxtest::PlainUdp;

class UDPAnnexTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    }
    void TearDown() override {
        PersistedBlacklist::instance().load("/nonexistent/blacklist.txt");
        // These values outlive the test, and a leftover limit would starve the next test's annex.
        OwnIdentity::instance().setMaxUp(0);
        OwnIdentity::instance().setMaxDown(0);
        ByteBudgets::receive = ByteBudgets::kUnlimited;
        ByteBudgets::send = ByteBudgets::kUnlimited;
    }
    // Adds the annex to the pool and attaches it; the pool owns it.
    template <typename Annex>
    Annex* join(SocketPool& pool, Annex* annex) {
        pool.add(annex);
        // Membership takes effect here; rounds run before this would not serve the annex.
        pool.processPending();
        return annex;
    }
    // Runs one pool round before each look at done, until it holds or the wait gives up. A fixed
    // elapsedMs tells every round that the same time has passed, which makes budget tests
    // independent of the machine's speed.
    template <typename Done>
    bool roundsUntil(SocketPool& pool, Done done, int elapsedMs = kRealTime) {
        vxtest::RealElapsed clock;
        return vxtest::wait_until([&] {
            pool.doTask(elapsedMs == kRealTime ? clock.next() : elapsedMs);
            return done();
        });
    }
    // Rounds handed the real time that passed, as the task thread does.
    static constexpr int kRealTime = -1;
    vxtest::CaptureUI ui_;
};

// Repeatable filler that differs by seed. The i >> 7 term stops the bytes from repeating every
// 256: with seed 1, index 0 gives 17 and index 256 gives 19, so a block copied from the wrong
// offset shows up.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    return s;
}

// ---------------------------------------------------------------- receiving

TEST_F(UDPAnnexTest, APythonSendersDatagramsArriveByteForByte) {
    const std::vector<std::string> sent = {
        "\xE3",                               // the protocol byte alone
        "\xE3\x01",                           // an opcode, no payload
        "\xE3" + pattern(3071, 1),            // exactly the buffer
        "\xE3" + pattern(4999, 2),            // longer: cut at 3072
        "\xC5" + pattern(99, 3),              // another protocol
    };
    std::vector<Seen> seen;
    STSocketPool pool;
    RecordingAnnex* annex = join(pool, new RecordingAnnex(&seen));
    // The script takes the port first, then each datagram in hex, because raw bytes such as zero
    // cannot travel in an argument.
    std::vector<std::string> args{std::to_string(portOf(*annex))};
    for (const auto& d : sent) args.push_back(hex(d));
    vxtest::ChildResult py = vxtest::run_python("udp_sender.py", args);
    ASSERT_EQ(0, py.status) << py.err;
    // The script reports its own port after "FROM "; the 5 skips those characters.
    const int from = atoi(py.out.c_str() + py.out.find("FROM ") + 5);
    ASSERT_TRUE(roundsUntil(pool, [&] { return seen.size() == sent.size(); }));
    for (size_t i = 0; i < sent.size(); ++i) {
        // The expected bytes are cut as the receive buffer cuts them: the 5000-byte datagram
        // arrives as its first 3072.
        const std::string arrived = sent[i].substr(0, size_t(UDPAnnex::kReceiveBytes));
        const bool own = arrived[0] == '\xE3';
        EXPECT_EQ(own ? "own" : "foreign", seen[i].kind) << i;
        // For an own datagram the stream already stands behind the protocol byte. A foreign one is
        // handed over from its first byte.
        EXPECT_EQ(hex(own ? arrived.substr(1) : arrived), hex(seen[i].bytes)) << i;
        EXPECT_EQ(arrived.size(), seen[i].streamSize) << i;
        EXPECT_EQ(from, seen[i].senderPort) << i;
        EXPECT_EQ(kLoopback, seen[i].senderIp) << i;
    }
    // Counts bytes as read, not as sent, so the oversized datagram adds 3072.
    EXPECT_EQ(1 + 2 + 3072 + 3072 + 100, annex->bytesReceived());
}

TEST_F(UDPAnnexTest, ADynamicAnnexDispatchesByOpcodeAndDropsWhatCarriesNone) {
    std::vector<Seen> seen;
    // The handlers live on the stack and the annex merely points at them, so they have to outlast
    // the pool.
    NamedHandler a("a", &seen), b("b", &seen), c("c", &seen), d("d", &seen);
    auto* annex = new UDPDynamicAnnex(0, 0, 0xE3);
    annex->setHandler(5, &a);
    annex->setHandler(0x20, &b);
    annex->setHandler(0x20, &c);  // the later setting wins
    annex->setHandler(7, &d);
    annex->setHandler(256, &b);   // outside the table: ignored
    annex->setHandler(-1, &b);
    STSocketPool pool;
    join(pool, annex);
    struct Case {
        std::string datagram;
        const char* handler;  // null: reaches none
        int opcode;
        std::string payload;
    } cases[] = {
        {"\xE3\x05" "abc", "a", 5, "abc"},
        {"\xE3\x20x", "c", 0x20, "x"},
        {"\xE3", nullptr, 0, ""},           // own, but no opcode
        {"\xE3\x09zz", nullptr, 0, ""},     // nobody registered
        {"\x07qr", "d", 7, "qr"},           // foreign: its first byte is the opcode
        {"\x07", "d", 7, ""},
        {"", nullptr, 0, ""},               // empty
        {"\xE3\x05", "a", 5, ""},
    };
    PlainUdp sender;
    for (const auto& k : cases) {
        size_t before = seen.size();
        sender.sendTo(portOf(*annex), k.datagram);
        // A marker behind each case shows when it has been read.
        sender.sendTo(portOf(*annex), "\xE3\x05!");
        // No case has "!" as its payload, so a new record with it can only be the marker. This
        // turns "nothing arrived" into something that can be waited for without a fixed delay.
        ASSERT_TRUE(roundsUntil(pool, [&] {
            return seen.size() > before && seen.back().bytes == "!";
        })) << hex(k.datagram);
        // Takes the marker's record away, leaving what the case itself produced.
        seen.pop_back();
        if (!k.handler) {
            EXPECT_EQ(before, seen.size()) << hex(k.datagram);
            continue;
        }
        ASSERT_EQ(before + 1, seen.size()) << hex(k.datagram);
        const Seen& s = seen.back();
        EXPECT_EQ(k.handler, s.kind);
        EXPECT_EQ(k.opcode, s.opcode);
        EXPECT_EQ(int(k.payload.size()), s.length);
        EXPECT_EQ(hex(k.payload), hex(s.bytes));
        // The stream spans the whole datagram while length covers the payload: E3 05 "abc" has
        // size 5 and length 3, the foreign 07 "qr" size 3 and length 2.
        EXPECT_EQ(k.datagram.size(), s.streamSize);
        EXPECT_EQ(sender.port(), s.senderPort);
    }
    EXPECT_EQ(annex, a.lastAnnex);
}

TEST_F(UDPAnnexTest, AShortDatagramNeverShowsTheBytesOfAnEarlierLongerOne) {
    std::vector<Seen> seen;
    NamedHandler careless("careless", &seen);
    // Far more than the one payload byte of the second datagram, so the read would run on if the
    // stream did not end with the datagram.
    careless.peek = 300;
    careless.tailBytes = 300;
    auto* annex = new UDPDynamicAnnex(0, 0, 0xE3);
    annex->setHandler(5, &careless);
    STSocketPool pool;
    join(pool, annex);
    PlainUdp earlier, later;
    // Fills buffer offsets 0 to 301. The second datagram covers 0 to 2, so without clearing, 299
    // of these letters would still stand behind it.
    earlier.sendTo(portOf(*annex), "\xE3\x05" + std::string(300, 'L'));
    ASSERT_TRUE(roundsUntil(pool, [&] { return seen.size() == 1; }));
    // A fresh buffer holds zeros behind the first datagram too.
    EXPECT_EQ(std::string(300, '\0'), careless.tail);
    later.sendTo(portOf(*annex), "\xE3\x05S");
    ASSERT_TRUE(roundsUntil(pool, [&] { return seen.size() == 2; }));
    EXPECT_EQ(std::string(300, 'L'), seen[0].bytes);
    EXPECT_EQ("S", seen[1].bytes);
    EXPECT_EQ(3u, seen[1].streamSize);
    // Behind the short datagram the buffer holds zeros, not the long one.
    EXPECT_EQ(std::string(300, '\0'), careless.tail);
}

TEST_F(UDPAnnexTest, ADatagramWithoutOpcodeIsDroppedAndTheRoundReadsOn) {
    std::vector<Seen> seen;
    NamedHandler a("a", &seen);
    auto* annex = new UDPDynamicAnnex(0, 0, 0xE3);
    annex->setHandler(5, &a);
    // Were the lone protocol byte taken for an opcode, this handler would record it and the count
    // of 1 below would fail.
    annex->setHandler(0xE3, &a);
    STSocketPool pool;
    join(pool, annex);
    PlainUdp sender;
    sender.sendTo(portOf(*annex), "\xE3");
    sender.sendTo(portOf(*annex), "\xE3\x05next");
    // A single round suffices for both, which shows that dropping the first datagram does not stop
    // the reading.
    pool.doTask(1);  // both in one round
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("next", seen[0].bytes);
    // The dropped datagram counts too: 1 byte and 6 bytes make 7.
    EXPECT_EQ(2 + 5, annex->bytesReceived());
}

TEST_F(UDPAnnexTest, AHandlerThatReadsPastItsDatagramEndsOnlyThatRoundsReceiving) {
    std::vector<Seen> seen;
    NamedHandler greedy("greedy", &seen);
    // The handler asks for 4 bytes where 3 remain, so it raises before it can record anything.
    greedy.overread = 1;
    auto* annex = new UDPDynamicAnnex(0, 0, 0xE3);
    annex->setHandler(5, &greedy);
    STSocketPool pool;
    join(pool, annex);
    PlainUdp sender;
    sender.sendTo(portOf(*annex), "\xE3\x05one");
    sender.sendTo(portOf(*annex), "\xE3\x05two");
    // Each raises in its handler; the annex stays and reads the next one
    // in a later round.
    int rounds = 0;
    ASSERT_TRUE(vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
        pool.doTask(clock.next());
        ++rounds;
        // Both datagrams are 5 bytes long and are counted although their handler raised.
        return annex->bytesReceived() == 10;
    }));
    // The first raise ends its round, so the second datagram needs another one.
    EXPECT_GE(rounds, 2);
    EXPECT_TRUE(seen.empty());
    // The error stayed inside the annex; the pool did not remove it.
    EXPECT_EQ(1, pool.memberCount());
}

TEST_F(UDPAnnexTest, TheReceiveBudgetAndTheBlacklistHoldDatagramsBack) {
    std::vector<Seen> seen;
    STSocketPool pool;
    RecordingAnnex* annex = join(pool, new RecordingAnnex(&seen));
    PlainUdp sender;
    // With a limit set, a round's budget depends on the elapsed time passed to doTask.
    OwnIdentity::instance().setMaxDown(1);
    sender.sendTo(portOf(*annex), "\xE3\x01" "abcdefgh");
    // No time has passed: a budget of 0 reads nothing, and that is no work.
    pool.doTask(0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(0, annex->bytesReceived());
    ASSERT_FALSE(annex->work.empty());
    EXPECT_FALSE(annex->work.back());
    // Rounds that claim 100 ms each let the budget rise above 0, and the waiting datagram is then
    // read rather than lost.
    ASSERT_TRUE(roundsUntil(pool, [&] { return seen.size() == 1; }, 100));
    EXPECT_TRUE(annex->work.back());

    // A blacklisted sender's datagram is read and counted, but reaches nobody.
    PersistedBlacklist::instance().addRange(kLoopback, 8, true);
    // Lifts the limit, so the blacklist is the one thing left that can keep the datagram from the
    // handler.
    OwnIdentity::instance().setMaxDown(0);
    sender.sendTo(portOf(*annex), "\xE3\x02" "blocked");
    // The first datagram had 10 bytes, this one has 9. Waiting for the count proves it was read
    // before seen is checked.
    ASSERT_TRUE(roundsUntil(pool, [&] { return annex->bytesReceived() == 10 + 9; }));
    EXPECT_EQ(1u, seen.size());
}

// ---------------------------------------------------------------- sending

TEST_F(UDPAnnexTest, QueuedDatagramsGoOutOnePerRoundWholeAndInOrder) {
    std::vector<Seen> seen;
    STSocketPool pool;
    RecordingAnnex* annex = join(pool, new RecordingAnnex(&seen));
    PlainUdp receiver;
    // The expected bytes are packed by Python, independently of the packet class under test.
    const std::vector<std::string> expected = vxtest::py_pack_many({
        {"<BB2sx", "0xE3", "0x10", "s:ab"},  // a byte nobody wrote goes out as 0
        {"<BB", "0xE3", "0x11"},
        {"<BB3s", "0xE3", "0x12", "s:xyz"},
    });
    struct Datagram {
        int body;
        int opcode;
        std::string payload;
    } datagrams[] = {{4, 0x10, "ab"}, {1, 0x11, ""}, {4, 0x12, "xyz"}};
    for (const auto& d : datagrams) {
        // The body size counts opcode and payload but not the protocol byte. Body 4 with opcode 10
        // and "ab" uses 3 bytes, so 5 bytes go out: E3 10 61 62 00.
        auto* p = new UDPPacket(d.body, kLoopback, receiver.port(), 0xE3);
        uint8_t op = uint8_t(d.opcode);
        p->payload().write(&op, 1);
        if (!d.payload.empty()) p->payload().write(d.payload.data(), unsigned(d.payload.size()));
        // Hands the packet over to the annex; the test must not delete it.
        annex->queueDatagram(p);
    }
    int64_t sent = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(int(expected.size() - i), annex->queuedDatagrams());
        pool.doTask(1);
        // One packet per round, however many wait: the queue goes from 3 to 2, 1 and 0.
        EXPECT_EQ(int(expected.size() - i - 1), annex->queuedDatagrams());
        EXPECT_EQ(hex(expected[i]), hex(receiver.receive())) << i;
        // The protocol byte is part of the count, so the total runs 5, 7, 12.
        sent += int64_t(expected[i].size());
        EXPECT_EQ(sent, annex->bytesSent());
    }
    EXPECT_EQ(0, annex->droppedDatagrams());
}

TEST_F(UDPAnnexTest, DatagramsGoOnlyWhileTheSendBudgetIsAboveZero) {
    std::vector<Seen> seen;
    STSocketPool pool;
    RecordingAnnex* annex = join(pool, new RecordingAnnex(&seen));
    PlainUdp receiver;
    // A body of 1000 makes a datagram of 1001 bytes with its protocol byte.
    for (int i = 0; i < 3; ++i) annex->queueDatagram(new UDPPacket(1000, kLoopback, receiver.port(), 0xE3));
    pool.doTask(1);  // a round with unlimited budgets: the first goes
    ASSERT_EQ(1001u, receiver.receive().size());
    // The round's readiness stays as the last wait saw it: writable.
    struct {
        int32_t budget;
        int sent;        // datagrams that go in this round
        int32_t after;   // the budget after the round
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1002, 1, 1}};
    // Datagrams are not split to fit a budget: with 1 left, all 1001 bytes go and the budget stops
    // at 0 instead of turning negative. With 1002 left, 1 remains. The two sending cases use up
    // the two packets still queued.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        const int before = annex->queuedDatagrams();
        ByteBudgets::send = c.budget;
        // Calls the annex directly instead of through a pool round, so it works with exactly the
        // budget set above. The answer is true when a datagram went out.
        EXPECT_EQ(c.sent == 1, annex->UDPAnnex::doTask());
        EXPECT_EQ(before - c.sent, annex->queuedDatagrams());
        EXPECT_EQ(c.after, ByteBudgets::send);
        std::string got;
        if (c.sent) EXPECT_EQ(1001u, receiver.receive().size());
        else EXPECT_FALSE(receiver.poll(got));
    }
}

TEST_F(UDPAnnexTest, ForgedIcmpReportsNeitherDeafenTheSocketNorPileUp) {
    std::vector<Seen> seen;
    STSocketPool pool;
    RecordingAnnex* annex = join(pool, new RecordingAnnex(&seen));
    const int annexPort = portOf(*annex);
    int closedPort;
    {
        PlainUdp gone;  // a loopback port nobody holds once this goes
        closedPort = gone.port();
    }
    // Each datagram sent from the annex's socket to the closed port brings
    // a real ICMP report back into its error queue.
    const int fd = dynamic_cast<zu_tcpip_sock*>(annex->socket())->descriptor();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(closedPort));
    // (A send right after a report may answer the pending error instead.)
    int sent = 0;
    // Failed sends are not counted, so up to 200 tries are allowed for 20 datagrams that really
    // leave.
    for (int i = 0; i < 200 && sent < 20; ++i)
        if (sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1) ++sent;
    ASSERT_EQ(20, sent);
    // Tells whether a report is waiting without consuming it: MSG_PEEK leaves it in the queue, and
    // MSG_DONTWAIT makes an empty queue fail at once instead of blocking.
    auto errorsQueued = [fd] {
        char buf[64];
        char control[512];
        msghdr msg{};
        iovec v{buf, sizeof buf};
        msg.msg_iov = &v;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        return recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT | MSG_PEEK) >= 0;
    };
    ASSERT_TRUE(vxtest::wait_until(errorsQueued));
    // A peer's datagram arrives behind them: it is read in the very round
    // that sees the error readiness, and that round drains every report.
    PlainUdp peer;
    peer.sendTo(annexPort, "\xE3\x01hi");
    // Waits on the descriptor, not with pool rounds, because the test allows the annex a single
    // round. poll() also returns for the pending errors, so POLLIN is checked on its own.
    ASSERT_TRUE(vxtest::wait_until([&] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    }));
    pool.doTask(1);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("\x01hi", seen[0].bytes);
    EXPECT_FALSE(errorsQueued());
}

TEST_F(UDPAnnexTest, TheSendQueueHoldsAtMost4096DatagramsAndCountsTheRest) {
    std::vector<Seen> seen;
    // This annex joins no pool, so nothing drains the queue while it fills.
    RecordingAnnex annex(&seen);
    for (int i = 0; i < UDPAnnex::kMaxQueued + 3; ++i)
        annex.queueDatagram(new UDPPacket(1, kLoopback, 9, 0xE3));
    EXPECT_EQ(UDPAnnex::kMaxQueued, annex.queuedDatagrams());
    // Of 4099 packets the first 4096 are kept and the last 3 are refused and counted.
    EXPECT_EQ(3, annex.droppedDatagrams());
    zu_str text;
    EXPECT_STREQ("UDPAnnex (0.00,0.00)", annex.describe(text));
}

TEST_F(UDPAnnexTest, AnUnboundAnnexSendsFromAPortTheSystemPicks) {
    struct Unbound : UDPAnnex {
        // This constructor takes the protocol byte and no port.
        Unbound() : UDPAnnex(0xE3) {}
        void handleOwn(int) override {}
    };
    STSocketPool pool;
    Unbound* annex = join(pool, new Unbound);
    PlainUdp receiver;
    annex->queueDatagram(new UDPPacket(1, kLoopback, receiver.port(), 0xE3));
    pool.doTask(1);
    // The length is given because the string would otherwise end at the zero byte, which is the
    // body byte nobody wrote.
    EXPECT_EQ(hex(std::string("\xE3\x00", 2)), hex(receiver.receive()));
}

TEST_F(UDPAnnexTest, AnAnnexThatCannotHaveItsPortRaisesWithItsText) {
    struct Bound : UDPAnnex {
        explicit Bound(int port) : UDPAnnex(port, 0, 0xE3) {}
        void handleOwn(int) override {}
    };
    PlainUdp taken;  // bound without address reuse
    try {
        Bound b(taken.port());
        // Reached only if the constructor did not raise.
        ADD_FAILURE() << "made on a port in use";
    } catch (zu_err& e) {
        EXPECT_STREQ("couldn't create UDPAnnex", e.message.c_str());
    }
    // Port 0 is available at any time, so the second failure can come only from the absent
    // protocol object.
    setTcpipProtocol(nullptr);
    try {
        Bound b(0);
        ADD_FAILURE() << "made without a protocol object";
    } catch (zu_err& e) {
        EXPECT_STREQ("couldn't create UDPAnnex: prot null", e.message.c_str());
    }
    // Puts a protocol object back, so the process does not leave this test without one.
    setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
}

}  // namespace
