// The source list: one upload request per peer however many downloads wait
// on it, the entry's life of 1,200,000 ms (across the wrap of the
// millisecond counter), leaves that count only in the entry they joined.
#include "transfer/sourcelist.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/friend_peers.h"

namespace {

using vxtest::KeepingConnection;

// The clock handed to the list is a plain function without state, so its time lives out here.
// SetUp puts it back to 5000 before each test.
uint32_t gNow = 0;
uint32_t scriptedNow() { return gNow; }

class SourceListTest : public ::testing::Test {
protected:
    void SetUp() override {
        gNow = 5000;
        list.setClock(scriptedNow);
    }
    SourceList list;
    KeepingConnection to{0x0100007f, 4662, vxtest::filledHash(1)};
    Hash128 fileA = vxtest::filledHash(0x40);
    Hash128 fileB = vxtest::filledHash(0x60);
};

TEST_F(SourceListTest, TwoDownloadsOnOnePeerSendOneRequest) {
    const uint32_t first = list.join(to.peer, &to, fileA);
    const uint32_t second = list.join(to.peer, &to, fileB);
    // The number join returns identifies the entry and is handed back on leave; 0 is kept for "not
    // joined". Both downloads get the same number because they share one entry.
    EXPECT_NE(0u, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ((std::vector<int>{0x54}), to.opcodes());
    ASSERT_NE(nullptr, list.find(&to.peer));
    EXPECT_EQ(2u, list.find(&to.peer)->users);
    // leave returns how many users remain: 1, then 0, at which point the entry is dropped, then -1
    // because nothing is listed any more.
    EXPECT_EQ(1, list.leave(&to.peer, first));
    EXPECT_NE(nullptr, list.find(&to.peer));
    EXPECT_EQ(0, list.leave(&to.peer, first));
    EXPECT_EQ(nullptr, list.find(&to.peer));
    EXPECT_EQ(-1, list.leave(&to.peer, first));
}

TEST_F(SourceListTest, APeerThatRunsThisClientIsToldOfTheSourceToo) {
    to.peer.setClientFlag(1);
    list.join(to.peer, &to, fileA);
    EXPECT_EQ((std::vector<int>{0x54, 0x65}), to.opcodes());
    // The first 6 bytes are the protocol byte, the four length bytes and the opcode; what follows
    // is the payload.
    EXPECT_EQ(to.frames[0].substr(6), to.frames[1].substr(6));  // the same hash
}

TEST_F(SourceListTest, WithoutAConnectionNothingIsJoined) {
    EXPECT_EQ(0u, list.join(to.peer, nullptr, fileA));
    EXPECT_EQ(0, list.count());
    EXPECT_TRUE(to.frames.empty());
}

TEST_F(SourceListTest, AnEntryLivesJustUnderTwentyMinutesAcrossTheCounterWrap) {
    // The second start lies 4096 ms before the wrap, so 1,199,999 ms later the counter reads
    // 1,195,903. The age only comes out right as an unsigned difference, not by comparing the two
    // readings.
    for (uint32_t start : {5000u, 0xFFFFF000u}) {
        gNow = start;
        list.clear();
        to.frames.clear();
        list.join(to.peer, &to, fileA);
        gNow = start + SourceList::kEntryLifeMs - 1;  // wraps for the second start
        EXPECT_NE(nullptr, list.find(&to.peer)) << start;
        gNow = start + SourceList::kEntryLifeMs;
        EXPECT_EQ(nullptr, list.find(&to.peer)) << start;
        EXPECT_EQ(0, list.count());
        // The next join asks again.
        list.join(to.peer, &to, fileA);
        EXPECT_EQ((std::vector<int>{0x54, 0x54}), to.opcodes()) << start;
    }
}

TEST_F(SourceListTest, LeavesOfAnExpiredEntryDoNotCountInItsSuccessor) {
    const uint32_t old = list.join(to.peer, &to, fileA);
    list.join(to.peer, &to, fileB);
    gNow += SourceList::kEntryLifeMs;
    const uint32_t fresh = list.join(to.peer, &to, fileA);
    EXPECT_NE(old, fresh);
    // Both downloads of the expired entry still leave with its old number. If that counted in the
    // new entry, the first of them would drop it while a download is waiting on it.
    EXPECT_EQ(-1, list.leave(&to.peer, old));
    EXPECT_EQ(-1, list.leave(&to.peer, old));
    ASSERT_NE(nullptr, list.find(&to.peer));
    EXPECT_EQ(1u, list.find(&to.peer)->users);
}

TEST_F(SourceListTest, RanksAndLookUpByHash) {
    list.join(to.peer, &to, fileA);
    list.setRank(&to.peer, 17);
    EXPECT_EQ(17u, list.find(&to.peer)->rank);
    // Both lookups must return the very same entry, so the pointers are compared and not the
    // contents.
    EXPECT_EQ(list.find(&to.peer), list.findByHash(to.peer.userHash()));
    EXPECT_EQ(nullptr, list.findByHash(fileA));
    UserMeta stranger(0x0200007f, 4662);
    stranger.setUserHash(vxtest::filledHash(9));
    list.setRank(&stranger, 3);  // nothing listed: nothing changes
    EXPECT_EQ(1, list.count());
}

} // namespace
