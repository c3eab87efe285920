// The source states against the table of their transitions and timers: a
// scripted connection service answers each connect result, the test hands
// the sources elapsed times, and a connection double records the frames it
// is sent and the references taken and given back. Also the file source's
// own rules: the request compaction, the score, crumb announcements and
// the crumb weights it keeps in step with its state.
#include "transfer/source_states.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "meta/filemeta.h"
#include "meta/tag.h"
#include "net/ownidentity.h"
#include "tests/support/capture_ui.h"
#include "tests/support/friend_peers.h"
#include "tests/support/partial_download.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/filesource.h"
#include "transfer/partialfile.h"
#include "transfer/sourcelist.h"

namespace {

using vxtest::KeepingConnection;
using vxtest::ScriptedService;

constexpr uint32_t kOnePart = 1000000;  // 3 crumbs, one part

// Both numbers that the takeover and the score depend on are set by hand: the rate is whatever the
// test last stored, and the seed fills the user hash, so two connections with different seeds are
// two different peers.
class RatedConnection : public KeepingConnection {
public:
    RatedConnection(uint32_t address, uint8_t seed) : KeepingConnection(address, 4662, vxtest::filledHash(seed)) {}
    double inRate() override { return rate; }
    double rate = 0;
};

class CountingService : public ScriptedService {
public:
    // The count is scripted apart from the live connections, so a test can stand at the connection
    // limit without opening any. It starts at 0, which keeps the other tests below the limit.
    int connectionCount() override { return count; }
    int count = 0;
};

using StateDownload = vxtest::PartialDownload;

// The source list and the pool are process-wide, so whatever one test leaves there reaches the
// next. Each test builds its own download in its body, which therefore goes before the service and
// the connection declared here.
class SourceStatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An entry left for the same peer would swallow the 0x54 frame that the tests expect,
        // since a second join sends nothing. The transfer count is compared with 1 and 0 outright,
        // so it has to start at 0.
        SourceList::instance().clear();
        DLPool::instance().transferringSources = 0;
        DLPool::instance().connectionPermit = true;
    }
    void TearDown() override { SourceList::instance().clear(); }

    // Gives the peer both marks, the "pr" tag and the client flag. A peer marked so is asked for
    // its bitmap with 0x4F before it is queued, and gets 0x65 after the 0x54.
    void makeNewer(KeepingConnection& c) {
        int32_t level = 1;
        c.peer.setOrAddTag("pr", &level, MetaTag::kInt);
        c.peer.setClientFlag(1);
    }
    // A source that dials its peer and is connected through a live
    // connection of the service.
    FileSource* connectedSource(StateDownload& download, RatedConnection& c) {
        // The service must know the live connection and hold it as its answer before tryConnect
        // runs. With result 0 the source gets the connection inside that call and runs on at once:
        // an old peer ends in state 3, a newer one in state 2, waiting for its bitmap.
        FileSource* s = download.addSource(&c);
        service.addLive(&c);
        service.connectResult = 0;
        service.answer = &c;
        s->tryConnect();
        return s;
    }
    // Unasked -> OnQueue -> Transfering for an old peer of a one-part file.
    FileSource* transferring(StateDownload& download, RatedConnection& c) {
        FileSource* s = connectedSource(download, c);
        // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that
        // returns void.
        EXPECT_EQ(3, s->stateCode());
        EXPECT_TRUE(s->uploadAccepted(&c));
        EXPECT_EQ(5, s->stateCode());
        return s;
    }

    vxtest::LinesUI ui;
    CountingService service;
    RatedConnection to{0x0100007f, 1};
};

TEST_F(SourceStatesTest, TryConnectFollowsEachConnectResult) {
    struct {
        int result;
        // Each pair is the connect result and the state it leads to: 1 waits for the connection
        // (state 1), 2 makes the peer gone (7), 3 ends in state 6, and 4 leaves the source unasked
        // (0), to be tried again.
        int code;
    } cases[] = {{1, 1}, {2, 7}, {3, 6}, {4, 0}};
    for (const auto& c : cases) {
        StateDownload download(kOnePart);
        FileSource* s = download.addSource(&to);
        service.connectResult = c.result;
        // The round before cleared the permit. Setting it again is what lets the check below prove
        // that this very call used it up, even for result 4, where the state does not move.
        DLPool::instance().connectionPermit = true;
        EXPECT_TRUE(s->tryConnect());
        EXPECT_EQ(c.code, s->stateCode()) << "result " << c.result;
        EXPECT_FALSE(DLPool::instance().connectionPermit);
        EXPECT_EQ(0u, DLPool::instance().msSincePermitUsed);
    }
}

TEST_F(SourceStatesTest, AtMaxConPlusTwoConnectionsNothingIsDialledButThePassEnds) {
    StateDownload download(kOnePart);
    FileSource* s = download.addSource(&to);
    // The limit lies between maxCon + 1, where the source still dials, and maxCon + 2, where it
    // does not. The call returns true in both cases, so the return value does not tell whether
    // anything was dialled; the service's connect counter does.
    service.count = OwnIdentity::instance().maxCon + 2;
    service.connectResult = 1;
    EXPECT_TRUE(s->tryConnect());
    EXPECT_EQ(0, s->stateCode());
    EXPECT_EQ(0, service.connects);
    service.count = OwnIdentity::instance().maxCon + 1;
    EXPECT_TRUE(s->tryConnect());
    EXPECT_EQ(1, s->stateCode());
}

TEST_F(SourceStatesTest, AnOldPeerOfAOnePartFileIsQueuedWithoutAStatusRequest) {
    StateDownload download(kOnePart);
    FileSource* s = connectedSource(download, to);
    EXPECT_EQ(3, s->stateCode());
    // The name and then, once queued, the upload request; no 0x4F.
    EXPECT_EQ((std::vector<int>{0x58, 0x54}), to.opcodes());
    // Without a bitmap from the peer, the source takes an old peer of a one-part file to hold all
    // of it. All three bits are set, and each crumb gains the weight of one queued source.
    EXPECT_TRUE(s->peerBitmap()->allEqual(true));
    EXPECT_EQ((std::vector<int>{1, 1, 1}), download.weights());
}

TEST_F(SourceStatesTest, ANewerPeerIsAskedForItsBitmapFirst) {
    makeNewer(to);
    StateDownload download(kOnePart);
    FileSource* s = connectedSource(download, to);
    // State 2 holds the source back until the bitmap arrives: it has not joined the queue, so no
    // 0x54 is among the frames yet.
    EXPECT_EQ(2, s->stateCode());
    EXPECT_EQ((std::vector<int>{0x58, 0x4F}), to.opcodes());
    BoolArray bits(3);
    bits.set(1, true);
    RatedConnection other(0x0200007f, 2);
    EXPECT_FALSE(s->fileStatusReceived(&other, bits));  // another connection: the next source's
    EXPECT_TRUE(s->fileStatusReceived(&to, bits));
    EXPECT_EQ(3, s->stateCode());
    // 0x54 and, to a peer of this client, 0x65.
    EXPECT_EQ((std::vector<int>{0x58, 0x4F, 0x54, 0x65}), to.opcodes());
    // Only crumb 1 was set in the bitmap, so only its weight rises. A peer adds nothing to crumbs
    // it does not have.
    EXPECT_EQ((std::vector<int>{0, 1, 0}), download.weights());
}

TEST_F(SourceStatesTest, APeerWithNothingNeededHasNoNeededParts) {
    makeNewer(to);
    StateDownload download(kOnePart);
    FileSource* s = connectedSource(download, to);
    BoolArray none(3);
    ASSERT_TRUE(s->fileStatusReceived(&to, none));
    EXPECT_EQ(8, s->stateCode());
    // Stale after 900,000 ms: asked again.
    EXPECT_TRUE(s->tick(FileSource::kBitmapLifeMs));
    EXPECT_EQ(8, s->stateCode());
    EXPECT_TRUE(s->tick(1));
    EXPECT_EQ(0, s->stateCode());
}

TEST_F(SourceStatesTest, APeerThatNeverAnswersBacksOffSixTimesAndIsRemoved) {
    StateDownload download(kOnePart);
    FileSource* s = download.addSource(&to);
    service.connectResult = 1;
    // Each wait is 2.4 times the one before: 600,000 * 2.4 = 1,440,000, then 3,456,000, and so on
    // up to 47,775,744 ms after the sixth failure.
    const int64_t waits[] = {600000, 1440000, 3456000, 8294400, 19906560, 47775744};
    for (int round = 0; round < 6; ++round) {
        ASSERT_EQ(0, s->stateCode()) << round;
        s->tryConnect();
        ASSERT_EQ(1, s->stateCode());
        EXPECT_TRUE(s->tick(FSS_WaitForConnection::kTimeoutMs));
        EXPECT_EQ(1, s->stateCode());
        EXPECT_TRUE(s->tick(1));
        ASSERT_EQ(7, s->stateCode());
        EXPECT_EQ(waits[round], static_cast<FSS_Gone*>(s->state())->timeoutMs()) << round;
        // Ticks in steps the task thread would hand, up to the time-out.
        int64_t left = waits[round];
        while (left > 0) {
            // The steps add up to exactly the wait, the last one being the remainder: 1,440,000 is
            // handed over as 1,000,000 and 440,000. The source must therefore sum its ticks over
            // many calls and still be gone at the limit.
            const int step = left > 1000000 ? 1000000 : static_cast<int>(left);
            EXPECT_TRUE(s->tick(step));
            left -= step;
        }
        EXPECT_EQ(7, s->stateCode());
        EXPECT_TRUE(s->tick(1));
    }
    // After the sixth wait the source goes to state 6 instead of back to 0. The tick that makes
    // this move still returns true; only the one after it returns false.
    EXPECT_EQ(6, s->stateCode());
    EXPECT_FALSE(s->tick(1));
}

TEST_F(SourceStatesTest, APeerSeenAgainWhileGoneIsAskedAgain) {
    StateDownload download(kOnePart);
    FileSource* s = download.addSource(&to);
    // A count other than 0 is put in first, so that the 0 at the end shows that seenAgain clears
    // the retries as well as cutting the wait short.
    s->setRetries(3);
    service.connectResult = 2;
    s->tryConnect();
    ASSERT_EQ(7, s->stateCode());
    s->seenAgain();
    EXPECT_EQ(0, s->stateCode());
    EXPECT_EQ(0, s->retries());
}

TEST_F(SourceStatesTest, AGrantedSlotStartsTheTransferWithThreeRequests) {
    StateDownload download(kOnePart);
    FileSource* s = transferring(download, to);
    // The pool's count goes up on entering state 5 and must come down on every way out, here by
    // the idle time-out further on.
    EXPECT_EQ(1, DLPool::instance().transferringSources);
    EXPECT_EQ(0x47, to.opcodes().back());
    uint32_t starts[3], ends[3];
    s->requestedRanges(starts, ends);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(0u, ends[i]) << i;
        // An old peer gets at most 184,320 bytes a request.
        EXPECT_LE(ends[i] - starts[i], FileSource::kOldPeerBlock) << i;
        EXPECT_TRUE(s->expectsRange(starts[i], ends[i]));
    }
    // A range must lie inside one request.
    EXPECT_FALSE(s->expectsRange(starts[0], ends[0] + 1));
    // The source counts 6 on each of its crumbs while it transfers and 1 while it does not. Both
    // changes have to match exactly, or the weights drift with every slot gained and lost.
    EXPECT_EQ((std::vector<int>{6, 6, 6}), download.weights());
    // A peer gone report changes nothing while transferring.
    EXPECT_FALSE(s->peerGone(&to.peer));
    EXPECT_EQ(5, s->stateCode());
    // 180,000 ms without data: asked again.
    EXPECT_TRUE(s->tick(FSS_Transfering::kIdleMs));
    EXPECT_EQ(5, s->stateCode());
    EXPECT_TRUE(s->tick(1));
    EXPECT_EQ(0, s->stateCode());
    EXPECT_EQ(0, DLPool::instance().transferringSources);
    EXPECT_EQ((std::vector<int>{1, 1, 1}), download.weights());
    // Only while transferring does a block count.
    EXPECT_FALSE(s->expectsRange(0, 1));
}

TEST_F(SourceStatesTest, AQueuedSourceWaitsLongerOnAPeerOfThisClient) {
    for (bool newer : {false, true}) {
        // The connection is declared before the download, so it outlives the sources that point to
        // it. The two rounds use different seeds and thus different peers.
        RatedConnection c(0x0100007f, newer ? 5 : 6);
        StateDownload download(kOnePart);
        if (newer) c.peer.setClientFlag(1);
        FileSource* s = connectedSource(download, c);
        // A flagged peer stops in state 2 until its bitmap is in, so the test has to hand one over
        // before both rounds stand in state 3 and their time-outs can be compared.
        if (newer) {
            BoolArray all(3);
            all.setAll(true);
            ASSERT_TRUE(s->fileStatusReceived(&c, all));
        }
        ASSERT_EQ(3, s->stateCode());
        const int limit = newer ? FSS_OnQueue::kNewerPeerTimeoutMs : FSS_OnQueue::kTimeoutMs;
        EXPECT_TRUE(s->tick(limit));
        EXPECT_EQ(3, s->stateCode());
        EXPECT_TRUE(s->tick(1));
        EXPECT_EQ(0, s->stateCode()) << newer;
        SourceList::instance().clear();
        // The connection dies at the end of the round, and the service's list would go on pointing
        // to it.
        service.connections().clear();
    }
}

TEST_F(SourceStatesTest, LeavingTransferWithTheSlotMessageLeavesNoReferenceOfTheSource) {
    struct {
        const char* what;
        void (*leave)(FileSource*, ConnectionInterface*);
        int code;
    } cases[] = {
        {"pause", [](FileSource* s, ConnectionInterface*) { s->pause(); }, 11},
        {"mark bad", [](FileSource* s, ConnectionInterface*) { s->markBad(); }, 6},
        {"no such file", [](FileSource* s, ConnectionInterface* c) { s->error(c); }, 6},
        {"queued", [](FileSource* s, ConnectionInterface* c) { s->queued(c); }, 3},
    };
    for (const auto& c : cases) {
        RatedConnection conn(0x0100007f, 9);
        StateDownload download(kOnePart);
        FileSource* s = transferring(download, conn);
        c.leave(s, &conn);
        EXPECT_EQ(c.code, s->stateCode()) << c.what;
        // The posted message ran (or was dropped) and gave back its own;
        // the source holds none but OnQueue's single one.
        EXPECT_EQ(c.code == 3 ? 1 : 0, conn.held()) << c.what;
        SourceList::instance().clear();
        // The source leaves the download's list before it is deleted, so the list holds no pointer
        // to freed memory. Deleting it then has to give back the one reference a queued source
        // still has.
        download.sources().remove(s);
        delete s;
        EXPECT_EQ(0, conn.held()) << c.what;
        service.connections().clear();
    }
}

TEST_F(SourceStatesTest, AMuchFasterSourceTakesARequestOfASlowOne) {
    // The slow source runs at 10, so the two rounds try ratios of 1.0 and 1.6. The expectation
    // below is picked by the same number.
    for (double fast : {10.0, 16.0}) {
        RatedConnection slowConn(0x0100007f, 11), fastConn(0x0200007f, 12);
        StateDownload download(4 * kCrumbSize);
        FileSource* slow = transferring(download, slowConn);
        uint32_t before[3], beforeEnds[3];
        slow->requestedRanges(before, beforeEnds);
        FileSource* quick = connectedSource(download, fastConn);
        ASSERT_TRUE(quick->uploadAccepted(&fastConn));
        // The rates are set only after both sources have made their first requests, so those were
        // picked at rate 0 and no takeover can have blurred the snapshot.
        slowConn.rate = 10;
        fastConn.rate = fast;
        // The quick source's requests freed: it picks again, taking over
        // when nothing else is left.
        for (int i = 2; i >= 0; --i) quick->releaseRequest(i);
        // Nothing else is needed: every crumb's ranges are handed out.
        while (true) {
            uint32_t s = 0, e = 0;
            BoolArray all(download.crumbCount());
            all.setAll(true);
            // Draining stops when no block is free for a peer that has every crumb. From then on a
            // new request can only come out of another source's ranges.
            if (!download.progress()->pickBlock(all, s, e, 0)) break;
        }
        quick->requestBlocks();
        uint32_t after[3], afterEnds[3];
        slow->requestedRanges(after, afterEnds);
        int lost = 0;
        for (int i = 0; i < 3; ++i) lost += afterEnds[i] != beforeEnds[i] || after[i] != before[i];
        if (fast > 15)
            EXPECT_GT(lost, 0) << "a 1.6 times faster source takes over";
        else
            EXPECT_EQ(0, lost) << "an equal source takes nothing";
        SourceList::instance().clear();
        service.connections().clear();
    }
}

TEST_F(SourceStatesTest, ReleasingTheFirstOfThreeRequestsKeepsTheOthersInPlace) {
    StateDownload download(kOnePart);
    FileSource* s = transferring(download, to);
    uint32_t starts[3], ends[3];
    s->requestedRanges(starts, ends);
    s->releaseRequest(0);
    uint32_t after[3], afterEnds[3];
    s->requestedRanges(after, afterEnds);
    // With requests A, B, C the release of the first leaves B, empty, C: the second moves down,
    // the third stays in slot 2, and the emptied slot is known by its end of 0.
    EXPECT_EQ(starts[1], after[0]);
    EXPECT_EQ(0u, afterEnds[1]);
    EXPECT_EQ(starts[2], after[2]);
}

TEST_F(SourceStatesTest, ScoreAndAnnouncements) {
    StateDownload download(kOnePart);
    FileSource* s = transferring(download, to);
    to.rate = 10;
    download.setPriority(2);
    EXPECT_DOUBLE_EQ(13.5, s->score());
    // No "pr" tag, no same-client flag: no crumb announcement.
    const size_t frames = to.frames.size();
    s->announceCrumb(1);
    EXPECT_EQ(frames, to.frames.size());
    to.peer.setClientFlag(1);
    s->announceCrumb(1);
    EXPECT_EQ(0x6A, to.opcodes().back());
}

TEST_F(SourceStatesTest, AGoingSourceTakesItsStatesWeightAway) {
    StateDownload download(kOnePart);
    FileSource* s = transferring(download, to);
    EXPECT_EQ((std::vector<int>{6, 6, 6}), download.weights());
    // The source is deleted while still in state 5, so its going has to take away the full 6.
    // Taking the queued weight of 1 would leave 5 on each crumb for good.
    download.sources().remove(s);
    delete s;
    EXPECT_EQ((std::vector<int>{0, 0, 0}), download.weights());
}

TEST_F(SourceStatesTest, AQueuedSourceWhoseConnectionClosesGivesItsReferenceBack) {
    StateDownload download(kOnePart);
    FileSource* s = connectedSource(download, to);
    ASSERT_EQ(3, s->stateCode());
    EXPECT_EQ(1, to.held());
    // Losing the connection does not cost the place in the queue: the state stays 3 while the
    // pointer and the reference go.
    s->connectionClosed(&to);
    EXPECT_EQ(3, s->stateCode());
    EXPECT_EQ(nullptr, s->connection());
    EXPECT_EQ(0, to.held());
    download.sources().remove(s);
    delete s;
    // Still 0 and not -1: the reference given back on the close must not be given back again on
    // deletion.
    EXPECT_EQ(0, to.held());
}

TEST_F(SourceStatesTest, AConnectionOfAnotherPeerIsIgnored) {
    StateDownload download(kOnePart);
    FileSource* s = download.addSource(&to);
    RatedConnection stranger(0x0300007f, 40);
    // The stranger differs in address and hash. The source must leave it alone entirely, down to
    // sending it no name request.
    s->connected(&stranger);
    EXPECT_EQ(nullptr, s->connection());
    EXPECT_EQ(0, s->stateCode());
    EXPECT_TRUE(stranger.frames.empty());
}

} // namespace
