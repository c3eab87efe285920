// The download pool's priorities: one download at most holds the highest
// priority, the one it displaced gets back what it had, lowering the
// highest hands the mark to whichever download then sorts first, and the
// list stays sorted; lookup by file hash takes a reference. The load of a
// temp folder that a Python writer built from the layouts: both layouts,
// loose folder-layout downloads moved into folders of their own, damaged
// metadata files loaded from their ".bak", names that stay in the folder.
#include "transfer/dlpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "library/hashthread.h"
#include "net/ownidentity.h"
#include "meta/tag.h"
#include "tests/support/capture_ui.h"
#include "tests/support/download_folders.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"
#include "transfer/download.h"
#include "transfer/download_states.h"
#include "transfer/partialfile.h"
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

TEST_F(DownloadPool, TheConnectionPermitKeepsToTheLimitsSpareBandwidth) {
    OwnIdentity& own = OwnIdentity::instance();
    const double line = own.lineDown, peak = own.peakDownRate, current = own.currentDownRate, limit = own.maxDown();
    const struct {
        const char* name;
        unsigned sinceUsed;
        double limit, line, peak, current;
        int transferring;
        bool permit;
        bool spare;  // the spare flag after (true before each row)
    } rows[] = {
        {"too soon after the last", 499, 0, 0, 0, 0, 0, false, true},
        {"none and none: every 500 ms", 500, 0, 0, 0, 0, 5, true, true},
        {"limit 100 at 95 with two transferring", 500, 100, 0, 0, 95, 2, false, false},
        {"limit 100 at 90", 500, 100, 0, 0, 90, 2, true, true},
        {"limit 100 at 95 with one transferring", 500, 100, 0, 0, 95, 1, true, true},
        {"limit 3 needs 0.5 spare, not 0.3", 500, 3, 0, 0, 2.6, 2, false, false},
        {"limit 3 at 2.5", 500, 3, 0, 0, 2.5, 2, true, true},
        {"a line not above the peak", 500, 0, 100, 100, 99.9, 3, true, true},
        {"a line above the peak counts as the limit", 500, 0, 100, 50, 95, 3, false, false},
        {"the limit decides, whatever the line", 500, 100, 1000, 2000, 95, 2, false, false},
    };
    for (const auto& r : rows) {
        own.setMaxDown(r.limit);
        own.lineDown = r.line;
        own.peakDownRate = r.peak;
        own.currentDownRate = r.current;
        pool_.transferringSources = r.transferring;
        pool_.msSincePermitUsed = r.sinceUsed;
        pool_.bandwidthSpare = true;
        pool_.connectionPermit = !r.permit;
        pool_.updateConnectionPermit();
        EXPECT_EQ(r.permit, pool_.connectionPermit) << r.name;
        EXPECT_EQ(r.spare, pool_.bandwidthSpare) << r.name;
    }
    own.setMaxDown(limit);
    own.lineDown = line;
    own.peakDownRate = peak;
    own.currentDownRate = current;
}

TEST_F(DownloadPool, TheFirstDownloadTakesTheMarkEvenWithTheHordeOff) {
    vxtest::TempDir dir;
    vxtest::DownloadFolders folders(dir.path());
    TransferPrefs::instance().hordeEnabled = false;
    FileMeta first, second;
    first.setFileHash(hashOf(7));
    first.setFileName("first.bin");
    first.setSize(1000);
    second.setFileHash(hashOf(8));
    second.setFileName("second.bin");
    second.setSize(1000);
    EXPECT_EQ(DLPool::kStarted, pool_.addDownload(&first, "", nullptr));
    EXPECT_EQ(DLPool::kStarted, pool_.addDownload(&second, "", nullptr));
    ASSERT_EQ(2, pool_.downloads().count());
    Download* a = static_cast<Download*>(pool_.downloads().get(0));
    EXPECT_EQ(a, pool_.highest());
    EXPECT_EQ(3, a->priority());
    EXPECT_EQ(1, pool_.savedPriority());
    EXPECT_EQ(DLPool::kAlreadyDownloading, pool_.addDownload(&first, "", nullptr));
    // Taken out: the mark goes, the list holds one download.
    pool_.removeDownload(a);
    EXPECT_EQ(nullptr, pool_.highest());
    EXPECT_EQ(1, pool_.downloads().count());
    vxtest::releasePoolDownloads(pool_);
}

// ---- the temp folder's load

std::string hashHex(unsigned char first) {
    char text[33];
    snprintf(text, sizeof text, "%02x%030x", first, 0xa5);
    return text;
}

std::string hexOf(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class TempFolderLoad : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        TagIdTable::build();
        MetaTagNameMap::fill();
        folders_.reset(new vxtest::DownloadFolders(root()));
        temp_ = folders_->temp();
    }
    void TearDown() override {
        // No verification may still run into a download let go.
        EXPECT_TRUE(vxtest::wait_until([] { return HashThread::instance().state() == Thread::Stopped; }));
        vxtest::releasePoolDownloads(pool_);
        folders_.reset();
        SandboxTest::TearDown();
    }
    void write(const std::vector<std::string>& steps) {
        std::vector<std::string> args = {temp_};
        args.insert(args.end(), steps.begin(), steps.end());
        vxtest::ChildResult r = vxtest::run_python("temp_folder.py", args);
        ASSERT_EQ(0, r.status) << r.err;
    }
    Download* loaded(unsigned char first) {
        Hash128 h = Hash128::fromHex(hashHex(first).c_str());
        Download* d = pool_.findDownload(h);
        if (d) d->release();  // the pool's own reference stays
        return d;
    }

    vxtest::CaptureUI ui_;
    std::unique_ptr<vxtest::DownloadFolders> folders_;
    std::string temp_;
    DLPool pool_;
};

TEST_F(TempFolderLoad, BothLayoutsLoadAndLooseFolderDownloadsMoveIntoFoldersOfTheirOwn) {
    write({"old", "3", hexOf("old.avi"), "100000", hashHex(1), "0",                //
           "old", "4", hexOf("paused.avi"), "1000", hashHex(2), "1",               //
           "loose", "5", hexOf("loose.mkv"), "2000", hashHex(3), "0",              //
           "folder", "sub.iso", "1", hexOf("sub.iso"), "3000", hashHex(4), "1",    //
           "old", "6", hexOf("../../escape"), "500", hashHex(5), "0",              //
           "loose", "7", hexOf("a/b"), "600", hashHex(6), "0",                     //
           "loose", "8", hexOf("../up"), "700", hashHex(7), "0",                   //
           "loose", "9", hexOf(".."), "800", hashHex(8), "0",                      //
           "old", "11", hexOf("old.avi"), "900", hashHex(1), "0"});
    // loose.mkv's folder name is taken already: the next number.
    ASSERT_EQ(0, mkdir((temp_ + "/loose.mkv").c_str(), 0700));
    pool_.loadTemps(temp_.c_str());

    const struct {
        unsigned char hash;
        const char* name;
        const char* met;  // where its metadata file is now
        bool paused;
    } rows[] = {
        {1, "old.avi", "11.part.met", false},        {2, "paused.avi", "4.part.met", true},
        {3, "loose.mkv", "loose.mkv1/5.part.met", false}, {4, "sub.iso", "sub.iso/1.part.met", true},
        {5, "../../escape", "6.part.met", false},  {6, "a/b", "b/7.part.met", false},
        {7, "../up", "up/8.part.met", false},       {8, "..", "__/9.part.met", false},
    };
    EXPECT_EQ(static_cast<int>(sizeof rows / sizeof rows[0]), pool_.downloads().count());
    for (const auto& r : rows) {
        Download* d = loaded(r.hash);
        ASSERT_NE(nullptr, d) << r.name;
        EXPECT_STREQ(r.name, d->fileName());
        EXPECT_EQ(DownloadState::kHashing, d->stateCode()) << r.name;
        EXPECT_EQ(r.paused, d->isPaused()) << r.name;
        EXPECT_TRUE(vxtest::file_exists(temp_ + "/" + r.met)) << r.met;
    }
    // The loose ones left nothing behind; their parts moved with them.
    for (const char* gone : {"5.part.met", "5.1.part", "7.part.met", "8.part.met", "9.part.met"})
        EXPECT_FALSE(vxtest::file_exists(temp_ + "/" + gone)) << gone;
    EXPECT_TRUE(vxtest::file_exists(temp_ + "/loose.mkv1/5.1.part"));
    EXPECT_TRUE(vxtest::file_exists(temp_ + "/b/7.1.part"));
    // Nothing outside the temp folder.
    for (const char* outside : {"up", "b", "escape", "__"}) EXPECT_FALSE(vxtest::file_exists(root() + "/" + outside)) << outside;
    // The second record of a running file (whichever the listing gives
    // second) is refused by name; the first stays.
    EXPECT_NE(std::string::npos, ui_.printed().find("You are already downloading old.avi.")) << ui_.printed();
    EXPECT_TRUE(loaded(1)->metaNumber() == 3 || loaded(1)->metaNumber() == 11);
}

TEST_F(TempFolderLoad, ADamagedMetadataFileLoadsFromItsBakCopy) {
    write({"old", "3", hexOf("cut.avi"), "1000", hashHex(1), "0", "damage", "3.part.met",      //
           "old", "4", hexOf("garbled.avi"), "1000", hashHex(2), "1", "garble", "4.part.met",  //
           "loose", "5", hexOf("loose.bin"), "2000", hashHex(3), "0", "garble", "5.part.met",  //
           "folder", "in.iso", "2", hexOf("in.iso"), "3000", hashHex(4), "0", "damage", "in.iso/2.part.met"});
    const std::string bak3 = vxtest::read_file(temp_ + "/3.part.met.bak");
    const std::string bak4 = vxtest::read_file(temp_ + "/4.part.met.bak");
    const std::string bakIn = vxtest::read_file(temp_ + "/in.iso/2.part.met.bak");
    pool_.loadTemps(temp_.c_str());
    const struct {
        unsigned char hash;
        const char* name;
        bool paused;
    } rows[] = {{1, "cut.avi", false}, {2, "garbled.avi", true}, {3, "loose.bin", false}, {4, "in.iso", false}};
    EXPECT_EQ(4, pool_.downloads().count());
    for (const auto& r : rows) {
        Download* d = loaded(r.hash);
        ASSERT_NE(nullptr, d) << r.name;
        EXPECT_STREQ(r.name, d->fileName());
        EXPECT_EQ(DownloadState::kHashing, d->stateCode()) << r.name;
        EXPECT_EQ(r.paused, d->isPaused()) << r.name;
    }
    // The copy stands in for the damaged file, and stays.
    EXPECT_EQ(bak3, vxtest::read_file(temp_ + "/3.part.met"));
    EXPECT_EQ(bak3, vxtest::read_file(temp_ + "/3.part.met.bak"));
    EXPECT_EQ(bak4, vxtest::read_file(temp_ + "/4.part.met"));
    EXPECT_EQ(bakIn, vxtest::read_file(temp_ + "/in.iso/2.part.met"));
    EXPECT_TRUE(vxtest::file_exists(temp_ + "/in.iso/2.part.met.bak"));
    EXPECT_TRUE(vxtest::file_exists(temp_ + "/loose.bin/5.part.met"));
}

TEST_F(TempFolderLoad, ALooseDownloadWithNoFreeFolderNameStaysWhereItIs) {
    write({"loose", "5", hexOf("full"), "2000", hashHex(3), "0"});
    ASSERT_EQ(0, mkdir((temp_ + "/full").c_str(), 0700));
    for (int n = 1; n <= DLPool::kMaxFolderNumber; ++n)
        ASSERT_EQ(0, mkdir((temp_ + "/full" + std::to_string(n)).c_str(), 0700));
    pool_.loadTemps(temp_.c_str());
    EXPECT_EQ(0, pool_.downloads().count());
    EXPECT_NE(std::string::npos, ui_.errors().find("Download failed to load.")) << ui_.errors();
    EXPECT_TRUE(vxtest::file_exists(temp_ + "/5.part.met"));
    EXPECT_TRUE(vxtest::file_exists(temp_ + "/5.1.part"));
}

TEST_F(TempFolderLoad, AFolderThatCannotBeListedLoadsNothing) {
    pool_.loadTemps((root() + "/missing").c_str());
    EXPECT_EQ(0, pool_.downloads().count());
    EXPECT_NE(std::string::npos, ui_.printed().find("Couldn't load partials: " + root() + "/missing"))
        << ui_.printed();
}

} // namespace
