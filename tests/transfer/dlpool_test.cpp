// The download pool's priorities: one download at most holds the highest
// priority, the one it displaced gets back what it had, lowering the
// highest hands the mark to whichever download then sorts first, and the
// list stays sorted; lookup by file hash takes a reference. A slot that no
// download takes is declined, and the sources that waited on that peer's
// queue ask again. The load of a
// temp folder that a Python writer built from the layouts: both layouts,
// loose folder-layout downloads moved into folders of their own, damaged
// metadata files loaded from their ".bak", names that stay in the folder.
// A kill loop whose child drives a pool (new downloads, blocks written
// through the partial files, saves, pauses, cancels): after every kill
// each download whose cancel had not begun loads with the gaps and state of
// one of its last two saves, and never claims a byte that was not written.
#include "transfer/dlpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "library/hashthread.h"
#include "net/ownidentity.h"
#include "meta/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/download_folders.h"
#include "tests/support/friend_peers.h"
#include "tests/support/kill_loop.h"
#include "tests/support/partial_download.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"
#include "transfer/download.h"
#include "transfer/download_states.h"
#include "transfer/filesource.h"
#include "transfer/partialfile.h"
#include "transfer/peermessages.h"
#include "transfer/sourcelist.h"
#include "transfer/transferprefs.h"
#include "zumin/file/file.h"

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

TEST_F(DownloadPool, ASlotNoDownloadTakesIsDeclinedAndThePeersWaitingSourcesAskAgain) {
    vxtest::LinesUI ui;
    vxtest::ScriptedService service;
    vxtest::KeepingConnection peer(0x0100007f, 4662, vxtest::filledHash(3));
    service.addLive(&peer);
    service.connectResult = 0;
    service.answer = &peer;
    SourceList::instance().clear();
    auto asks = [&] {
        const std::vector<int> sent = peer.opcodes();
        return std::count(sent.begin(), sent.end(), int(kOpStartUploadRequest));
    };
    // Two downloads that take no slot (not running yet), each with a source
    // waiting on the peer's queue: the first asked, the second counted
    // itself into the same place.
    std::vector<FileSource*> waiting;
    for (uint8_t seed : {0x71, 0x72}) {
        auto* d = new vxtest::PartialDownload(1000000, vxtest::filledHash(seed));
        add(d);
        waiting.push_back(d->addSource(&peer));
        waiting.back()->tryConnect();
        ASSERT_EQ(FileSourceInterface::kOnQueue, waiting.back()->stateCode());
    }
    ASSERT_EQ(1, asks());
    peer.retain();  // as the 0x55 handler does
    pool_.uploadAccepted(&peer);
    EXPECT_EQ(int(kOpCancelTransfer), peer.opcodes().back());
    EXPECT_EQ(peer.retains, peer.releases);
    // Neither waits for a slot the peer no longer keeps for us.
    for (FileSource* s : waiting) EXPECT_EQ(FileSourceInterface::kUnasked, s->stateCode());
    EXPECT_EQ(0, SourceList::instance().count());
    // Their next turn asks the peer again.
    for (FileSource* s : waiting) s->tryConnect();
    for (FileSource* s : waiting) EXPECT_EQ(FileSourceInterface::kOnQueue, s->stateCode());
    EXPECT_EQ(2, asks());
    // The sources go before the connection they name.
    while (pool_.downloads().count() > 0) static_cast<Download*>(pool_.downloads().removeAt(0))->release();
    SourceList::instance().clear();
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

std::string hexOf(const std::string& text) { return vxtest::hex(text); }

class TempFolderLoad : public vxtest::DownloadSandboxTest {
protected:
    void TearDown() override {
        // No verification may still run into a download let go.
        EXPECT_TRUE(vxtest::wait_until([] { return HashThread::instance().state() == Thread::Stopped; }));
        vxtest::releasePoolDownloads(pool_);
        DownloadSandboxTest::TearDown();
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

    // Loaded, verifying, with its name and saved state.
    void expectLoaded(unsigned char hash, const char* name, bool paused) {
        Download* d = loaded(hash);
        ASSERT_NE(nullptr, d) << name;
        EXPECT_STREQ(name, d->fileName());
        EXPECT_EQ(DownloadState::kHashing, d->stateCode()) << name;
        EXPECT_EQ(paused, d->isPaused()) << name;
    }

    vxtest::CaptureUI ui_;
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
        expectLoaded(r.hash, r.name, r.paused);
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
    for (const auto& r : rows) expectLoaded(r.hash, r.name, r.paused);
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

// ---- the kill loop

// The size of every download of the loop: two parts; its last crumb is
// never written, so none completes.
constexpr uint32_t kLoopSize = kPartSize + 3 * kCrumbSize + 777;

uint8_t patternByte(const Hash128& h, uint32_t at) { return static_cast<uint8_t>(at * 131u + h.data[0] * 7u + (at >> 9)); }

// The gaps in the order of their starts (the list keeps its own order).
std::vector<Gap> sortedGaps(std::vector<Gap> gaps) {
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    return gaps;
}

std::string gapsText(const std::vector<Gap>& unsorted) {
    std::vector<Gap> gaps = sortedGaps(unsorted);
    if (gaps.empty()) return "-";
    std::string out;
    for (const Gap& g : gaps) out += (out.empty() ? "" : ",") + std::to_string(g.start) + "-" + std::to_string(g.end);
    return out;
}

// What the child last wrote down of a download: its status and the gaps
// and paused flag of the save on disk ("old") and of the one under way.
struct Noted {
    std::string status;  // creating, active, cancelling, cancelled
    std::string oldState, newState;  // "<paused> <gaps>"
};

std::map<std::string, Noted> readJournal(const std::string& path) {
    std::map<std::string, Noted> out;
    std::ifstream in(path);
    std::string hash, status, op, og, np, ng;
    while (in >> hash >> status >> op >> og >> np >> ng) out[hash] = {status, op + " " + og, np + " " + ng};
    return out;
}

class LoopChild {
public:
    explicit LoopChild(const std::string& root) : root_(root), rng_(static_cast<unsigned>(getpid())) {}

    void noteAll() {
        const std::string tmp = root_ + "/journal.tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            for (const auto& e : notes_)
                out << e.first << " " << e.second.status << " " << e.second.oldState << " " << e.second.newState << "\n";
        }
        ASSERT_EQ(0, rename(tmp.c_str(), (root_ + "/journal").c_str()));
    }
    static std::string stateOf(Download* d) {
        return std::string(d->isPaused() ? "1" : "0") + " " + gapsText(d->partialFile()->snapshot());
    }
    void resume(DLPool& pool) {
        notes_ = readJournal(root_ + "/journal");
        pool.loadTemps(TransferPrefs::instance().tempFolder().c_str());
        // What did not load is gone for good (a cancel that had begun).
        for (auto it = notes_.begin(); it != notes_.end();) {
            Download* d = pool.findDownload(Hash128::fromHex(it->first.c_str()));
            if (!d) {
                it = notes_.erase(it);
                continue;
            }
            it->second.status = "active";
            it->second.oldState = it->second.newState = stateOf(d);
            d->release();
            ++it;
        }
        noteAll();
    }
    void create(DLPool& pool) {
        Hash128 h;
        for (uint8_t& b : h.data) b = static_cast<uint8_t>(rng_());
        const std::string key = h.toHexString();
        const std::string full = "0 0-" + std::to_string(kLoopSize);
        notes_[key] = {"creating", full, full};
        noteAll();
        FileMeta record;
        record.setFileHash(h);
        record.setSize(kLoopSize);
        record.setFileName(("loop-" + key.substr(0, 6) + ".bin").c_str());
        pool.addDownload(&record, "", nullptr);
        notes_[key].status = "active";
        noteAll();
    }
    void write(Download* d) {
        const Hash128& h = d->fileHash();
        uint32_t start = rng_() % (kLoopSize - kCrumbSize - 1);
        uint32_t end = std::min<uint32_t>(kLoopSize - kCrumbSize, start + 1 + rng_() % (3 * kCrumbSize));
        std::string bytes(end - start, '\0');
        for (uint32_t i = start; i < end; ++i) bytes[i - start] = static_cast<char>(patternByte(h, i));
        zu_ram_file_class source(&bytes[0], static_cast<unsigned>(bytes.size()), 0);
        d->writeData(&source, start, end);
    }
    void cancel(DLPool& pool, Download* d) {
        const std::string key = d->fileHash().toHexString();
        notes_[key].status = "cancelling";
        noteAll();
        d->cancel();
        if (d->stateCode() != DownloadState::kCancelled) {
            notes_[key].status = "active";  // refused (still verifying)
        } else {
            pool.removeDownload(d);
            notes_[key].status = "cancelled";
        }
        noteAll();
    }
    // One step: a new download while fewer than three run, blocks into
    // each, now and then a pause, resume or cancel, then the pool's save.
    void step(DLPool& pool, int n) {
        if (pool.downloads().count() < 3) create(pool);
        std::vector<Download*> running;
        for (int i = 0; i < pool.downloads().count(); ++i)
            running.push_back(static_cast<Download*>(pool.downloads().get(i)));
        for (Download* d : running) {
            d->retain();
            for (int k = 0; k < 2; ++k) write(d);
            unsigned roll = rng_() % 20;
            if (roll == 0) cancel(pool, d);
            else if (roll < 3) d->pause();
            else if (roll < 5) d->resume();
            d->release();
        }
        for (int i = 0; i < pool.downloads().count(); ++i) {
            Download* d = static_cast<Download*>(pool.downloads().get(i));
            notes_[d->fileHash().toHexString()].newState = stateOf(d);
        }
        noteAll();
        pool.saveTimerMs = 0;
        pool.doTask(1);
        for (auto& e : notes_) e.second.oldState = e.second.newState;
        noteAll();
        printf("saved %d\n", n);
        fflush(stdout);
    }

private:
    std::string root_;
    std::mt19937 rng_;
    std::map<std::string, Noted> notes_;
};

TEST(DownloadPoolKillChild, DISABLED_DrivesThePoolAndSaves) {
    const char* root = getenv("VX_KILL_ROOT");
    ASSERT_NE(nullptr, root);
    TagIdTable::build();
    MetaTagNameMap::fill();
    vxtest::CaptureUI quiet;
    TransferPrefs::instance().setTempFolder((std::string(root) + "/temp").c_str());
    DLPool pool;
    LoopChild child(root);
    child.resume(pool);
    for (int n = 1;; ++n) child.step(pool, n);
}

TEST(DownloadPoolKillLoop, EveryDownloadNotCancelledLoadsAsItWasLastSaved) {
    vxtest::TempDir dir;
    TagIdTable::build();
    MetaTagNameMap::fill();
    vxtest::CaptureUI quiet;
    vxtest::DownloadFolders folders(dir.path());
    vxtest::KillLoopOptions options;
    options.argv = vxtest::child_test_argv("DownloadPoolKillChild.DISABLED_DrivesThePoolAndSaves");
    options.child.env["VX_KILL_ROOT"] = dir.path();
    options.rounds = 20;
    int loadedTotal = 0, cancelledTotal = 0;
    auto check = [&](int) -> std::string {
        std::map<std::string, Noted> notes = readJournal(dir.file("journal"));
        DLPool pool;
        pool.loadTemps(folders.temp().c_str());
        if (!vxtest::wait_until([] { return HashThread::instance().state() == Thread::Stopped; }))
            return "verification never ended";
        std::string failure;
        for (int i = 0; i < pool.downloads().count() && failure.empty(); ++i) {
            Download* d = static_cast<Download*>(pool.downloads().get(i));
            const std::string key = d->fileHash().toHexString();
            auto it = notes.find(key);
            if (it == notes.end()) {
                failure = "a download nobody made: " + key;
                break;
            }
            if (it->second.status == "cancelled") failure = "a cancelled download loaded: " + key;
            const std::string state = LoopChild::stateOf(d);
            if (state != it->second.oldState && state != it->second.newState)
                failure = key + " loaded as " + state + ", saved as " + it->second.oldState + " or " + it->second.newState;
            // Every byte it holds is the byte that was written.
            std::vector<Gap> gaps = sortedGaps(d->partialFile()->snapshot());
            uint32_t at = 0;
            std::string buffer(kPartSize, '\0');
            for (size_t g = 0; g <= gaps.size() && failure.empty(); ++g) {
                uint32_t until = g < gaps.size() ? gaps[g].start : d->fileSize();
                while (at < until && failure.empty()) {
                    uint32_t end = std::min<uint32_t>(until, (at / kPartSize + 1) * kPartSize);
                    int read = d->partialFile()->read(&buffer[0], at, end);
                    if (read != PartialFile::kReadDone) {
                        failure = key + " claims " + std::to_string(at) + "-" + std::to_string(end) +
                                  " but cannot read it (" + std::to_string(read) + ") in " + gapsText(gaps) + ": " +
                                  quiet.errors() + quiet.verbose();
                        break;
                    }
                    for (uint32_t k = at; k < end; ++k)
                        if (static_cast<uint8_t>(buffer[k - at]) != patternByte(d->fileHash(), k)) {
                            failure = key + " claims byte " + std::to_string(k) + " that was never written";
                            break;
                        }
                    at = end;
                }
                if (g < gaps.size()) at = gaps[g].end;
            }
            ++loadedTotal;
        }
        for (const auto& e : notes) {
            if (!failure.empty()) break;
            if (e.second.status == "cancelled") ++cancelledTotal;
            Download* d = pool.findDownload(Hash128::fromHex(e.first.c_str()));
            if (d) d->release();
            if (e.second.status == "active" && !d) failure = "a download that was not cancelled is lost: " + e.first;
        }
        vxtest::releasePoolDownloads(pool);
        return failure;
    };
    vxtest::KillLoopResult result = vxtest::kill_loop(options, check);
    EXPECT_EQ("", result.failure);
    EXPECT_EQ(20, result.rounds);
    EXPECT_GT(loadedTotal, 20);
}

} // namespace
