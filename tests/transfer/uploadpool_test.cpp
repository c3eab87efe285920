// The upload pool with its slots, invitations and slot manager, in process:
// a peer asks (0x54), waits with a rank (0x5C), is invited (0x55), asks for
// ranges (0x47) and is served blocks equal to the file's bytes on a
// connection that keeps what it is sent until the test delivers it.
#include "transfer/uploadpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/ownidentity.h"
#include "tests/support/upload_doubles.h"
#include "transfer/peermessages.h"
#include "transfer/transferprefs.h"
#include "transfer/upload.h"
#include "transfer/uploadslot.h"

namespace {

using vxtest::HoldingConnection;

constexpr char kFile[] = "00112233445566778899aabbccddeeff";
constexpr char kOther[] = "ffeeddccbbaa99887766554433221100";
constexpr char kPeerA[] = "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0";
constexpr char kPeerB[] = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
constexpr char kPeerC[] = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";

// `r` holds the three starts first and then the three ends, so it must have six values: {0, 50000,
// 0, 30000, 70000, 0} asks for [0, 30000) and [50000, 70000) and leaves the third range empty.
PartRequestMsg request(const char* hash, std::vector<uint32_t> r) {
    PartRequestMsg m;
    m.hash = Hash128::fromHex(hash);
    for (int i = 0; i < 3; ++i) {
        m.starts[i] = r[i];
        m.ends[i] = r[i + 3];
    }
    return m;
}

// The data of the 0x46 frames delivered, checked against the file: each
// frame's hash, start and end, and its bytes equal to the file's slice.
struct Blocks {
    // Half-open [start, end) pairs in the order of delivery.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    // Stays true when no data frame was delivered at all, so on its own it does not show that
    // anything was served; the tests pair it with a check of the ranges or of the queue.
    bool bytesEqual = true;
};
Blocks dataBlocks(HoldingConnection& c, const std::string& content) {
    Blocks out;
    // Frames still queued on the connection are not looked at, so a test delivers them before it
    // calls this.
    for (const std::string& f : c.delivered) {
        // A data frame has 30 bytes before its data: one protocol byte, a four-byte length, the
        // opcode at 5, the hash at 6 to 21, the start at 22 and the end at 26. The length is
        // tested first so that the reads below stay inside shorter frames such as an invitation.
        if (f.size() < 30 || uint8_t(f[5]) != 0x46) continue;
        uint32_t start, end;
        // Copied with memcpy because the offsets 22 and 26 are not aligned for a uint32_t.
        memcpy(&start, &f[22], 4);
        memcpy(&end, &f[26], 4);
        out.ranges.push_back({start, end});
        if (f.substr(30) != content.substr(start, end - start)) out.bytesEqual = false;
    }
    return out;
}

class UploadPoolTest : public vxtest::UploadSideTest {
protected:
    // The preferences are a process-wide singleton, so what is set here would reach later tests if
    // TearDown did not put it back. Two slots are the number the tests below count on when they
    // fill them all or look for a free one.
    void SetUp() override {
        UploadSideTest::SetUp();
        share("file.bin", 100000, kFile);
        TransferPrefs::instance().numSlots = 2;
        TransferPrefs::instance().hordeEnabled = false;
    }
    void TearDown() override {
        TransferPrefs::instance().numSlots = 0;
        TransferPrefs::instance().hordeEnabled = true;
        UploadSideTest::TearDown();
    }
    // The peer asks, waits, is invited on its live connection and asks
    // for the ranges: its upload then stands in a slot.
    void serveThrough(HoldingConnection& c, std::vector<uint32_t> ranges) {
        // The connection stays set as the live one after serveThrough returns. A test that wants
        // the next peer to wait or to be called back must set `service.live` to null again.
        service.live = &c;
        pool().requestUpload(&c, Hash128::fromHex(kFile));
        pool().doTask(10);
        // The pass before this has to come first: it makes the invitation that this request is
        // matched with. Without one the ranges are not served, as the test of unsolicited requests
        // shows.
        pool().handlePartRequest(&c, request(kFile, ranges));
    }
};

TEST_F(UploadPoolTest, APeerIsQueuedInvitedAndServedTheFilesBytes) {
    HoldingConnection& c = peerConnection(0x0200007F, kPeerA);
    service.live = &c;
    pool().requestUpload(&c, Hash128::fromHex(kFile));
    EXPECT_EQ(1, pool().pendingRankCount());
    pool().doTask(10);
    // Invited at once on the live connection, which dropped the rank
    // before the end of the pass.
    ASSERT_EQ(1, pool().acceptedEntries().count());
    // No 0x5C stands beside the invitation: a peer invited in the same pass is not also told its
    // rank.
    EXPECT_EQ((std::vector<int>{0x55}), c.opcodes());
    EXPECT_EQ(0, pool().pendingRankCount());
    pool().handlePartRequest(&c, request(kFile, {0, 50000, 0, 30000, 70000, 0}));
    ASSERT_NE(nullptr, slot(0)->upload());
    EXPECT_EQ(2, c.queuedData());  // the factory's first two blocks
    while (c.deliverOne()) EXPECT_LE(c.queuedData(), 2);
    const Blocks blocks = dataBlocks(c, contents[kFile]);
    EXPECT_TRUE(blocks.bytesEqual);
    // A block does not run over the end of its range. [0, 30000) gives 10240, 10240 and 9520
    // bytes, and [50000, 70000) gives 10240 and 9760, which makes five.
    ASSERT_EQ(5u, blocks.ranges.size());
    EXPECT_EQ(std::make_pair(0u, 10240u), blocks.ranges[0]);
    EXPECT_EQ(std::make_pair(20480u, 30000u), blocks.ranges[2]);
    EXPECT_EQ(std::make_pair(60240u, 70000u), blocks.ranges[4]);
    // Both ranges done: the slot is free again, and the entry went.
    EXPECT_EQ(nullptr, slot(0)->upload());
    // The entry outlives its upload until the next pass of the pool clears it away.
    pool().doTask(10);
    EXPECT_EQ(0, pool().acceptedEntries().count());
    // Each delivered block asks for one more, so the two blocks sent at the start are also the
    // most that were queued at once.
    EXPECT_EQ(2, c.mostData);
}

TEST_F(UploadPoolTest, APausedUploadResumesWithTwoMoreBlocksAtMostFour) {
    HoldingConnection& c = peerConnection(0x0200007F, kPeerA);
    serveThrough(c, {0, 0, 0, 100000, 0, 0});
    Upload* upload = slot(0)->upload();
    ASSERT_NE(nullptr, upload);
    slot(0)->pauseUpload();
    // The invitation and the blocks on the wire go, asking for nothing
    // while paused.
    for (int i = 0; i < 3; ++i) c.deliverOne();
    EXPECT_EQ(0, c.queuedData());
    // Nothing is left on the wire whose delivery could ask for a block, so resuming has to send
    // blocks itself or the upload would stand still.
    slot(0)->resumeUpload();
    EXPECT_EQ(2, c.queuedData());
    // Paused and resumed with two still queued: four at most.
    slot(0)->pauseUpload();
    slot(0)->resumeUpload();
    // The two blocks queued before the pause are still there, and the second resume adds two more
    // without counting them.
    EXPECT_EQ(4, c.queuedData());
    c.deliverAll();
    // From here each delivery brings at most one new block, so the queue does not grow past four.
    EXPECT_EQ(4, c.mostData);
    EXPECT_TRUE(dataBlocks(c, contents[kFile]).bytesEqual);
}

TEST_F(UploadPoolTest, BlocksAreCappedWhateverTheSpeed) {
    HoldingConnection& c = peerConnection(0x0200007F, kPeerA);
    c.rate = 1000;  // bytes per ms: the formula asks 1,034,240 bytes
    serveThrough(c, {0, 0, 0, 100000, 0, 0});
    ASSERT_NE(nullptr, slot(0)->upload());
    // The speed is sampled once more than 2000 ms have passed, hence the odd millisecond. The two
    // blocks already queued keep the starting size of 10240 bytes.
    pool().doTask(2001);
    c.deliverAll();
    const Blocks blocks = dataBlocks(c, contents[kFile]);
    EXPECT_TRUE(blocks.bytesEqual);
    // The third block takes all that is left, 79,520 bytes. That is below the cap, so the larger
    // file that follows is needed to reach it.
    EXPECT_EQ(std::make_pair(20480u, 100000u), blocks.ranges.back());

    Upload* big = nullptr;
    share("big.bin", 400000, kOther);
    HoldingConnection& d = peerConnection(0x0300007F, kPeerB);
    d.rate = 1000;
    service.live = &d;
    pool().requestUpload(&d, Hash128::fromHex(kOther));
    pool().doTask(10);
    pool().handlePartRequest(&d, request(kOther, {0, 0, 0, 400000, 0, 0}));
    // The slot is found by the file's hash, so the test does not depend on which slot the pool
    // picks.
    for (int i = 0; i < pool().slots().count(); ++i)
        if (slot(i)->upload() && slot(i)->upload()->fileHash().equals(Hash128::fromHex(kOther))) big = slot(i)->upload();
    ASSERT_NE(nullptr, big);
    big->tick(2001);
    // The block size itself is not capped: 1000 x 1024 + 10240 = 1,034,240. The limit of 184,320
    // bytes shows in the blocks that are sent.
    EXPECT_EQ(1034240, big->blockSize());
    d.deliverAll();
    const Blocks large = dataBlocks(d, contents[kOther]);
    EXPECT_TRUE(large.bytesEqual);
    // Two blocks of 10240 bytes were queued before the speed was known, then two of 184,320 reach
    // 389,120, and the last carries the remaining 10,880.
    ASSERT_EQ(5u, large.ranges.size());
    EXPECT_EQ(std::make_pair(20480u, 20480u + 184320u), large.ranges[2]);
    EXPECT_EQ(std::make_pair(389120u, 400000u), large.ranges[4]);
}

TEST_F(UploadPoolTest, OnePassInvitesOnlyAsManyPeersAsWait) {
    HoldingConnection& a = peerConnection(0x0200007F, kPeerA);
    service.code = 1;  // a call-back is under way
    pool().requestUpload(&a, Hash128::fromHex(kFile));
    pool().doTask(10);
    EXPECT_EQ(1, pool().acceptedEntries().count());
    // With no live connection to take the invitation, the pending rank survives the pass and is
    // sent, unlike in the first test.
    EXPECT_EQ((std::vector<uint32_t>{1}), vxtest::ranksSent(a));
    pool().doTask(10);
    // A second slot is still free, but the one waiting peer already has its invitation and does
    // not get another.
    EXPECT_EQ(1, pool().acceptedEntries().count());
}

TEST_F(UploadPoolTest, BusySlotsAreOfferedOnceTheirUploadHasSentAPart) {
    HoldingConnection& a = peerConnection(0x0200007F, kPeerA);
    HoldingConnection& b = peerConnection(0x0300007F, kPeerB);
    HoldingConnection& c = peerConnection(0x0400007F, kPeerC);
    serveThrough(a, {0, 0, 0, 100000, 0, 0});
    serveThrough(b, {0, 0, 0, 100000, 0, 0});
    ASSERT_NE(nullptr, slot(0)->upload());
    ASSERT_NE(nullptr, slot(1)->upload());
    // Were the last served connection still the live one, the invitation for the third peer would
    // go out on it.
    service.live = nullptr;
    service.code = 1;
    pool().requestUpload(&c, Hash128::fromHex(kFile));
    pool().doTask(10);
    EXPECT_EQ(0, pool().acceptedEntries().count());
    // One byte more than 9,728,000. The score falls from 0 to -1 only past that amount, and a busy
    // slot is not offered before.
    slot(1)->upload()->addSentBytes(9728001);
    EXPECT_EQ(-1.0, slot(1)->score());
    pool().doTask(10);
    EXPECT_EQ(1, pool().acceptedEntries().count());
    // The invited peer's request takes the lowest slot; the old peer is
    // told and queued again.
    service.live = &c;
    ASSERT_TRUE(pool().acceptedEntries().count() == 1);
    EXPECT_TRUE(entry(0)->connected(&c));
    pool().handlePartRequest(&c, request(kFile, {0, 0, 0, 50000, 0, 0}));
    // Lowest means the score and not the index: slot 0 stands at 0 and slot 1 at -1, so the peer
    // in slot 1 is the one displaced.
    EXPECT_TRUE(slot(1)->upload()->peer().sameUser(&c.peer));
    const std::vector<int> told = b.opcodes();
    EXPECT_NE(told.end(), std::find(told.begin(), told.end(), 0x57));
    EXPECT_EQ(1, pool().queue().groupSize(Hash128::fromHex(kFile)));
}

TEST_F(UploadPoolTest, UnsolicitedPartRequestsAreAnsweredOnlyToThisClientsPeers) {
    HoldingConnection& other = peerConnection(0x0200007F, kPeerA);
    HoldingConnection& own = peerConnection(0x0300007F, kPeerB);
    // This flag is the one difference between the two peers, so it alone decides who gets an
    // answer.
    own.peer.setClientFlag(1);
    pool().handlePartRequest(&other, request(kFile, {0, 0, 0, 100, 0, 0}));
    pool().handlePartRequest(&own, request(kFile, {0, 0, 0, 100, 0, 0}));
    EXPECT_TRUE(other.opcodes().empty());
    EXPECT_EQ((std::vector<int>{0x57}), own.opcodes());
    service.code = 1;
    pool().doTask(10);
    EXPECT_TRUE(other.opcodes().empty());
    // The flagged peer was queued as well as told, so the next pass sends it a rank. The other
    // peer was not queued and still hears nothing.
    EXPECT_EQ((std::vector<int>{0x57, 0x5C}), own.opcodes());
}

// A peer repeating 0x54 within one pass holds at most the bound of pending
// ranks (and references on its connection), and hears only those; another
// peer keeps its own.
TEST_F(UploadPoolTest, RepeatedStartRequestsHoldABoundedNumberOfRanks) {
    constexpr int kBound = UploadPool::kMaxPendingRanksPerConnection;
    HoldingConnection& a = peerConnection(0x0200007F, kPeerA);
    HoldingConnection& b = peerConnection(0x0300007F, kPeerB);
    service.live = nullptr;
    service.code = 1;
    // Taken before the first request, so that the growth of the count is the number of references
    // the pending ranks hold.
    const int held = a.references;
    for (int i = 0; i < kBound - 1; ++i) pool().requestUpload(&a, Hash128::fromHex(kFile));
    EXPECT_EQ(kBound - 1, pool().pendingRankCount());
    for (int i = 0; i < 1000; ++i) pool().requestUpload(&a, Hash128::fromHex(kFile));
    pool().requestUpload(&b, Hash128::fromHex(kFile));
    // Of the 1000 repeats one is taken, which fills the bound; the rest are dropped. The second
    // peer adds its own rank to the total.
    EXPECT_EQ(kBound + 1, pool().pendingRankCount());
    EXPECT_EQ(held + kBound, a.references);
    // Repeats add ranks but no places in the queue: two peers, two places.
    EXPECT_EQ(2, pool().queue().groupSize(Hash128::fromHex(kFile)));
    pool().doTask(10);
    EXPECT_EQ(0, pool().pendingRankCount());
    std::vector<uint32_t> toA(kBound, 0);
    // The first answer carries the peer's place in the queue, and each repeat is answered with 0.
    toA[0] = 1;
    EXPECT_EQ(toA, vxtest::ranksSent(a));
    EXPECT_EQ((std::vector<uint32_t>{2}), vxtest::ranksSent(b));
}

TEST_F(UploadPoolTest, ACancelEndsTheUploadAndDropsThePendingRanks) {
    HoldingConnection& a = peerConnection(0x0200007F, kPeerA);
    HoldingConnection& b = peerConnection(0x0300007F, kPeerB);
    serveThrough(a, {0, 0, 0, 100000, 0, 0});
    ASSERT_NE(nullptr, slot(0)->upload());
    service.live = nullptr;
    pool().requestUpload(&b, Hash128::fromHex(kFile));
    EXPECT_EQ(1, pool().pendingRankCount());
    // Read after the request, so it includes the reference held by the pending rank. The cancel
    // must give back exactly that one.
    const int held = b.references;
    pool().transferCancelled(&a);  // 0x56 from a
    pool().transferCancelled(&b);
    EXPECT_EQ(nullptr, slot(0)->upload());
    EXPECT_EQ(0, pool().pendingRankCount());
    EXPECT_EQ(held - 1, b.references);
    a.drop();
    EXPECT_EQ(0, a.references);
}

TEST_F(UploadPoolTest, TheManualSlotCount) {
    OwnIdentity& own = OwnIdentity::instance();
    const double limit = own.maxUp();
    struct {
        double maxUp;
        int n;
        int slots;
        int setting;
    } cases[] = {{0, 1, 4, 4}, {10, 1, 2, 2}, {100, 1, 4, 4}, {0, 6, 6, 6}, {0, 5, 5, 5}, {3, 1, 1, 1}};
    for (const auto& t : cases) {
        pool().resetForTest();
        own.setMaxUp(t.maxUp);
        pool().setSlotCount(t.n);
        EXPECT_EQ(t.slots, pool().slots().count()) << t.maxUp << " " << t.n;
        EXPECT_EQ(t.setting, int(TransferPrefs::instance().numSlots)) << t.maxUp << " " << t.n;
    }
    own.setMaxUp(0);
    pool().setSlotCount(6);
    // Zero hands the count to the slot manager: the setting changes, but the slots already there
    // stay.
    pool().setSlotCount(0);
    EXPECT_EQ(0, int(TransferPrefs::instance().numSlots));
    EXPECT_EQ(6, pool().slots().count());
    pool().setSlotCount(-3);  // refused
    EXPECT_EQ(0, int(TransferPrefs::instance().numSlots));
    EXPECT_EQ(6, pool().slots().count());
    // The identity is shared by the whole process, so the limit found at the start is put back.
    own.setMaxUp(limit);
}

TEST_F(UploadPoolTest, TheSlotAndWaitingDumps) {
    HoldingConnection& a = peerConnection(0x0200007F, kPeerA);
    HoldingConnection& b = peerConnection(0x0300007F, kPeerB);
    a.peer.setClientFlag(1);
    serveThrough(a, {0, 0, 0, 100000, 0, 0});
    service.live = nullptr;
    service.code = 1;
    pool().requestUpload(&b, Hash128::fromHex(kFile));
    pool().doTask(10);
    // Drops what the passes above printed, so that the comparison sees the dump alone.
    ui.clear();
    pool().dump();
    EXPECT_EQ(std::string("Upload Slots:") + "1) Upload: file.bin to " + kPeerA + " rank 0.00 -*-" +
                  "2) Upload:  to NULL rank -30000.00 ---" + "Waiting Uploads:" + "1) Waiting: " + kPeerB + " 0  ",
              ui.printed());
}

TEST_F(UploadPoolTest, TheWaitingDumpShowsAPeersNameWithoutItsControlCharacters) {
    HoldingConnection& a = peerConnection(0x0200007F, kPeerA);
    HoldingConnection& b = peerConnection(0x0300007F, kPeerB);
    b.peer.setDisplayName("\x1b[2JEve\nfake line");
    serveThrough(a, {0, 0, 0, 100000, 0, 0});
    service.live = nullptr;
    service.code = 1;
    pool().requestUpload(&b, Hash128::fromHex(kFile));
    pool().doTask(10);
    ui.clear();
    pool().dump();
    // The escape byte and the line break are gone while the printable "[2J" stays. Since the two
    // parts of the name now touch, the name cannot start a line of its own in the dump.
    EXPECT_NE(std::string::npos, ui.printed().find("1) Waiting: [2JEvefake line 0")) << ui.printed();
    EXPECT_EQ(std::string::npos, ui.printed().find('\x1b'));
}

// ---- the slots and invitations

TEST_F(UploadPoolTest, SlotScores) {
    EXPECT_EQ(-30000.0, slot(0)->score());
    HoldingConnection& a = peerConnection(0x0200007F, kPeerA);
    serveThrough(a, {0, 0, 0, 100000, 0, 0});
    EXPECT_EQ(0.0, slot(0)->score());
    slot(0)->upload()->addSentBytes(9728001);
    EXPECT_EQ(-1.0, slot(0)->score());
    slot(0)->upload()->addPriority(30000);
    // The priority takes the place of the penalty for the bytes sent and is not added to it: the
    // sum would be 29999.
    EXPECT_EQ(30000.0, slot(0)->score());
}

TEST_F(UploadPoolTest, ASlotThatGoesPutsItsPeerBackAndTellsIt) {
    HoldingConnection& a = peerConnection(0x0200007F, kPeerA);
    serveThrough(a, {0, 0, 0, 100000, 0, 0});
    UploadSlot* busy = slot(0);
    ASSERT_NE(nullptr, busy->upload());
    // The slot leaves the list before its reference is given up, so the list is not left pointing
    // at a slot that is gone.
    pool().slots().remove(busy);
    busy->release();
    std::vector<int> sent = a.opcodes();
    ASSERT_LE(2u, sent.size());
    // The end of the list is compared because the invitation and the first blocks were sent
    // before. The size check above keeps `end() - 2` valid.
    EXPECT_EQ((std::vector<int>{0x57, 0x5C}), std::vector<int>(sent.end() - 2, sent.end()));
    EXPECT_EQ((std::vector<uint32_t>{1}), vxtest::ranksSent(a));
    EXPECT_EQ(1, pool().queue().groupSize(Hash128::fromHex(kFile)));
    // The blocks still queued go without asking for more.
    const int data = a.queuedData();
    a.deliverAll();
    EXPECT_EQ(data, int(dataBlocks(a, contents[kFile]).ranges.size()));
    EXPECT_EQ(0, a.references);
}

TEST_F(UploadPoolTest, TheInvitationTimeline) {
    HoldingConnection& a = peerConnection(0x0200007F, kPeerA);
    // A call-back peer that connects after 80000 ms gets 0x55 and 15000 ms.
    service.code = 1;
    {
        // Making the entry already dials, so `service.code` must be set before it. The entries
        // live in inner scopes because leaving one runs the step that may put the peer back in the
        // queue, which is checked afterwards.
        AcceptedEntry late(a.peer, Hash128::fromHex(kFile), nullptr);
        EXPECT_TRUE(late.tick(80000));
        EXPECT_TRUE(late.connected(&a));
        EXPECT_EQ((std::vector<int>{0x55}), a.opcodes());
        EXPECT_EQ(1, a.references);
        EXPECT_TRUE(late.tick(15000));
        // The time limits include their last millisecond: at 15000 the entry still stands, and one
        // more ends it. The 90000 ms allowed for the call-back below work the same way.
        EXPECT_FALSE(late.tick(1));
        EXPECT_TRUE(late.finished());
        EXPECT_EQ(0, a.references);  // given back when it finished
    }
    EXPECT_EQ(0, pool().queue().groupSize(Hash128::fromHex(kFile)));  // expired: not put back
    {
        AcceptedEntry never(a.peer, Hash128::fromHex(kFile), nullptr);
        EXPECT_TRUE(never.tick(90000));
        EXPECT_FALSE(never.tick(1));
    }
    // A full connection service: retried every 60000 ms.
    service.code = 4;
    {
        AcceptedEntry full(a.peer, Hash128::fromHex(kFile), nullptr);
        EXPECT_TRUE(full.retry());
        // The timer restarts at 30000 and not at 0, and the next dial comes once it passes 90000.
        // That is where the 60000 ms between two dials come from: 30000 + 60000 is not yet enough,
        // one more is.
        EXPECT_EQ(30000, full.timer());
        const int dials = service.dials;
        EXPECT_TRUE(full.tick(60000));
        EXPECT_EQ(dials, service.dials);
        EXPECT_TRUE(full.tick(1));
        EXPECT_EQ(dials + 1, service.dials);
        EXPECT_EQ(30000, full.timer());
    }
    // Not finished when it goes: back at the front of the group.
    EXPECT_EQ(1, pool().queue().groupSize(Hash128::fromHex(kFile)));
    // Any other failure finishes it.
    service.code = 3;
    AcceptedEntry refused(a.peer, Hash128::fromHex(kFile), nullptr);
    // The failed dial finishes the entry while it is being made; no tick is needed.
    EXPECT_TRUE(refused.finished());
}

TEST_F(UploadPoolTest, AFileChangedSinceItWasHashedIsNotServed) {
    HoldingConnection& a = peerConnection(0x0200007F, kPeerA);
    // One byte longer than the 100000 bytes that were shared, and written after the file was
    // registered.
    vxtest::write_file(path("file.bin"), std::string(100001, 'x'));
    serveThrough(a, {0, 0, 0, 100, 0, 0});
    EXPECT_EQ(nullptr, slot(0)->upload());
    const std::vector<int> sent = a.opcodes();
    // The change is noticed when the ranges are asked for, so the invitation has already gone out;
    // 0x48 then takes the place of the data.
    EXPECT_EQ((std::vector<int>{0x55, 0x48}), sent);
}

// ---- the automatic slot count, against a scripted clock

class SlotManagerTest : public UploadPoolTest {
protected:
    void SetUp() override {
        UploadPoolTest::SetUp();
        // Set after the base SetUp, which would otherwise put the count back to two. Zero leaves
        // the count to the slot manager.
        TransferPrefs::instance().numSlots = 0;
        OwnIdentity::instance().currentUpRate = 0;
        savedLimit_ = OwnIdentity::instance().maxUp();
    }
    void TearDown() override {
        OwnIdentity::instance().setMaxUp(savedLimit_);
        OwnIdentity::instance().currentUpRate = 0;
        UploadPoolTest::TearDown();
    }
    // Every slot busy with its own peer.
    void fillSlots() {
        for (int i = 0; i < pool().slots().count(); ++i) {
            // Busy slots are passed over, so a test can call this again to fill just the slot that
            // a trial has added.
            if (slot(i)->upload()) continue;
            HoldingConnection& c = peerConnection(0x0A00007F + (uint32_t(serial_) << 24),
                                                  std::string(32, char('1' + serial_)).c_str());
            ++serial_;
            service.live = &c;
            AcceptedEntry e(c.peer, Hash128::fromHex(kFile), nullptr);
            // Serves straight from an entry, without the queue or a pass of the pool, so the
            // manager's clock stands still and the tests can tick it to the exact millisecond. The
            // two temporary requests live until the call returns, which keeps their arrays valid.
            e.serve(Hash128::fromHex(kFile), request(kFile, {0, 0, 0, 100000, 0, 0}).starts,
                    request(kFile, {0, 0, 0, 100000, 0, 0}).ends, &c, nullptr, "");
        }
        service.live = nullptr;
    }
    UploadSlotManager& manager() { return pool().slotManager(); }
    int serial_ = 0;
    double savedLimit_ = 0;
};

TEST_F(SlotManagerTest, ATrialSlotIsAddedWhenBandwidthIsSpareAndKeptWhenTheSpeedRose) {
    for (bool rose : {true, false}) {
        pool().resetForTest();
        manager().reset(true);
        fillSlots();
        OwnIdentity::instance().setMaxUp(100);
        service.outRate = 50;
        // The rate before the trial, against which the later one is judged.
        OwnIdentity::instance().currentUpRate = 40;
        manager().tick(5000);
        EXPECT_EQ(UploadSlotManager::kIdle, manager().state());
        manager().tick(1);
        EXPECT_EQ(UploadSlotManager::kTrialAdded, manager().state());
        ASSERT_EQ(3, pool().slots().count());
        fillSlots();  // an upload starts in it
        EXPECT_EQ(UploadSlotManager::kTrial, manager().state());
        // The new rate must beat the old one even after losing a tenth: 45 x 0.9 = 40.5 is above
        // 40 and keeps the slot, 44 x 0.9 = 39.6 is not and loses it.
        OwnIdentity::instance().currentUpRate = rose ? 45 : 44;  // x 0.9 against 40
        manager().tick(30000);
        EXPECT_EQ(UploadSlotManager::kTrial, manager().state());
        manager().tick(1);
        EXPECT_EQ(rose ? UploadSlotManager::kIdle : UploadSlotManager::kCoolDown, manager().state()) << rose;
        EXPECT_EQ(rose ? 3 : 2, pool().slots().count()) << rose;
    }
}

TEST_F(SlotManagerTest, SixSlotsGetNoMoreAndSlowSlotsAreTested) {
    pool().setSlotCount(6);
    manager().reset(true);
    fillSlots();
    OwnIdentity::instance().setMaxUp(100);
    service.outRate = 50;
    manager().tick(5001);
    EXPECT_EQ(UploadSlotManager::kIdle, manager().state());
    EXPECT_EQ(6, pool().slots().count());

    // Four busy slots, a limit of 10 (9 counts) and 12 used: 3 per slot.
    pool().resetForTest();
    pool().setSlotCount(4);
    // setSlotCount has just stored 4 in the setting, which would keep the count manual, so it is
    // cleared again.
    TransferPrefs::instance().numSlots = 0;
    manager().reset(true);
    fillSlots();
    OwnIdentity::instance().setMaxUp(10);
    service.outRate = 12;
    OwnIdentity::instance().currentUpRate = 12;
    manager().tick(5001);
    ASSERT_EQ(UploadSlotManager::kTest, manager().state());
    UploadSlot* tested = manager().managedSlot();
    ASSERT_NE(nullptr, tested);
    EXPECT_TRUE(tested->upload()->paused());
    manager().tick(45000);
    EXPECT_EQ(UploadSlotManager::kTest, manager().state());
    // 11.5 x 1.05 = 12.075, more than the 12 measured before the pause. The rate barely fell
    // without the paused slot, so that slot is removed.
    OwnIdentity::instance().currentUpRate = 11.5;  // x 1.05 > 12
    manager().tick(1);
    EXPECT_EQ(UploadSlotManager::kCoolDown, manager().state());
    EXPECT_EQ(3, pool().slots().count());
    // The cool-down ends when the same timer passes 60000 ms.
    manager().tick(14999);
    EXPECT_EQ(UploadSlotManager::kCoolDown, manager().state());
    manager().tick(1);
    EXPECT_EQ(UploadSlotManager::kIdle, manager().state());
}

TEST_F(SlotManagerTest, AnUploadEndingDuringATestEndsItAndTheSlotResumes) {
    pool().setSlotCount(4);
    TransferPrefs::instance().numSlots = 0;
    manager().reset(true);
    fillSlots();
    OwnIdentity::instance().setMaxUp(10);
    service.outRate = 12;
    manager().tick(5001);
    ASSERT_EQ(UploadSlotManager::kTest, manager().state());
    UploadSlot* tested = manager().managedSlot();
    Upload* paused = tested->upload();
    EXPECT_TRUE(paused->paused());
    // Another slot's upload ends.
    UploadSlot* other = slot(0) == tested ? slot(1) : slot(0);
    other->uploadEnded(other->upload());
    EXPECT_EQ(UploadSlotManager::kCoolDown, manager().state());
    EXPECT_FALSE(paused->paused());
    // The test was cut short without a verdict, so no slot is removed, although the cool-down
    // follows as it does after a finished one.
    EXPECT_EQ(4, pool().slots().count());
}

}  // namespace
