/*
 * Drives socket pools round by round with made-up elapsed times and checks what their members
 * receive, send and log. Connections are handed over with add, attached by processPending, then
 * served or merely clocked by doTask(ms), which also works the pending additions and removals.
 * Most members are framed ones over a socket pair: the test feeds or drains one end while the pool
 * runs the other. Limits, rates and byte budgets are process-wide state, so the fixture resets
 * them around each test. The pool owns its members, and what they did is read from logs that live
 * in the fixture.
 */
#include "net/socketpool.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meta/serializable.h"
#include "net/connection.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "tests/support/capture_ui.h"
#include "tests/support/framed_member.h"
#include "zumin/error.h"
#include "zumin/tcpip.h"

namespace {

using vxtest::FramedMember;
using vxtest::StreamPair;

// Low byte first, as the length field of a frame expects: 50000 is 0xC350 and becomes 50 C3 00 00.
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// A frame of n = opcode + body bytes.
std::string frame(int n) { return "\xE3" + le32(uint32_t(n)) + "\x01" + std::string(size_t(n - 1), 'b'); }

// Here n counts the opcode and the body but not the five header bytes, so packetOf(1000) puts 1005
// bytes on the wire. The opcode is written before the n - 1 body bytes, and n must be at least 1
// or the body size would wrap around.
TCPPacket* packetOf(int n) {
    auto* p = new TCPPacket(n, 0xE3, false);
    writeU8(&p->payload(), 0x01);
    std::string body(size_t(n - 1), 'b');
    writeBytes(&p->payload(), body.data(), unsigned(body.size()));
    p->finalize();
    return p;
}

// A member without socket that does nothing.
class LeavesNever : public Connection {
public:
    // Reports no work, so this member adds nothing to the result of a round.
    bool doTask() override { return false; }
};

// A member without socket whose attach asks for its own removal, so that
// every addition is followed by a removal in the same processing.
class LeavesAtOnce : public Connection {
public:
    bool doTask() override { return false; }
    bool attach(SocketPool* pool) override {
        // The base attach runs first and its answer is kept, so the pool sees an ordinary attach
        // although the removal is already requested when it returns.
        bool ok = Connection::attach(pool);
        pool->remove(this);
        return ok;
    }
};

// A member whose attach hands the pool another connection and ends it at
// once, both after the pool took its pending lists.
class BringsAGuest : public Connection {
public:
    explicit BringsAGuest(Connection* guest) : guest_(guest) {}
    bool doTask() override { return false; }
    bool attach(SocketPool* pool) override {
        // Both calls come while the pool is inside processPending, so the guest lands in the fresh
        // pending lists and not in those being worked.
        pool->add(guest_);
        pool->remove(guest_);
        return Connection::attach(pool);
    }

private:
    Connection* guest_;
};

// Gives each test a protocol object, unlimited traffic and zeroed rates, and keeps the logs that
// members write to.
class SocketPoolTest : public ::testing::Test {
protected:
    // A pool cannot be made without a protocol object, so one is set here if none is there yet.
    // The object is process-wide and is kept from test to test.
    void SetUp() override {
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        resetIdentity();
    }
    void TearDown() override {
        resetIdentity();
        // The budgets are static and a throttled round can leave them spent. Without this, a later
        // test that uses connections outside a limiting pool would start with a leftover budget.
        ByteBudgets::receive = ByteBudgets::kUnlimited;
        ByteBudgets::send = ByteBudgets::kUnlimited;
    }
    // A limit of 0 stands for no limit, not for no traffic; the budget cases below show it giving
    // kUnlimited.
    static void resetIdentity() {
        OwnIdentity& me = OwnIdentity::instance();
        me.setMaxUp(0);
        me.setMaxDown(0);
        me.currentDownRate = me.currentUpRate = me.peakDownRate = me.peakUpRate = 0;
    }

    // Logs outlive every pool of a test, whose members write to them.
    FramedMember::Log& newLog() {
        // Growing a deque at its end leaves references to its elements valid, so members may keep
        // pointers to earlier logs. A vector could move them.
        logs_.emplace_back();
        return logs_.back();
    }
    // Being a fixture field, it is destroyed after the pools that are local to a test body, whose
    // destructors still delete members that write here.
    std::deque<FramedMember::Log> logs_;

    // A framed member over a new pair, added to the pool and attached.
    FramedMember* member(SocketPool& pool, StreamPair& pair, FramedMember::Log& log) {
        // The pool takes ownership: the returned pointer is only borrowed and is good until the
        // member is removed or the pool ends. Processing the pending list at once means that the
        // next doTask already serves the member.
        auto* m = new FramedMember(pair.takeMember(), &log);
        pool.add(m);
        pool.processPending();
        return m;
    }
};

// ---------------------------------------------------------------- members

TEST_F(SocketPoolTest, WithoutAProtocolObjectThePoolCannotBeMade) {
    // Takes away the object that SetUp provided, so the constructor has to throw. If it did not,
    // message would stay empty and the comparison below would fail.
    setTcpipProtocol(nullptr);
    std::string message;
    try {
        STSocketPool pool;
    } catch (zu_err& e) {
        message = e.message.c_str();
    }
    setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    EXPECT_EQ("SocketPool :prot null", message);
}

// The count covers members and pending additions together. A second add of a connection that is
// still pending does not raise it, but an add of one already attached does, from 1 to 2, until
// processPending finds the duplicate and drops it.
TEST_F(SocketPoolTest, AddedTwiceIsAttachedAndCountedOnce) {
    STSocketPool pool;
    StreamPair pair;
    FramedMember::Log& log = newLog();
    auto* m = new FramedMember(pair.takeMember(), &log);
    pool.add(m);
    pool.add(m);
    pool.add(nullptr);
    EXPECT_EQ(1, pool.memberCount());
    pool.processPending();
    EXPECT_EQ(1, log.attachCalls);
    EXPECT_EQ(1, pool.memberCount());
    pool.add(m);  // already a member
    EXPECT_EQ(2, pool.memberCount());
    pool.processPending();
    EXPECT_EQ(1, log.attachCalls);
    EXPECT_EQ(1, pool.memberCount());
}

// A removal is only a request: the member stays alive and counted until the round ends, so code
// still running inside it keeps a valid object. Asking twice must not lead to a second delete.
TEST_F(SocketPoolTest, RemovedTwiceIsDeletedOnceAtTheEndOfTheRound) {
    STSocketPool pool;
    StreamPair pair;
    FramedMember::Log& log = newLog();
    FramedMember* m = member(pool, pair, log);
    pool.remove(m);
    pool.remove(m);
    pool.remove(nullptr);
    EXPECT_FALSE(log.deleted);
    EXPECT_EQ(1, pool.memberCount());
    pool.doTask(10);
    EXPECT_TRUE(log.deleted);
    EXPECT_EQ(0, pool.memberCount());
}

// Additions are worked before removals. In the other order the removal would find no member, and
// the connection would stay in the pool afterwards.
TEST_F(SocketPoolTest, AddedAndRemovedInOneRoundIsAttachedThenDeleted) {
    STSocketPool pool;
    StreamPair pair;
    FramedMember::Log& log = newLog();
    auto* m = new FramedMember(pair.takeMember(), &log);
    pool.add(m);
    pool.remove(m);
    pool.processPending();
    EXPECT_EQ(1, log.attachCalls);
    EXPECT_TRUE(log.deleted);
    EXPECT_EQ(0, pool.memberCount());
}

TEST_F(SocketPoolTest, AConnectionAddedAndRemovedWhilePendingListsAreWorkedIsGoneForGood) {
    STSocketPool pool;
    StreamPair pair;
    FramedMember::Log& guestLog = newLog();
    auto* guest = new FramedMember(pair.takeMember(), &guestLog);
    pool.add(new BringsAGuest(guest));
    // The host is attached and stays, which leaves a count of 1. The guest's removal is carried
    // out in this call although it was never attached; its addition has to be withdrawn as well,
    // or the next call would attach a deleted object.
    pool.processPending();
    EXPECT_TRUE(guestLog.deleted);
    EXPECT_EQ(0, guestLog.attachCalls);
    EXPECT_EQ(1, pool.memberCount());
    pool.processPending();  // the guest must not come back from the dead
    EXPECT_EQ(1, pool.memberCount());
}

TEST_F(SocketPoolTest, MemberCountStaysExactWhileOtherThreadsAdd) {
    // Other threads hand over members again and again while the task thread
    // drops the duplicates: both change the count at the same time.
    SocketPool pool;
    // Few members and many adds make nearly each add a duplicate: 400000 additions must leave the
    // count at 64, so a single lost or doubled update shows.
    constexpr int kMembers = 64;
    constexpr int kAddsPerThread = 200000;
    std::vector<Connection*> members;
    for (int i = 0; i < kMembers; ++i) {
        members.push_back(new LeavesNever);
        pool.add(members.back());
    }
    pool.processPending();
    std::atomic<int> running{2};
    std::vector<std::thread> adders;
    for (int t = 0; t < 2; ++t) {
        adders.emplace_back([&, t] {
            // The offset of 7 lets the two threads start at different members, so that they do not
            // walk the list in step.
            for (int i = 0; i < kAddsPerThread; ++i) pool.add(members[size_t((i + t * 7) % kMembers)]);
            // Counted down after the thread's last add. The loop below may still stop with
            // additions pending, hence the further processPending once both threads are joined.
            running.fetch_sub(1);
        });
    }
    while (running.load() > 0) pool.processPending();
    for (auto& t : adders) t.join();
    pool.processPending();
    EXPECT_EQ(kMembers, pool.memberCount());
    // And members that end themselves at once while others are added.
    std::atomic<bool> adding{true};
    // Each connection here is new and asks for its removal in attach, so the count goes up on this
    // thread and down on the other. After the join, one more processPending must bring it back to
    // the 64 that stay.
    std::thread adder([&] {
        for (int i = 0; i < 20000; ++i) pool.add(new LeavesAtOnce);
        adding.store(false);
    });
    while (adding.load()) pool.processPending();
    adder.join();
    pool.processPending();
    EXPECT_EQ(kMembers, pool.memberCount());
}

// The second connection is still pending when the pool ends. It is attached first and then
// deleted, so an attach can happen as late as the destructor, and whatever it uses must still
// exist then.
TEST_F(SocketPoolTest, TheDestructorDeletesMembersAndPendingAdditions) {
    StreamPair a, b;
    FramedMember::Log& logA = newLog();
    FramedMember::Log& logB = newLog();
    {
        STSocketPool pool;
        member(pool, a, logA);
        pool.add(new FramedMember(b.takeMember(), &logB));
    }
    EXPECT_TRUE(logA.deleted);
    EXPECT_EQ(1, logB.attachCalls);
    EXPECT_TRUE(logB.deleted);
}

TEST_F(SocketPoolTest, ListingNumbersEveryMemberWithItsDescription) {
    vxtest::CaptureUI ui;
    STSocketPool pool;
    StreamPair a, b;
    FramedMember::Log& logA = newLog();
    FramedMember::Log& logB = newLog();
    member(pool, a, logA);
    member(pool, b, logB);
    pool.listMembers();
    // Numbers start at 1 and the entries follow each other without a separator or line break.
    EXPECT_EQ(std::string("(1) ???") + "(2) ???", ui.printed());
}

// ---------------------------------------------------------------- budgets

TEST_F(SocketPoolTest, BudgetOfALimitIsItsWholePartTimesTheActiveTime) {
    // The limit is cut to whole bytes per millisecond before it is multiplied: 5.9 over 1000 ms
    // gives 5000, and 7.5 over 3 ms gives 21, not 22. A product beyond 32 bits, such as 999999 x
    // 1000000, becomes kUnlimited instead of wrapping, and a negative limit gives 0.
    struct Case {
        double limit;
        int32_t activeMs;
        int32_t budget;
    } cases[] = {
        {0, 100, ByteBudgets::kUnlimited}, {1, 100, 100},   {5, 1000, 5000},
        {5.9, 1000, 5000},                 {7.5, 3, 21},    {100, 0, 0},
        {999999, 1000000, ByteBudgets::kUnlimited},         {-3, 100, 0},
    };
    for (const auto& c : cases) {
        // Starts with a fraction left over from earlier rounds. None of these limits lies between
        // 0 and 1, so the carry must be cleared and must not leak into the budget.
        double carry = 0.75;
        EXPECT_EQ(c.budget, STSocketPool::budgetFor(c.limit, c.activeMs, carry)) << c.limit;
        EXPECT_EQ(0, carry) << c.limit;
    }
}

TEST_F(SocketPoolTest, EachRoundMovesTheTruncatedLimitTimesElapsedBothWays) {
    const double limits[] = {1, 5, 5.9, 7.5, 100};
    const int elapsed[] = {1, 10, 100};
    for (double limit : limits) {
        for (int ms : elapsed) {
            // At 7.5 over 100 ms this is 7 x 100 = 700 bytes. The largest pair, 100 over 100 ms,
            // moves 20000 bytes in two rounds, so the frame of 50000 never completes and the
            // budget alone decides the amount.
            const int64_t perRound = int64_t(std::trunc(limit)) * ms;
            {
                OwnIdentity::instance().setMaxDown(limit);
                STSocketPool pool;
                StreamPair pair;
                FramedMember::Log& log = newLog();
                member(pool, pair, log);
                pair.feed(frame(50000));
                pool.doTask(ms);
                // The five header bytes are read outside the budget, and only in the first round;
                // the second one adds nothing but body bytes.
                EXPECT_EQ(5 + perRound, log.received) << limit << " x " << ms;
                pool.doTask(ms);
                EXPECT_EQ(5 + 2 * perRound, log.received) << limit << " x " << ms;
                OwnIdentity::instance().setMaxDown(0);
            }
            {
                OwnIdentity::instance().setMaxUp(limit);
                STSocketPool pool;
                StreamPair pair;
                FramedMember::Log& log = newLog();
                member(pool, pair, log)->queue(packetOf(50000));
                for (int round = 1; round <= 2; ++round) {
                    pool.doTask(ms);
                    // Sending differs from receiving: the header counts against the budget, so the
                    // peer finds exactly perRound bytes, with no five extra.
                    EXPECT_EQ(size_t(perRound), pair.drain().size()) << limit << " x " << ms;
                }
                EXPECT_EQ(2 * perRound, log.sent);
                OwnIdentity::instance().setMaxUp(0);
            }
        }
    }
}

TEST_F(SocketPoolTest, RoundsWithNothingReadyCountTowardsTheNextBudget) {
    for (double limit : {5.0, 5.9}) {
        OwnIdentity::instance().setMaxDown(limit);
        STSocketPool pool;
        StreamPair pair;
        FramedMember::Log& log = newLog();
        zu_tcpip_sock* s = pair.takeMember();
        // A full send buffer and nothing to read: the socket is not ready.
        std::string fill(65536, 'f');
        // Writes until the socket takes no more. An empty send buffer would make the socket
        // writable, and the round below would then be an active one.
        while (s->write(fill.data(), unsigned(fill.size())) > 0) {
        }
        auto* m = new FramedMember(s, &log);
        pool.add(m);
        pool.processPending();
        // The round times out: the member is clocked but its doTask is not called. The 600 ms are
        // kept, so the next round of 400 ms has a budget of 1000 ms x 5 = 5000 bytes.
        EXPECT_EQ(0, pool.doTask(600));
        EXPECT_EQ(0, log.doTaskCalls);
        EXPECT_EQ(600, log.clockedMs);
        pair.feed(frame(20000));
        pool.doTask(400);
        EXPECT_EQ(5 + 5000, log.received) << limit;
    }
}

TEST_F(SocketPoolTest, ALimitBelowOneCarriesItsFractionSoTrafficStillMoves) {
    struct Case {
        double limit;
        int elapsedMs;
        int rounds;
        int64_t body;
    } cases[] = {
        {0.5, 1, 10, 5},
        {0.25, 2, 8, 4},
        {0.1, 3, 10, 3},
        {0.5, 1000, 2, 1000},
    };
    // Whole bytes are spent and the rest is carried on. At 0.25 over 2 ms a round earns half a
    // byte, so every second round moves one and eight rounds move 4. Truncating the limit as above
    // would give 0 and stop the traffic for good.
    for (const auto& c : cases) {
        OwnIdentity::instance().setMaxDown(c.limit);
        STSocketPool pool;
        StreamPair pair;
        FramedMember::Log& log = newLog();
        member(pool, pair, log);
        pair.feed(frame(5000));
        for (int i = 0; i < c.rounds; ++i) pool.doTask(c.elapsedMs);
        EXPECT_EQ(5 + c.body, log.received) << c.limit << " x " << c.elapsedMs;
    }
}

TEST_F(SocketPoolTest, AThrottledReadThatMovesNothingIsNoWork) {
    OwnIdentity::instance().setMaxDown(1);
    STSocketPool pool;
    StreamPair pair;
    FramedMember::Log& log = newLog();
    member(pool, pair, log);
    pair.feed(frame(100));
    struct Round {
        int elapsedMs;
        int work;
        int64_t received;
    } rounds[] = {
        {0, 1, 5},    // the header moves outside the budget
        {0, 0, 5},    // readable, but the budget is spent: nothing can move
        {0, 0, 5},
        {10, 1, 15},  // refilled
    };
    for (const auto& r : rounds) {
        int calls = log.doTaskCalls;
        // Work is reported when bytes moved, even if no frame completed: the first row counts for
        // its header alone, the last for ten body bytes out of 100.
        EXPECT_EQ(r.work, pool.doTask(r.elapsedMs)) << r.received;
        EXPECT_EQ(calls + 1, log.doTaskCalls);  // the member itself still ran
        EXPECT_EQ(r.received, log.received);
    }
}

TEST_F(SocketPoolTest, WithoutALimitARoundMovesWhatTheSocketAllows) {
    StreamPair sending, receiving;
    FramedMember::Log& sendLog = newLog();
    FramedMember::Log& receiveLog = newLog();
    STSocketPool pool;
    {
        StreamPair& pair = sending;
        FramedMember::Log& log = sendLog;
        FramedMember* m = member(pool, pair, log);
        // The largest frame is more than the socket buffer holds, so one write cannot finish it
        // and the amount sent shows how much the socket took.
        m->queue(packetOf(kMaxFrameLength));
        EXPECT_EQ(0, pool.doTask(1));  // a partial write completes no packet
        EXPECT_GT(log.sent, 0);
        EXPECT_LT(log.sent, kMaxFrameLength + 5);
        // The socket took all it could: it has no room for one byte more.
        char byte = 'x';
        int fd = static_cast<zu_tcpip_sock*>(m->socket())->descriptor();
        EXPECT_EQ(-1, ::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL));
        EXPECT_EQ(EAGAIN, errno);
        EXPECT_EQ(size_t(log.sent), pair.drain().size());
        // Takes the sender out before the second half, so that the result of the next round comes
        // from the receiving member alone.
        pool.remove(m);
        pool.processPending();
    }
    {
        StreamPair& pair = receiving;
        FramedMember::Log& log = receiveLog;
        FramedMember* m = member(pool, pair, log);
        size_t fed = pair.feed(frame(kMaxFrameLength));
        // Makes sure that the frame is cut short. The round below then has to report work for the
        // bytes it read, as no message can complete.
        ASSERT_LT(fed, size_t(kMaxFrameLength));
        EXPECT_EQ(1, pool.doTask(1));
        EXPECT_EQ(int64_t(fed), log.received);
        EXPECT_EQ(0, pair.waitingAtMember(static_cast<zu_tcpip_sock*>(m->socket())));
    }
}

TEST_F(SocketPoolTest, MembersServedFirstTakeTheBudgetFirstAndTheOrderRotates) {
    // One budget serves the whole pool: 1 x 10 ms gives 10 bytes per round, which the member
    // served first uses up. The totals below therefore grow by 10 for A, then for B, and so on.
    OwnIdentity::instance().setMaxUp(1);
    STSocketPool pool;
    StreamPair a, b;
    FramedMember::Log& logA = newLog();
    FramedMember::Log& logB = newLog();
    member(pool, a, logA)->queue(packetOf(100));
    member(pool, b, logB)->queue(packetOf(100));
    struct Round {
        int64_t sentA, sentB;
    } rounds[] = {{10, 0}, {10, 10}, {20, 10}, {20, 20}};
    for (const auto& r : rounds) {
        pool.doTask(10);
        EXPECT_EQ(r.sentA, logA.sent);
        EXPECT_EQ(r.sentB, logB.sent);
    }
}

// ---------------------------------------------------------------- faults

TEST_F(SocketPoolTest, AnErrorInOneMemberLeavesTheOthersRunning) {
    vxtest::CaptureUI ui;
    STSocketPool pool;
    StreamPair pa, pb, pc, pd;
    FramedMember::Log& a = newLog();
    FramedMember::Log& b = newLog();
    FramedMember::Log& c = newLog();
    FramedMember::Log& d = newLog();
    member(pool, pa, a);
    member(pool, pb, b)->raise = true;
    member(pool, pc, c);
    // The fourth pair is fed before its member exists. The bytes wait in the socket until that
    // member is attached and served, which happens a round later.
    for (StreamPair* p : {&pa, &pb, &pc, &pd}) p->feed(frame(10));
    pool.add(new FramedMember(pd.takeMember(), &d));
    EXPECT_EQ(4, pool.memberCount());
    // The result only says whether there was work: two members completed a message, yet it is 1
    // and not 2.
    EXPECT_EQ(1, pool.doTask(5));
    EXPECT_EQ(1u, a.messages.size());
    EXPECT_EQ(1u, c.messages.size());  // served after the failing member
    EXPECT_TRUE(b.deleted);
    EXPECT_EQ(1, d.attachCalls);       // pending additions still taken
    EXPECT_EQ(3, pool.memberCount());
    EXPECT_EQ("*** Exception in stsocketpool::run()\n", ui.verbose());
    pool.doTask(5);
    EXPECT_EQ(1u, d.messages.size());
}

TEST_F(SocketPoolTest, AnErrorWhileClockingRemovesOnlyThatMember) {
    class BadClock : public Connection {
    public:
        explicit BadClock(bool* deleted) : deleted_(deleted) {}
        // Sets a flag outside the object, so the test can check the deletion without touching
        // freed memory.
        ~BadClock() override { *deleted_ = true; }
        void clock(int) override { zu_error_at("tests/socketpool", 1)("clock failed"); }
        bool doTask() override { return false; }

    private:
        bool* deleted_;
    };
    STSocketPool pool;  // no sockets: every round is a time-out round
    bool deleted = false;
    FramedMember::Log& log = newLog();
    pool.add(new BadClock(&deleted));
    pool.add(new FramedMember(nullptr, &log));
    pool.processPending();
    // The failing member was added first, so the 30 ms logged by the other one show that clocking
    // went on past the error.
    EXPECT_EQ(0, pool.doTask(30));
    EXPECT_TRUE(deleted);
    EXPECT_EQ(30, log.clockedMs);
    EXPECT_EQ(1, pool.memberCount());
}

// ---------------------------------------------------------------- rates

TEST_F(SocketPoolTest, ATimeOutRoundOnlyClocksTheMembers) {
    STSocketPool pool;
    FramedMember::Log& log = newLog();
    // Without a socket there is nothing to wait for, so the round counts as timed out.
    pool.add(new FramedMember(nullptr, &log));
    pool.processPending();
    EXPECT_EQ(0, pool.doTask(250));
    EXPECT_EQ(250, log.clockedMs);
    EXPECT_EQ(0, log.doTaskCalls);
}

TEST_F(SocketPoolTest, TotalRatesAreTheSumsOfTheMembersRates) {
    STSocketPool pool;
    StreamPair a, b;
    FramedMember::Log& logA = newLog();
    FramedMember::Log& logB = newLog();
    FramedMember* ma = member(pool, a, logA);
    FramedMember* mb = member(pool, b, logB);
    a.feed(frame(3000));
    b.feed(frame(1000));
    mb->queue(packetOf(500));
    // Moves the traffic while no time passes. The round of 1500 ms then turns the byte counts into
    // rates; for the first member that is 3000 body bytes plus the 5 of the header.
    pool.doTask(0);
    b.drain();
    pool.doTask(1500);  // both take a sample
    EXPECT_GT(ma->receiveRate(), 0);
    EXPECT_GT(mb->sendRate(), 0);
    EXPECT_DOUBLE_EQ(ma->receiveRate() + mb->receiveRate(), pool.totalReceiveRate());
    EXPECT_DOUBLE_EQ(ma->sendRate() + mb->sendRate(), pool.totalSendRate());
    EXPECT_DOUBLE_EQ(3005.0 / 1500 / 8, ma->receiveRate());
}

TEST_F(SocketPoolTest, PeakEstimatesFollowTheCurrentRates) {
    // A lower rate is blended in: for 1.1 and 1 the new entry is (3.3 + 1) / 4 = 1.075 and the
    // average (7 x 1.1 + 1.075) / 8 = 1.096875. That row rounds both steps to float, because a
    // result worked out in double alone would miss the exact comparison.
    struct Case {
        double peak, rate, expected;
    } cases[] = {
        {10, 2, 9.75},  // the ring takes (30 + 2) / 4 = 8 beside seven 10s
        {10, 0, 10},    // no traffic leaves the estimate alone
        {4, 8, 8},      // a higher rate is taken at once
        {0, 3, 3},
        {1.1, 1, static_cast<float>(0.125 * (7 * 1.1 + static_cast<float>((3 * 1.1 + 1) / 4)))},
    };
    for (const auto& c : cases) {
        OwnIdentity& me = OwnIdentity::instance();
        me.peakDownRate = c.peak;
        me.peakUpRate = c.peak;
        me.currentDownRate = c.rate;
        me.currentUpRate = c.rate;
        // A new pool for each case starts its count of elapsed time at zero, which the 4000 ms
        // boundary below relies on.
        STSocketPool pool;
        StreamPair pair;
        FramedMember::Log& log = newLog();
        member(pool, pair, log);  // writable: every round is active
        pool.doTask(4000);        // not more than 4000 ms yet
        EXPECT_EQ(c.peak, me.peakDownRate);
        // Brings the total to 4001 ms, the first value past the boundary, so the estimates are
        // renewed in this round.
        pool.doTask(1);
        EXPECT_DOUBLE_EQ(c.expected, me.peakDownRate) << c.peak << " " << c.rate;
        EXPECT_DOUBLE_EQ(c.expected, me.peakUpRate) << c.peak << " " << c.rate;
    }
}

TEST_F(SocketPoolTest, TheBasePoolRunsEveryMemberWithoutLimits) {
    // At this limit a limiting pool could send one byte in 1 ms. The base pool sends all 1005, so
    // the limit has no effect on it.
    OwnIdentity::instance().setMaxUp(1);
    SocketPool pool;
    StreamPair pair;
    FramedMember::Log& log = newLog();
    member(pool, pair, log)->queue(packetOf(1000));
    pool.doTask(1);
    EXPECT_EQ(1005, log.sent);
    EXPECT_EQ(1005u, pair.drain().size());
}

}  // namespace
