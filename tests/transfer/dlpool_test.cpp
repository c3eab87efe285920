// The download pool's priorities: one download at most holds the highest
// priority, the one it displaced gets back what it had, lowering the
// highest hands the mark to whichever download then sorts first, and the
// list stays sorted; lookup by file hash takes a reference.
#include "transfer/dlpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transfer/download.h"
#include "transfer/transferprefs.h"

namespace {

// A download whose state does not let it transfer (paused, done, ...).
class StoppedDownload : public VnlDownload {
public:
    using VnlDownload::VnlDownload;
    bool mayTransfer() override { return false; }
};

Hash128 hashOf(unsigned char first) {
    Hash128 h;
    h.data[0] = first;
    return h;
}

class DownloadPool : public ::testing::Test {
protected:
    void SetUp() override {
        horde_ = TransferPrefs::instance().hordeEnabled.load();
        TransferPrefs::instance().hordeEnabled = true;
    }
    void TearDown() override {
        while (pool_.downloads().count() > 0) static_cast<Download*>(pool_.downloads().removeAt(0))->release();
        TransferPrefs::instance().hordeEnabled = horde_;
    }
    // Listed with the list's reference, as the pool holds its downloads.
    Download* add(Download* d) {
        d->retain();
        pool_.downloads().append(d);
        return d;
    }
    // The list's priorities in order (the pool keeps it sorted).
    std::vector<int> listed() {
        std::vector<int> out;
        LLIterator it(&pool_.downloads());
        while (void* item = it.next()) out.push_back(static_cast<Download*>(item)->priority());
        return out;
    }
    std::vector<Download*> members() {
        std::vector<Download*> out;
        LLIterator it(&pool_.downloads());
        while (void* item = it.next()) out.push_back(static_cast<Download*>(item));
        return out;
    }

    DLPool pool_;
    bool horde_ = true;
};

TEST_F(DownloadPool, OneHighestDownloadAndTheOthersGetTheirPriorityBack) {
    Download* a = add(new VnlDownload(hashOf(1)));
    Download* b = add(new VnlDownload(hashOf(2)));
    Download* c = add(new VnlDownload(hashOf(3)));
    const char* names = "abc";
    struct Step {
        Download* download;
        int priority;
        bool horde;
        std::vector<int> after;  // a, b, c
        Download* highest;
        int saved;
    } steps[] = {
        {b, 3, true, {1, 3, 1}, b, 1},
        {a, 2, true, {2, 3, 1}, b, 1},
        // a displaces b, which gets its 1 back; a's 2 is kept for it.
        {a, 3, true, {3, 1, 1}, a, 2},
        {c, 3, true, {2, 1, 3}, c, 1},
        // Lowered with horde on: the mark goes to the first in order.
        {c, 0, true, {3, 1, 0}, a, 2},
        // Lowered and still first: the mark comes back to it.
        {a, 2, true, {3, 1, 0}, a, 2},
        // Out of range: nothing changes.
        {a, 7, true, {3, 1, 0}, a, 2},
        {a, -1, true, {3, 1, 0}, a, 2},
        // With horde off nobody takes the mark again.
        {a, 1, false, {1, 1, 0}, nullptr, 2},
        {b, 2, false, {1, 2, 0}, nullptr, 2},
        {c, 3, false, {1, 2, 3}, c, 0},
    };
    for (const Step& s : steps) {
        TransferPrefs::instance().hordeEnabled = s.horde;
        pool_.setPriority(s.download, s.priority);
        const std::string step = std::string(1, names[s.download == a ? 0 : s.download == b ? 1 : 2]) + " " +
                                 std::to_string(s.priority);
        EXPECT_EQ(s.after, (std::vector<int>{a->priority(), b->priority(), c->priority()})) << step;
        EXPECT_EQ(s.highest, pool_.highest()) << step;
        EXPECT_EQ(s.saved, pool_.savedPriority()) << step;
        std::vector<int> order = listed();
        EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << step;
        EXPECT_LE(std::count(order.begin(), order.end(), 3), 1) << step;
    }
    // Downloads of equal priority keep one order: sorting again moves none.
    pool_.setPriority(a, 2);
    pool_.setPriority(c, 2);
    std::vector<Download*> once = members();
    pool_.setPriority(b, 2);
    pool_.setPriority(b, 2);
    EXPECT_EQ(once, members());
}

TEST_F(DownloadPool, ADownloadThatCannotTransferNeverGetsTheMark) {
    Download* a = add(new VnlDownload(hashOf(1)));
    Download* stopped = add(new StoppedDownload(hashOf(2)));
    pool_.setPriority(a, 3);
    int before = stopped->changeCount();
    pool_.setPriority(stopped, 3);
    EXPECT_EQ(a, pool_.highest());
    EXPECT_EQ(3, a->priority());
    EXPECT_EQ(1, stopped->priority());
    EXPECT_EQ(before, stopped->changeCount());
    // Lowering the highest with only a stopped download left: no mark.
    pool_.setPriority(stopped, 2);
    pool_.setPriority(a, 0);
    EXPECT_NE(stopped, pool_.highest());
    EXPECT_EQ(2, stopped->priority());
}

TEST_F(DownloadPool, EveryPriorityChangeIsCounted) {
    Download* a = add(new VnlDownload(hashOf(1)));
    Download* b = add(new VnlDownload(hashOf(2)));
    int a0 = a->changeCount(), b0 = b->changeCount();
    pool_.setPriority(a, 2);
    EXPECT_GT(a->changeCount(), a0);
    a0 = a->changeCount();
    pool_.setPriority(b, 3);
    pool_.setPriority(a, 3);  // b gets its priority back: a change for both
    EXPECT_GT(a->changeCount(), a0);
    EXPECT_GT(b->changeCount(), b0 + 1);
}

TEST_F(DownloadPool, FindsARunningDownloadByItsHashWithAReference) {
    Download* zero = add(new VnlDownload());
    Download* a = add(new VnlDownload(hashOf(1)));
    EXPECT_EQ(nullptr, pool_.findDownload(Hash128()));
    EXPECT_EQ(nullptr, pool_.findDownload(hashOf(9)));
    Download* found = pool_.findDownload(hashOf(1));
    ASSERT_EQ(a, found);
    // The pool's reference and the finder's: two releases delete it.
    pool_.downloads().remove(a);
    EXPECT_FALSE(found->release());
    EXPECT_TRUE(a->release());
    (void)zero;
}

} // namespace
