#include "net/connectqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/ipaddress.h"
#include "net/socketpool.h"
#include "net/tcpconnection.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/real_clock.h"
#include "tests/support/tcp_peers.h"
#include "tests/support/wait.h"
#include "zumin/threads/linux/native_thread.h"

namespace {

using vxtest::hex;
using vxtest::RecordingConnection;
using vxtest::RecordingDoor;
using vxtest::ScriptedClock;
using Log = RecordingConnection::Log;

class ConnectQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
        threadsBefore_ = zu_running_threads();
    }
    void TearDown() override {
        // Every connect thread has ended by the time a test is over.
        EXPECT_TRUE(vxtest::wait_until([&] { return zu_running_threads() == threadsBefore_; }));
    }

    Log& newLog() { return logs_.emplace_back(); }

    // A listening door of the test's own kind on a free port, in the pool.
    RecordingDoor* openDoor(SocketPool& pool, RecordingDoor::Log& log) {
        auto* door = new RecordingDoor(0, &log);
        EXPECT_TRUE(door->listen(1000));
        std::unique_ptr<zu_tcpip_address> local(door->socket()->local_address());
        doorPort_ = local->port();
        pool.add(door);
        pool.processPending();
        return door;
    }

    template <typename Done>
    bool roundsUntil(SocketPool& pool, Done done) {
        return vxtest::wait_until([&, clock = vxtest::RealElapsed()]() mutable {
            pool.doTask(clock.next());
            return done();
        });
    }

    std::deque<Log> logs_;
    int doorPort_ = 0;
    int threadsBefore_ = 0;
    vxtest::CaptureUI ui_;
};

// ---------------------------------------------------------------- dialling

TEST_F(ConnectQueueTest, ADialledConnectionConnectsThroughTheQueueAndExchangesFrames) {
    const int descriptors = vxtest::open_descriptor_count();
    {
        RecordingDoor::Log doorLog;  // outlives the pool
        STSocketPool pool;
        openDoor(pool, doorLog);
        ConnectQueue queue(&pool);
        Log& dialled = newLog();
        dialled.hello.push_back(vxtest::framePacket(0x01, "hello"));
        ASSERT_TRUE(queue.enqueue(new RecordingConnection(vxtest::loopbackIp(), doorPort_, &dialled)));

        ASSERT_TRUE(roundsUntil(pool, [&] {
            return doorLog.accepted == 1 && !doorLog.connections[0]->first.empty();
        }));
        EXPECT_EQ(1, dialled.connected.load());
        EXPECT_EQ(0, queue.runningCount());
        EXPECT_EQ(hex("\x01hello"), hex(doorLog.connections[0]->first[0]));

        // And back the other way.
        doorLog.built[0]->queuePacket(vxtest::framePacket(0x4C, "answer"));
        ASSERT_TRUE(roundsUntil(pool, [&] { return !dialled.first.empty(); }));
        EXPECT_EQ(hex("\x4C" "answer"), hex(dialled.first[0]));
        EXPECT_EQ(0, dialled.failed.load());
        EXPECT_EQ(3, pool.memberCount());  // door, accepted, dialled
    }
    EXPECT_EQ(descriptors, vxtest::open_descriptor_count());
}

TEST_F(ConnectQueueTest, TheQueueLetsGoOfAConnectionBeforeThePoolHasIt) {
    // The pool counts a connection as soon as it is handed over; at done()
    // it must not have been, or the pool could already have deleted it.
    struct Watching : ConnectQueue {
        using ConnectQueue::ConnectQueue;
        void done(TCPConnection* c) override {
            counts.push_back(watched->memberCount());
            ConnectQueue::done(c);
        }
        SocketPool* watched = nullptr;
        std::vector<int> counts;  // under the queue's mutex
    };
    vxtest::PlainListener listener;
    STSocketPool pool;
    Watching queue(&pool);
    queue.watched = &pool;
    Log& log = newLog();
    ASSERT_TRUE(queue.enqueue(new RecordingConnection(vxtest::loopbackIp(), listener.port, &log)));
    ASSERT_TRUE(roundsUntil(pool, [&] { return log.connected.load() == 1; }));
    zu_mutex_guard hold(queue.mutex());
    ASSERT_EQ(1u, queue.counts.size());
    EXPECT_EQ(0, queue.counts[0]);
    EXPECT_EQ(1, pool.memberCount());
}

TEST_F(ConnectQueueTest, ARefusedDialFailsAtOnceAndASilentOneWhenItsTimeIsUp) {
    vxtest::RefusingPort refusing;
    vxtest::FullBacklog silent;
    struct Case {
        const char* name;
        int port;
        std::vector<int64_t> times;  // what the dial clock answers, in order
        int reads;                   // times the dial looked at its clock
    } cases[] = {
        // Refused: the first wait sees the error; the clock never moves.
        {"refused", refusing.port, {0}, 2},
        // Nothing answers: one millisecond short of the limit it still
        // waits; at the limit it gives up.
        {"silent", silent.port, {0, 0, 7999, 8000}, 4},
    };
    for (const auto& c : cases) {
        ScriptedClock clock(c.times);
        vxtest::DialClockScope scope(&clock);
        STSocketPool pool;
        ConnectQueue queue(&pool);
        Log& log = newLog();
        ASSERT_TRUE(queue.enqueue(new RecordingConnection(vxtest::loopbackIp(), c.port, &log)));
        ASSERT_TRUE(vxtest::wait_until([&] { return log.deleted.load(); })) << c.name;
        EXPECT_EQ(1, log.failed.load()) << c.name;
        EXPECT_EQ(0, log.connected.load()) << c.name;
        EXPECT_EQ(c.reads, clock.reads()) << c.name;
        EXPECT_EQ(0, queue.runningCount()) << c.name;
        EXPECT_EQ(0, pool.memberCount()) << c.name;
    }
}

TEST_F(ConnectQueueTest, DuplicateDialsOfOnePeerAreMerged) {
    RecordingDoor::Log doorLog;  // outlives the pool
    STSocketPool pool;
    openDoor(pool, doorLog);
    ConnectQueue queue(&pool);
    Log& first = newLog();
    Log& again = newLog();
    Log& otherPort = newLog();
    auto* dial = new RecordingConnection(vxtest::loopbackIp(), doorPort_, &first);
    vxtest::RefusingPort elsewhere;
    {
        // While the test holds the mutex the first dial cannot leave the
        // queue, so the later ones meet it there.
        zu_mutex_guard hold(queue.mutex());
        ASSERT_TRUE(queue.enqueue(dial));
        EXPECT_FALSE(queue.enqueue(new RecordingConnection(vxtest::loopbackIp(), doorPort_, &again)));
        EXPECT_TRUE(again.deleted);
        EXPECT_FALSE(queue.enqueue(dial));  // the same object: refused, kept
        EXPECT_FALSE(first.deleted);
        EXPECT_TRUE(queue.enqueue(new RecordingConnection(vxtest::loopbackIp(), elsewhere.port, &otherPort)));
        EXPECT_EQ(2, queue.runningCount());
    }
    EXPECT_TRUE(queue.enqueue(nullptr));
    ASSERT_TRUE(roundsUntil(pool, [&] {
        return first.connected.load() == 1 && doorLog.accepted == 1 && otherPort.deleted.load();
    }));
    EXPECT_EQ(1, doorLog.accepted);
    EXPECT_EQ(0, again.connected.load());
    EXPECT_EQ(0, again.failed.load());

    // Once a dial has left the queue the peer may be dialled again.
    Log& later = newLog();
    ASSERT_TRUE(queue.enqueue(new RecordingConnection(vxtest::loopbackIp(), doorPort_, &later)));
    ASSERT_TRUE(roundsUntil(pool, [&] { return later.connected.load() == 1 && doorLog.accepted == 2; }));
}

// ---------------------------------------------------------------- limits

TEST_F(ConnectQueueTest, WithALimitOfTwoFiveDialsRunTwoAtATime) {
    ScriptedClock frozen({0});  // silent dials wait until cancelled
    vxtest::DialClockScope scope(&frozen);
    std::vector<std::unique_ptr<vxtest::FullBacklog>> peers;
    for (int i = 0; i < 5; ++i) peers.push_back(std::make_unique<vxtest::FullBacklog>());
    STSocketPool pool;
    ConnectQueue queue(&pool, 2);
    std::vector<RecordingConnection*> dials;
    std::vector<Log*> logs;
    for (int i = 0; i < 5; ++i) {
        logs.push_back(&newLog());
        dials.push_back(new RecordingConnection(vxtest::loopbackIp(), peers[i]->port, logs[i]));
        ASSERT_TRUE(queue.enqueue(dials[i]));
    }
    EXPECT_EQ(2, queue.runningCount());
    EXPECT_EQ(3, queue.waitingCount());
    // Each finished dial starts the next waiting one, in arrival order.
    for (int i = 0; i < 5; ++i) {
        dials[i]->cancelConnect();  // running: alive until its thread is done
        ASSERT_TRUE(vxtest::wait_until([&] { return logs[i]->deleted.load(); })) << i;
        int left = 5 - i - 1;
        EXPECT_EQ(std::min(left, 2), queue.runningCount()) << i;
        EXPECT_EQ(std::max(left - 2, 0), queue.waitingCount()) << i;
    }
    for (Log* l : logs) EXPECT_EQ(1, l->failed.load());
}

TEST_F(ConnectQueueTest, TheWaitingListHoldsAThousandAndRefusesTheNext) {
    ScriptedClock frozen({0});
    vxtest::DialClockScope scope(&frozen);
    vxtest::FullBacklog silent;
    std::deque<Log> waiting(ConnectQueue::kMaxWaiting);  // outlives the queue
    STSocketPool pool;
    auto queue = std::make_unique<ConnectQueue>(&pool, 1);
    Log& running = newLog();
    ASSERT_TRUE(queue->enqueue(new RecordingConnection(vxtest::loopbackIp(), silent.port, &running)));
    // Waiting dials are never started here, so their ports need no listener.
    for (int i = 0; i < ConnectQueue::kMaxWaiting; ++i)
        ASSERT_TRUE(queue->enqueue(new RecordingConnection(vxtest::loopbackIp(), 20000 + i, &waiting[size_t(i)])));
    EXPECT_EQ(ConnectQueue::kMaxWaiting, queue->waitingCount());
    Log& beyond = newLog();
    EXPECT_FALSE(queue->enqueue(new RecordingConnection(vxtest::loopbackIp(), 19999, &beyond)));
    EXPECT_TRUE(beyond.deleted);
    EXPECT_EQ(ConnectQueue::kMaxWaiting, queue->waitingCount());

    // The warning names the count for every waiting dial past 700.
    std::string expected;
    for (int n = ConnectQueue::kBigWaiting + 1; n <= ConnectQueue::kMaxWaiting; ++n)
        expected += "Really big Connecting list: " + std::to_string(n);
    EXPECT_EQ(expected, ui_.printed());

    // Going away cancels the running dial and deletes the waiting ones.
    queue.reset();
    EXPECT_TRUE(running.deleted);  // the dial thread is done with it
    EXPECT_EQ(1, running.failed.load());
    for (const Log& w : waiting) {
        EXPECT_TRUE(w.deleted);
        EXPECT_EQ(0, w.failed.load());
    }
}

TEST_F(ConnectQueueTest, AtMostSixtyFourDialsRunWhateverTheLimitSays) {
    ScriptedClock frozen({0});  // silent dials wait until cancelled
    vxtest::DialClockScope scope(&frozen);
    const int dials = int(ConnectQueue::kMaxDials) + 1;
    std::vector<std::unique_ptr<vxtest::FullBacklog>> peers;
    for (int i = 0; i < dials; ++i) peers.push_back(std::make_unique<vxtest::FullBacklog>());
    struct {
        uint32_t limit;
        int running;
    } cases[] = {
        {0, 64},    // "no limit" is the bound
        {100, 64},  // a setting cannot raise it
        {64, 64},
        {63, 63},   // but can lower it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        std::deque<Log> logs(static_cast<size_t>(dials));  // outlive the queue
        STSocketPool pool;
        {
            ConnectQueue queue(&pool, c.limit);
            for (int i = 0; i < dials; ++i)
                ASSERT_TRUE(queue.enqueue(
                    new RecordingConnection(vxtest::loopbackIp(), peers[size_t(i)]->port, &logs[size_t(i)])));
            EXPECT_EQ(c.running, queue.runningCount());
            EXPECT_EQ(dials - c.running, queue.waitingCount());
        }  // cancels the running dials, deletes the waiting ones
        for (const Log& l : logs) EXPECT_TRUE(l.deleted);
    }
}

TEST_F(ConnectQueueTest, ARaisedLimitStartsWaitingDialsAsRunningOnesFinish) {
    ScriptedClock frozen({0});
    vxtest::DialClockScope scope(&frozen);
    std::vector<std::unique_ptr<vxtest::FullBacklog>> peers;
    for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<vxtest::FullBacklog>());
    STSocketPool pool;
    ConnectQueue queue(&pool, 1);
    std::vector<RecordingConnection*> dials;
    for (int i = 0; i < 4; ++i) {
        dials.push_back(new RecordingConnection(vxtest::loopbackIp(), peers[i]->port, &newLog()));
        ASSERT_TRUE(queue.enqueue(dials[i]));
    }
    queue.setLimit(3);
    EXPECT_EQ(3u, queue.limit());
    EXPECT_EQ(1, queue.runningCount());  // running dials are not affected
    EXPECT_EQ(3, queue.waitingCount());
    Log& firstLog = logs_[0];
    dials[0]->cancelConnect();
    ASSERT_TRUE(vxtest::wait_until([&] { return firstLog.deleted.load(); }));
    EXPECT_EQ(3, queue.runningCount());
    EXPECT_EQ(0, queue.waitingCount());
}

}  // namespace
