/*
 * Puts framed TCP connections into a socket pool and checks, over real loopback sockets, how they
 * read, dispatch, send and end. The peer end feeds raw bytes or drains them, while pool rounds run
 * the connection; its handlers record messages and answers in a log. A connection's first message
 * goes to a handler of its own and later ones to another, and the log keeps the two apart.
 * Loopback delivery takes time, so tests that judge a single round first wait until the expected
 * bytes have arrived. Limits and budgets are process-wide and are reset around each test.
 */
#include "net/tcpconnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/real_clock.h"
#include "tests/support/sandbox.h"
#include "tests/support/tcp_peers.h"
#include "tests/support/wait.h"

namespace {

using vxtest::hex;
using vxtest::LoopbackTcpPair;
using vxtest::py_pack;
using vxtest::py_pack_many;
using vxtest::RecordingConnection;
using Log = RecordingConnection::Log;

// Least significant byte first, the order of the frame's length field; 301 gives 2D 01 00 00.
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// A plain frame of n = opcode + body bytes.
std::string frame(int n) { return "\xE3" + le32(uint32_t(n)) + "\x01" + std::string(size_t(n - 1), 'b'); }

// Holds the logs and the captured output, and offers two ways to run a pool: single rounds by
// hand, or rounds repeated until a condition holds.
class TCPConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        resetLimits();
    }
    // A test with a limit can leave a spent budget in the static counters, so both the limits and
    // the counters go back to unlimited.
    void TearDown() override {
        resetLimits();
        ByteBudgets::receive = ByteBudgets::kUnlimited;
        ByteBudgets::send = ByteBudgets::kUnlimited;
    }
    // Zero means no limit here, so traffic in both directions runs freely afterwards.
    static void resetLimits() {
        OwnIdentity::instance().setMaxUp(0);
        OwnIdentity::instance().setMaxDown(0);
    }

    // Logs outlive the pools, which delete their members.
    Log& newLog() { return logs_.emplace_back(); }

    // An accepted-form connection over the pair's member end, attached.
    RecordingConnection* member(SocketPool& pool, LoopbackTcpPair& pair, Log& log) {
        // The pool owns the connection from add onwards, so the returned pointer dangles once a
        // round has removed it. Tests that expect an ending look at the log instead.
        auto* c = new RecordingConnection(pair.takeMember(), &log);
        pool.add(c);
        pool.processPending();
        return c;
    }

    // Rounds of elapsedMs until done() holds (bounded).
    template <typename Done>
    bool roundsUntil(SocketPool& pool, Done done, int elapsedMs = kRealTime) {
        vxtest::RealElapsed clock;
        return vxtest::wait_until([&] {
            // The round runs before the condition is checked, so at least one round takes place
            // even if done() already holds. With the default argument the round gets the time
            // since the previous one; a fixed value keeps budgets predictable.
            pool.doTask(elapsedMs == kRealTime ? clock.next() : elapsedMs);
            return done();
        });
    }
    // Rounds handed the real time that passed, as the task thread does.
    static constexpr int kRealTime = -1;

    // A deque, because newLog hands out references that must survive later additions.
    std::deque<Log> logs_;
    vxtest::CaptureUI ui_;
};

// ---------------------------------------------------------------- messages

TEST_F(TCPConnectionTest, MessagesAreHandedInArrivalOrderTheFirstToItsOwnHandler) {
    // With the opcode this makes a length of 301, which no longer fits one byte, so the reader has
    // to combine the length bytes correctly.
    const std::string body(300, 'x');
    const std::vector<std::string> frames = py_pack_many({
        {"<BIB5s", "0xE3", "6", "1", "s:hello"},
        {"<BIB", "0xE3", "1", "2"},
        {"<BIB300s", "0xE3", "301", "0x4E", "s:" + body},
    });
    STSocketPool pool;
    LoopbackTcpPair pair;
    Log& log = newLog();
    member(pool, pair, log);
    pair.feed(frames[0] + frames[1] + frames[2]);
    // Two and not three: the first message is recorded in log.first.
    ASSERT_TRUE(roundsUntil(pool, [&] { return log.messages.size() == 2; }));
    ASSERT_EQ(1u, log.first.size());
    EXPECT_EQ(hex("\x01hello"), hex(log.first[0]));
    EXPECT_EQ(hex(std::string("\x02")), hex(log.messages[0]));
    EXPECT_EQ(hex("\x4E" + body), hex(log.messages[1]));
}

TEST_F(TCPConnectionTest, TheFirstMessagesAnswerDecidesWhetherTheNextOneIsHandedOver) {
    struct Case {
        int answer;
        size_t later;  // later messages handed over in the round
        bool deleted;  // at the end of that round
    } cases[] = {{1, 1, false}, {0, 1, false}, {7, 1, false}, {2, 0, true}};
    // These take 5 + 1 and 5 + 3 bytes, which makes the 14 waited for below.
    const std::vector<std::string> frames =
        py_pack_many({{"<BIB", "0xE3", "1", "1"}, {"<BIB2s", "0xE3", "3", "9", "s:ok"}});
    for (const auto& c : cases) {
        STSocketPool pool;
        LoopbackTcpPair pair;
        Log& log = newLog();
        log.firstAnswer = c.answer;
        member(pool, pair, log);
        pair.feed(frames[0] + frames[1]);  // both in the socket before the round
        // Without this wait the round might find only the first frame, and a missing second
        // message would say nothing about the answer.
        ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::waitingAt(pair.memberFd()) == 14; }));
        pool.doTask(1);
        EXPECT_EQ(1u, log.first.size()) << c.answer;
        EXPECT_EQ(c.later, log.messages.size()) << c.answer;
        EXPECT_EQ(c.deleted, log.deleted.load()) << c.answer;
        // Of the answers tried, only 2 ends the connection. The second frame is then dropped
        // although it had already arrived, and the peer sees the socket close.
        if (c.deleted) {
            EXPECT_TRUE(vxtest::wait_until([&] { return pair.peerSawEnd(); }));
        }
    }
}

TEST_F(TCPConnectionTest, AMessageRefusedByItsHandlerEndsTheConnectionBeforeTheNext) {
    STSocketPool pool;
    LoopbackTcpPair pair;
    Log& log = newLog();
    // Makes the handler for later messages refuse. The first message is not affected, so the
    // second is the one that ends the connection and the third is never handed over.
    log.keep = false;
    member(pool, pair, log);
    pair.feed(frame(1) + frame(2) + frame(3));
    ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::waitingAt(pair.memberFd()) == 6 + 7 + 8; }));
    pool.doTask(1);
    EXPECT_EQ(1u, log.first.size());
    EXPECT_EQ(1u, log.messages.size());
    EXPECT_TRUE(log.deleted);
}

TEST_F(TCPConnectionTest, AReaderForPackedFramesTakesWhatPythonsZlibPacked) {
    // Within what the packed size lets a reader inflate (10 x p + 1024).
    std::string payload;
    // A simple generator whose top bytes hardly repeat, so the data barely shrinks. The limit
    // matters: 1500 bytes may be inflated only if the packed size p is at least 48, as 10 x 48 +
    // 1024 = 1504.
    for (uint32_t i = 0, x = 7; i < 1500; ++i, x = x * 1103515245u + 12345u) payload += char(x >> 24);
    vxtest::ChildOptions input;
    input.input = hex(payload) + "\n";
    vxtest::ChildResult z = vxtest::run_python("zlib_ref.py", {"compress"}, input);
    ASSERT_EQ(0, z.status) << z.err;
    const std::string packed = vxtest::unhex(z.out.substr(0, z.out.find('\n')));
    // The opcode stays outside the packed data but counts in the length, hence the + 1.
    const std::string packedFrame =
        py_pack("<BIB", {"0xD4", std::to_string(packed.size() + 1), "0x15"}) + packed;
    STSocketPool pool;
    LoopbackTcpPair pair;
    Log& log = newLog();
    // The reader is exchanged before any byte is fed, so no frame is begun by the old one. It
    // takes plain 0xE3 frames and packed 0xD4 ones on the same stream.
    member(pool, pair, log)->setReadPacket(new ZlibTCPReadPacket(0xE3, 0xD4));
    // The plain frame goes ahead to use up the first-message handler; the packed one then arrives
    // in log.messages.
    pair.feed(frame(1) + packedFrame);
    ASSERT_TRUE(roundsUntil(pool, [&] { return log.messages.size() == 1; }));
    EXPECT_EQ(hex("\x15" + payload), hex(log.messages[0]));
}

TEST_F(TCPConnectionTest, AHandlerThatReadsPastItsMessageEndsTheConnectionWithADiagnostic) {
    STSocketPool pool;
    LoopbackTcpPair pair;
    Log& log = newLog();
    // The message has only four body bytes after its opcode, so reading 50 fails inside the
    // handler. The error comes before the message is recorded, which is why log.first stays empty.
    log.overread = 50;
    RecordingConnection* c = member(pool, pair, log);
    // The diagnostic names the peer, so the address is set for the text compared below.
    c->setPeerIp(vxtest::loopbackIp());
    pair.feed(frame(5));
    ASSERT_TRUE(roundsUntil(pool, [&] { return log.deleted.load(); }));
    EXPECT_TRUE(log.first.empty());
    EXPECT_NE(std::string::npos, ui_.verbose().find("Exception in TCPConnection::doTask 127.0.0.1\n"))
        << ui_.verbose();
}

TEST_F(TCPConnectionTest, AnOtherwiseUnhandledMessageIsReportedAndKept) {
    // Overrides no handler, so both the first message and the later one reach the defaults of the
    // base class.
    struct Plain : TCPConnection {
        explicit Plain(zu_socket* s) : TCPConnection(s, 0xE3) {}
    };
    STSocketPool pool;
    LoopbackTcpPair pair;
    pool.add(new Plain(pair.takeMember()));
    pool.processPending();
    pair.feed(frame(1) + py_pack("<BIB", {"0xE3", "1", "0x58"}));
    // 88 is 0x58 in decimal, the opcode of the second frame; once it is printed, both messages
    // have been handled.
    ASSERT_TRUE(roundsUntil(pool, [&] { return ui_.verbose().find("88") != std::string::npos; }));
    EXPECT_EQ("Unknown msg from TCPConnection: 1\nUnknown msg from TCPConnection: 88\n", ui_.verbose());
    EXPECT_EQ(1, pool.memberCount());
}

// ---------------------------------------------------------------- sending

TEST_F(TCPConnectionTest, QueuedPacketsGoOutTwoPerRoundAndACloseMarkerEndsAfterThoseBeforeIt) {
    const std::vector<std::string> frames = py_pack_many({
        {"<BIB3s", "0xE3", "4", "0x10", "s:one"},
        {"<BIB3s", "0xE3", "4", "0x11", "s:two"},
        {"<BIB5s", "0xE3", "6", "0x12", "s:three"},
    });
    STSocketPool pool;
    LoopbackTcpPair pair;
    Log& log = newLog();
    RecordingConnection* c = member(pool, pair, log);
    c->queuePacket(vxtest::framePacket(0x10, "one"));
    c->queuePacket(vxtest::framePacket(0x11, "two"));
    c->queuePacket(vxtest::framePacket(0x12, "three"));
    // The third argument makes this packet a close marker: it puts nothing on the wire and ends
    // the connection when it reaches the head of the queue.
    c->queuePacket(new TCPPacket(1, 0, true));
    c->queuePacket(vxtest::framePacket(0x13, "never"));  // behind the marker

    EXPECT_EQ(1, pool.doTask(1));
    // Two frames of 5 + 4 bytes each. The third is already queued but has to wait for the next
    // round.
    ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::waitingAt(pair.peer()) == 18; }));
    EXPECT_EQ(hex(frames[0] + frames[1]), hex(pair.drain()));
    EXPECT_FALSE(log.deleted);

    pool.doTask(1);  // the third frame, then the marker at the head
    EXPECT_TRUE(log.deleted);
    std::string rest;
    // Data and end of stream may arrive at different moments, so the bytes are collected on each
    // try until the end is seen.
    ASSERT_TRUE(vxtest::wait_until([&] {
        rest += pair.drain();
        return pair.peerSawEnd();
    }));
    EXPECT_EQ(hex(frames[2]), hex(rest));
}

TEST_F(TCPConnectionTest, TheClosingFlagEndsTheConnectionAtItsNextRound) {
    STSocketPool pool;
    LoopbackTcpPair pair;
    Log& log = newLog();
    RecordingConnection* c = member(pool, pair, log);
    c->queuePacket(vxtest::framePacket(1, "unsent"));
    // Unlike a close marker, which lets earlier packets out, the flag takes effect before the
    // queue is served, so the packet above is lost.
    c->setClosing();
    pool.doTask(1);
    EXPECT_TRUE(log.deleted);
    EXPECT_TRUE(vxtest::wait_until([&] { return pair.peerSawEnd(); }));
    EXPECT_EQ("", pair.drain());
}

// ---------------------------------------------------------------- endings

TEST_F(TCPConnectionTest, APeerThatGoesMidFrameIsRemovedAndDeletedAtTheEndOfTheRound) {
    struct Case {
        const char* name;
        bool reset;  // abortive close instead of an orderly one
    } cases[] = {{"orderly", false}, {"reset", true}};
    for (const auto& c : cases) {
        // Taken before the pool and the sockets exist; the same number at the end shows that the
        // connection's descriptor was closed too.
        const int before = vxtest::open_descriptor_count();
        {
            STSocketPool pool;
            auto pair = std::make_unique<LoopbackTcpPair>();
            Log& log = newLog();
            member(pool, *pair, log);
            // Stops after the header and three of the ten bytes, so the reader is in the middle of
            // a body when the peer goes.
            pair->feed(frame(10).substr(0, 5 + 3));
            if (c.reset) {
                // Lingering switched on with a time of zero makes close send a reset instead of an
                // orderly end.
                linger hard{1, 0};
                setsockopt(pair->peer(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            pair->closePeer();
            // Each round either leaves the connection alone or removes and
            // deletes it within that same round.
            for (int round = 0; round < 1000 && !log.deleted; ++round) {
                size_t ran = log.work.size();
                pool.doTask(1);
                if (log.deleted) {
                    // The connection ran exactly once in the round that deleted it, so it was not
                    // called again after it had failed.
                    EXPECT_EQ(ran + 1, log.work.size()) << c.name;
                    EXPECT_EQ(0, pool.memberCount()) << c.name;
                }
            }
            EXPECT_TRUE(log.deleted) << c.name;
            EXPECT_TRUE(log.first.empty()) << c.name;
            // Closes what the pair still holds, so that only a leak could change the count
            // compared below.
            pair.reset();
        }
        EXPECT_EQ(before, vxtest::open_descriptor_count()) << c.name;
    }
}

// ---------------------------------------------------------------- budgets

TEST_F(TCPConnectionTest, EachRoundMovesTheTruncatedLimitTimesElapsedBothWays) {
    const double limits[] = {1, 5, 5.9, 7.5, 100};
    const int elapsed[] = {1, 10, 100};
    for (double limit : limits) {
        for (int ms : elapsed) {
            // For 5.9 over 100 ms this is 5 x 100 = 500 bytes per round.
            const int perRound = int(std::trunc(limit)) * ms;
            {
                OwnIdentity::instance().setMaxDown(limit);
                STSocketPool pool;
                LoopbackTcpPair pair;
                Log& log = newLog();
                member(pool, pair, log);
                pair.feed(frame(50000));
                const int fed = 50005;
                ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::waitingAt(pair.memberFd()) == fed; }));
                for (int round = 1; round <= 2; ++round) {
                    pool.doTask(ms);
                    // Measured at the socket and not from a log: at 500 per round, 49500 bytes are
                    // left after the first round and 49000 after the second. The header's five
                    // bytes come off once, outside the budget.
                    EXPECT_EQ(fed - 5 - round * perRound, vxtest::waitingAt(pair.memberFd()))
                        << limit << " x " << ms << " round " << round;
                }
                resetLimits();
            }
            {
                OwnIdentity::instance().setMaxUp(limit);
                STSocketPool pool;
                LoopbackTcpPair pair;
                Log& log = newLog();
                RecordingConnection* c = member(pool, pair, log);
                // The opcode makes it 50000 bytes, more than two rounds can send at any of these
                // limits.
                c->queuePacket(vxtest::framePacket(1, std::string(49999, 'b')));
                for (int round = 1; round <= 2; ++round) {
                    pool.doTask(ms);
                    // The wait only asks for enough bytes; the comparison of the drained size then
                    // catches any excess.
                    ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::waitingAt(pair.peer()) >= perRound; }));
                    EXPECT_EQ(size_t(perRound), pair.drain().size()) << limit << " x " << ms;
                }
                // The connection's own count agrees with what the peer drained, header bytes
                // included.
                EXPECT_EQ(2 * perRound, c->bytesSent());
                resetLimits();
            }
        }
    }
}

TEST_F(TCPConnectionTest, AReadHeldBackOnlyByASpentBudgetIsNoWork) {
    OwnIdentity::instance().setMaxDown(1);
    STSocketPool pool;
    LoopbackTcpPair pair;
    Log& log = newLog();
    member(pool, pair, log);
    pair.feed(frame(100));
    ASSERT_TRUE(vxtest::wait_until([&] { return vxtest::waitingAt(pair.memberFd()) == 105; }));
    struct Round {
        int elapsedMs;
        // Reading a bare header counts as no work here, so the first row is false although five
        // bytes moved.
        bool work;     // the connection's own answer
        int waiting;   // bytes left in the socket
        size_t messages;
    } rounds[] = {
        {0, false, 100, 0},  // the header moves outside the budget; the body cannot
        {0, false, 100, 0},  // readable, nothing can move
        {0, false, 100, 0},
        {1000, true, 0, 1},  // refilled: the frame completes
    };
    for (const auto& r : rounds) {
        // The pool's result must follow the connection's answer. The last round has a budget of 1
        // x 1000 bytes, ample for the 100 still waiting.
        int pooled = pool.doTask(r.elapsedMs);
        ASSERT_FALSE(log.work.empty());
        EXPECT_EQ(r.work, log.work.back()) << r.waiting;
        EXPECT_EQ(r.work ? 1 : 0, pooled) << r.waiting;
        EXPECT_EQ(r.waiting, vxtest::waitingAt(pair.memberFd()));
        EXPECT_EQ(r.messages, log.first.size());
    }
}

}  // namespace
