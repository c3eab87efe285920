/*
 * Drives a connection's transfer clock with scripted milliseconds and checks how it joins and
 * leaves a socket pool. Bytes counted between ticks become a rate sample once enough time has
 * gathered, and the reported rate is a mean over eight samples. The socket tests use one end of a
 * stream pair, so the other end can observe what deletion does.
 */
#include "net/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "net/ipaddress.h"
#include "net/socketpool.h"
#include "tests/support/framed_member.h"
#include "zumin/tcpip.h"

namespace {

// The smallest concrete connection: it takes a ready socket and reports its own destruction
// through a flag, which must outlive it.
class Clocked : public ClockedConnection {
public:
    explicit Clocked(zu_socket* socket = nullptr, bool* deleted = nullptr) : deleted_(deleted) {
        socket_ = socket;
    }
    ~Clocked() override {
        if (deleted_) *deleted_ = true;
    }
    bool doTask() override { return false; }

private:
    bool* deleted_;
};

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    }
};

TEST_F(ConnectionTest, ClockTakesASampleOnceMoreThanASecondGathered) {
    Clocked c;
    // Totals move only when a sample is taken, and bytesSent() holds what is still waiting for
    // one. Empty slots count as zero, so the first sample of 2 bytes per ms reads as 2 / 8 = 0.25.
    struct Step {
        int elapsedMs;
        int sent, received;  // counted before the step
        double sendRate, receiveRate;
        int64_t totalSent, totalReceived;
        int32_t bytesSentAfter;
    } steps[] = {
        {700, 1000, 0, 0, 0, 0, 0, 1000},
        // 1500 ms with 3000 sent and 750 received: samples of 2 and 0.5.
        {800, 2000, 750, 0.25, 0.0625, 3000, 750, 0},
        {1000, 0, 0, 0.25, 0.0625, 3000, 750, 0},  // exactly 1000 ms: no sample
        {1, 10, 0, 0.25 + 10.0 / 1001 / 8, 0.0625, 3010, 750, 0},
    };
    for (const auto& s : steps) {
        c.countSent(s.sent);
        c.countReceived(s.received);
        c.clock(s.elapsedMs);
        EXPECT_DOUBLE_EQ(s.sendRate, c.sendRate()) << s.elapsedMs;
        EXPECT_DOUBLE_EQ(s.receiveRate, c.receiveRate()) << s.elapsedMs;
        EXPECT_EQ(s.totalSent, c.totalSent()) << s.elapsedMs;
        EXPECT_EQ(s.totalReceived, c.totalReceived()) << s.elapsedMs;
        EXPECT_EQ(s.bytesSentAfter, c.bytesSent()) << s.elapsedMs;
    }
}

TEST_F(ConnectionTest, ASampleCountsForEightSamples) {
    Clocked c;
    c.countSent(3000);
    c.clock(1500);
    EXPECT_DOUBLE_EQ(0.25, c.sendRate());
    // Each 1001 ms tick is just long enough to add an empty sample. Seven leave the first sample
    // in the mean; the eighth pushes it out.
    for (int i = 1; i <= 8; ++i) {
        c.clock(1001);
        EXPECT_DOUBLE_EQ(i < 8 ? 0.25 : 0.0, c.sendRate()) << i;
    }
}

TEST_F(ConnectionTest, AttachesOnceOnlyWithASocketAndAPool) {
    SocketPool pool;
    auto* set = dynamic_cast<linux_socket_set*>(pool.socketSet());
    ASSERT_NE(nullptr, set);
    Clocked bare;
    EXPECT_FALSE(bare.attach(&pool));
    vxtest::StreamPair pair;
    zu_tcpip_sock* s = pair.takeMember();
    // Allocated with new because detachAndDelete destroys the object; c must not be used after
    // that call.
    auto* c = new Clocked(s);
    EXPECT_FALSE(c->attach(nullptr));
    EXPECT_EQ(0, set->count());
    EXPECT_TRUE(c->attach(&pool));
    EXPECT_EQ(&pool, c->pool());
    EXPECT_EQ(1, set->count());
    EXPECT_FALSE(c->attach(&pool));
    EXPECT_EQ(1, set->count());
    zu_str text;
    EXPECT_STREQ("???", c->describe(text));
    c->detachAndDelete();
    EXPECT_EQ(0, set->count());
}

TEST_F(ConnectionTest, DeletingCancelsTheSocket) {
    vxtest::StreamPair pair;
    bool deleted = false;
    auto* c = new Clocked(pair.takeMember(), &deleted);
    c->detachAndDelete();  // never attached: no set to leave
    EXPECT_TRUE(deleted);
    char byte;
    // A return of 0 means the stream was ended. MSG_DONTWAIT makes a socket left open show up as
    // -1 instead of hanging the test.
    EXPECT_EQ(0, recv(pair.peer(), &byte, 1, MSG_DONTWAIT));  // the peer sees the end
}

}  // namespace
