// The states of a peer download against a table of their transitions, with
// doubles for the sources and the source finder and a scripted clock (fixed
// elapsed times): what each state does with pause, resume, cancel, a full
// disk and its return, the end of verification, which sources it touches
// and what it posts; the connection turns the pool's round-robin mark hands
// out, the hash-list requests, the disk check and the completion paths,
// among them a new download with nothing to fetch (a 0-byte file).
#include "transfer/download_states.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "base/boolarray.h"
#include "library/hashthread.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "net/ownidentity.h"
#include "servernet/downloadsources.h"
#include "tests/support/capture_ui.h"
#include "tests/support/download_folders.h"
#include "tests/support/reference_digests.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/filesource.h"
#include "transfer/partialfile.h"
#include "transfer/transferprefs.h"
#include "zumin/file/file.h"
#include "zumin/file/linux/open.h"

namespace {

// A source that counts what its download asks of it.
class CountingSource : public FileSourceInterface {
public:
    int stateCode() override { return code; }
    // Answers false unless a test sets connectAnswer, so a turn that reaches this source still
    // fails to connect and the download goes on to ask its finder.
    bool tryConnect() override {
        ++connects;
        return connectAnswer;
    }
    bool requestHashSet() override {
        ++hashAsks;
        return hashAnswer;
    }
    void pause() override { ++pauses; }
    void resume() override { ++resumes; }
    void markBad() override { ++bad; }
    // Tests change this while the source is listed; set to kBad, the source stops counting toward
    // the source cap.
    int code = kUnasked;
    bool connectAnswer = false;
    bool hashAnswer = false;
    int connects = 0, hashAsks = 0, pauses = 0, resumes = 0, bad = 0;
};

// A finder that counts its calls.
class CountingFinder : public DownloadSources {
public:
    // Keeps the count from the latest call; lastCount stays -1 until the finder is asked, so a
    // request with count 0 can be told from no request.
    void requestSources(FileMeta*, int sourceCount) override {
        ++requests;
        lastCount = sourceCount;
    }
    void addElapsed(int ms) override { elapsed += ms; }
    int requests = 0, lastCount = -1, elapsed = 0;
};

// The fixed last byte keeps the hash from being zero whatever first is; tests vary the first byte
// to get distinct files.
Hash128 hashOf(unsigned char first) {
    Hash128 h;
    h.data[0] = first;
    h.data[15] = 0x5A;
    return h;
}

// The pool and the preferences are singletons that outlive each test, so the fixture puts them in
// a known state before a test and sets the permit, the mark and the horde setting again
// afterwards.
class DownloadStates : public vxtest::DownloadSandboxTest {
protected:
    void SetUp() override {
        DownloadSandboxTest::SetUp();
        DLPool& pool = DLPool::instance();
        // With no permit and no mark, a tick makes no connection attempt until a test grants both
        // or runs the pool's own task.
        pool.connectionPermit = false;
        pool.roundRobinDownload = nullptr;
        // Starts at the full permit interval, so the pool's first doTask need not wait out time
        // left over from an earlier test.
        pool.msSincePermitUsed = DLPool::kPermitMs;
        pool.makeHighest(nullptr);
        horde_ = TransferPrefs::instance().hordeEnabled.load();
        TransferPrefs::instance().hordeEnabled = false;
    }
    void TearDown() override {
        // The hash thread has to be idle first: work still running could post further messages
        // after the drain below, when the downloads are being let go.
        EXPECT_TRUE(vxtest::wait_until([] { return HashThread::instance().state() == Thread::Stopped; }));
        // Runs what is still queued, pool removals among it, while the test's own references keep
        // the downloads alive.
        app_.messageQueue().drain();
        for (VnlDownload* d : made_) d->release();
        made_.clear();
        DLPool::instance().connectionPermit = true;
        DLPool::instance().roundRobinDownload = nullptr;
        TransferPrefs::instance().hordeEnabled = horde_;
        DownloadSandboxTest::TearDown();
    }

    // A new download of size bytes in the pool, with sources doubles and a
    // counting finder; the test keeps one reference of its own.
    VnlDownload* make(unsigned char hash, uint32_t size, int sourceCount = 2) {
        // The record gives each download a name built from its hash number, so hash 3 becomes
        // "file3.bin" and several downloads can share the temp folder.
        FileMeta record;
        record.setFileHash(hashOf(hash));
        record.setSize(size);
        record.setFileName(("file" + std::to_string(hash) + ".bin").c_str());
        auto* d = new VnlDownload();
        // The test's own reference. It keeps the download readable after a cancel has taken it out
        // of the pool, and TearDown gives it back.
        d->retain();
        made_.push_back(d);
        EXPECT_TRUE(d->create(&record, "", nullptr));
        // Overwrites the pointer from an earlier call, so after two calls finder_ watches the
        // second download's finder.
        finder_ = new CountingFinder;
        d->setSourceFinder(finder_);
        for (int i = 0; i < sourceCount; ++i) {
            auto* s = new CountingSource;
            // Pointers pile up over calls. A test that makes several downloads clears the list
            // first, or takes back() right after each call.
            sources_.push_back(s);
            d->sources().append(s);
        }
        // The second reference belongs to the pool's list, which lets it go when the download is
        // removed.
        d->retain();
        zu_mutex_guard hold(DLPool::instance().downloads().mutex);
        DLPool::instance().downloads().append(d);
        return d;
    }
    // Adds up one counter, chosen by member pointer, over the listed sources; with two sources,
    // one pause call to each gives 2.
    int sum(int CountingSource::*field) const {
        int n = 0;
        for (CountingSource* s : sources_) n += s->*field;
        return n;
    }
    bool listed(Download* d) { return DLPool::instance().downloads().contains(d); }

    Application app_{nullptr, nullptr};
    vxtest::CaptureUI ui_;
    std::vector<VnlDownload*> made_;
    std::vector<CountingSource*> sources_;  // owned by their download
    CountingFinder* finder_ = nullptr;      // owned by its download
    bool horde_ = true;
};

enum Start { kQueued, kDownloading, kPaused, kDiskFull, kHashing, kPausedHashing, kErrorLoading, kDone };
enum Action { kPause, kResume, kCancel, kDiskIsFull, kSpaceBack, kGapsLeft, kHashedBad, kTickNoPermit, kTickPermit };

// Returns a new state bound to d, for setState to take over. This puts a download directly into a
// state without walking the transitions that lead there, so each table row stands alone.
DownloadState* startState(Start s, VnlDownload* d) {
    switch (s) {
        case kQueued: return new DLS_Queued(d);
        case kDownloading: return new DLS_Downloading(d);
        case kPaused: return new DLS_Paused(d);
        case kDiskFull: return new DLS_DiskFull(d);
        case kHashing: return new DLS_Hashing(d);
        case kPausedHashing: return new DLS_PausedHashing(d);
        case kErrorLoading: return new DLS_ErrorLoading(d);
        // Leaves the switch for the return below, which gives the function a result on every path.
        case kDone: break;
    }
    return new DLS_Done(d);
}

TEST_F(DownloadStates, EveryTransitionOfTheTable) {
    // Hashing and paused hashing share code 8, so the paused column is what tells them apart. Call
    // counts are sums over two sources: "paused resume" expects 2 resumes, one for each, and 2
    // posted messages, while "disk space back" posts just 1.
    const struct Row {
        const char* name;
        Start from;
        Action action;
        int code;       // after
        bool paused;    // isPaused after (the saved form)
        int pauses, resumes, bad;  // source calls, over both sources
        int posted;     // messages queued by the transition
        bool removed;   // the pool let it go once the messages ran
        bool refused;   // "Can't cancel while hashing." printed
    } rows[] = {
        {"queued pause: no disk check", kQueued, kPause, 4, true, 2, 0, 0, 0, false, false},
        {"downloading pause: a disk check", kDownloading, kPause, 4, true, 2, 0, 0, 1, false, false},
        {"queued disk full", kQueued, kDiskIsFull, 5, true, 2, 0, 0, 0, false, false},
        {"downloading disk full", kDownloading, kDiskIsFull, 5, true, 2, 0, 0, 0, false, false},
        {"paused resume: queued, a disk check", kPaused, kResume, 1, false, 0, 2, 0, 2, false, false},
        {"disk full resume does nothing", kDiskFull, kResume, 5, true, 0, 0, 0, 0, false, false},
        {"disk full pause", kDiskFull, kPause, 4, true, 0, 0, 0, 0, false, false},
        {"disk space back", kDiskFull, kSpaceBack, 1, false, 0, 2, 0, 1, false, false},
        {"paused disk space back stays", kPaused, kSpaceBack, 4, true, 0, 0, 0, 0, false, false},
        {"hashing pause keeps the sources", kHashing, kPause, 8, true, 0, 0, 0, 0, false, false},
        {"paused hashing resume", kPausedHashing, kResume, 8, false, 0, 0, 0, 1, false, false},
        {"hashing cancel refused", kHashing, kCancel, 8, false, 0, 0, 0, 0, false, true},
        {"paused hashing cancel refused", kPausedHashing, kCancel, 8, true, 0, 0, 0, 0, false, true},
        {"hashed, gaps left: queued", kHashing, kGapsLeft, 1, false, 0, 0, 0, 1, false, false},
        {"paused hashed, gaps left: paused", kPausedHashing, kGapsLeft, 4, true, 2, 0, 0, 0, false, false},
        {"hashed not ok: done 13", kHashing, kHashedBad, 13, false, 0, 0, 0, 1, true, false},
        {"queued cancel", kQueued, kCancel, 7, false, 0, 0, 2, 1, true, false},
        {"downloading cancel", kDownloading, kCancel, 7, false, 0, 0, 2, 1, true, false},
        {"paused cancel", kPaused, kCancel, 7, false, 0, 0, 2, 1, true, false},
        {"disk full cancel", kDiskFull, kCancel, 7, false, 0, 0, 2, 1, true, false},
        {"error loading cancel", kErrorLoading, kCancel, 7, false, 0, 0, 2, 1, true, false},
        {"error loading pause ignored", kErrorLoading, kPause, 9, true, 0, 0, 0, 0, false, false},
        {"done cancel ignored", kDone, kCancel, 7, false, 0, 0, 0, 0, false, false},
        {"done pause ignored", kDone, kPause, 7, false, 0, 0, 0, 0, false, false},
        {"done resume ignored", kDone, kResume, 7, false, 0, 0, 0, 0, false, false},
        {"queued tick without the permit", kQueued, kTickNoPermit, 1, false, 0, 0, 0, 0, false, false},
        {"queued tick with the permit", kQueued, kTickPermit, 2, false, 0, 0, 0, 0, false, false},
    };
    unsigned char hash = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Forgets the previous row's sources so the sums cover this row; the sources themselves
        // stay with their download.
        sources_.clear();
        // A new hash for each row, because downloads that earlier rows did not remove are still in
        // the pool's list.
        VnlDownload* d = make(hash++, 100000);
        d->setState(startState(r.from, d));
        app_.messageQueue().drain();  // what entering the start state posted
        // Entering the start state may already have called the sources, so the counters restart
        // here and show the action alone.
        for (CountingSource* s : sources_) s->pauses = s->resumes = s->bad = 0;
        ui_.clear();
        zu_str metText;
        // The path is fetched before the action, since a cancel deletes the file and the check
        // below needs to know where it was.
        const std::string met = d->partialFile()->metPath(metText);
        switch (r.action) {
            case kPause: d->pause(); break;
            case kResume: d->resume(); break;
            case kCancel: d->cancel(); break;
            case kDiskIsFull: d->diskFull(); break;
            case kSpaceBack: d->diskSpaceBack(); break;
            // The first argument says whether nothing is left to fetch, the second whether
            // verification succeeded: (false, true) means good data with gaps, (false, false) a
            // failed check.
            case kGapsLeft: d->hashingFinished(false, true); break;
            case kHashedBad: d->hashingFinished(false, false); break;
            case kTickNoPermit:
            case kTickPermit:
                // The permit is up just for this one tick. With it a queued download moves from
                // code 1 to 2, without it the code stays 1.
                DLPool::instance().connectionPermit = r.action == kTickPermit;
                d->tick(1);
                DLPool::instance().connectionPermit = false;
                break;
        }
        EXPECT_EQ(r.code, d->stateCode());
        EXPECT_EQ(r.paused, d->isPaused());
        EXPECT_EQ(r.pauses, sum(&CountingSource::pauses));
        EXPECT_EQ(r.resumes, sum(&CountingSource::resumes));
        EXPECT_EQ(r.bad, sum(&CountingSource::bad));
        // Counted before the drain below, which would empty the queue.
        EXPECT_EQ(r.posted, app_.messageQueue().count());
        EXPECT_EQ(r.refused, ui_.printed().find("Can't cancel while hashing.") != std::string::npos) << ui_.printed();
        // Removal from the pool runs as a posted message, so the list can be checked only after
        // the queue has been drained.
        app_.messageQueue().drain();
        EXPECT_EQ(r.removed, !listed(d));
        // A cancelled download's files are gone; every other keeps them.
        EXPECT_EQ(r.code != 7 || r.from == kDone, vxtest::file_exists(met)) << met;
        // States that stop transferring never take the highest mark.
        EXPECT_EQ(r.code == 1 || r.code == 2 || (r.code == 8 && !r.paused), d->mayTransfer());
    }
}

// During verification the code stays 8 and pause or resume just changes what follows it. A
// repeated pause is harmless, and the last request wins: pause, resume, pause, then gaps left ends
// in 4 (paused), not 1 (queued).
TEST_F(DownloadStates, PausingAndResumingAcrossVerificationKeepsWhatWasAsked) {
    VnlDownload* d = make(1, 100000);
    d->setState(new DLS_Hashing(d));
    struct Step {
        const char* what;
        int code;
        bool paused;
    } steps[] = {{"pause", 8, true}, {"pause", 8, true}, {"resume", 8, false}, {"pause", 8, true},
                 {"gaps left", 4, true}, {"resume", 1, false}};
    for (const Step& s : steps) {
        std::string what = s.what;
        if (what == "pause") d->pause();
        if (what == "resume") d->resume();
        if (what == "gaps left") d->hashingFinished(false, true);
        EXPECT_EQ(s.code, d->stateCode()) << what;
        EXPECT_EQ(s.paused, d->isPaused()) << what;
    }
    // The saved record says paused exactly while the state stood for it.
    d->pause();
    ASSERT_TRUE(d->partialFile()->save(d));
    zu_str path;
    FileMeta back;
    zu_file* f = zu_open(d->partialFile()->metPath(path), ZU_OPEN_READ);
    ASSERT_NE(nullptr, f);
    uint8_t format = 0;
    // The metadata file begins with a format byte that has to be consumed first, because fromDisk
    // reads the record that follows it.
    ASSERT_EQ(1, f->read(&format, 1));
    ASSERT_TRUE(back.fromDisk(f));
    delete f;
    // The tag named by byte 0x14 holds the paused flag; 1 means a restart would load this download
    // as paused.
    EXPECT_EQ(1, back.intTag("\x14"));
}

TEST_F(DownloadStates, ConnectionTurnsFollowThePoolsRoundRobinMark) {
    OwnIdentity& own = OwnIdentity::instance();
    own.setMaxDown(0);
    own.lineDown = 0;
    // One source each, so a turn shows as a single connect call. The size is above the small-file
    // limit of 737280 bytes, so speed plays no part in who gets a turn.
    VnlDownload* a = make(1, 2000000, 1);
    CountingSource* sa = sources_.back();
    VnlDownload* b = make(2, 2000000, 1);
    CountingSource* sb = sources_.back();
    a->setState(new DLS_Downloading(a));
    b->setState(new DLS_Downloading(b));
    std::string turns;
    for (int pass = 0; pass < 6; ++pass) {
        // Weighting b's connects by 2 packs both counters into one number: a rise of 1 is A's
        // turn, 2 is B's, 0 nobody's, and 3 would mean both connected in one pass and prints "?".
        int before = sa->connects + 2 * sb->connects;
        DLPool::instance().doTask(1);
        int now = sa->connects + 2 * sb->connects - before;
        turns += now == 1 ? "A" : now == 2 ? "B" : now == 0 ? "-" : "?";
    }
    // After the last download there is one pass in which neither is tried, then the round starts
    // again from the first.
    EXPECT_EQ("AB-AB-", turns);
    // No source could connect: the finder was asked, with the source count.
    EXPECT_GE(finder_->requests, 2);
    EXPECT_EQ(1, finder_->lastCount);
    // Six passes of 1 ms each must all have reached the finder's clock.
    EXPECT_GE(finder_->elapsed, 6);
}

TEST_F(DownloadStates, ASmallFileTakesTurnsOnlyWhileSlow) {
    // A file of up to 737280 bytes gives up its turn once its speed reaches 1.0: 737280 at 1.0
    // gets none, while 700000 at 0.5 does. One byte more, 737281, takes its turn even at 2.0.
    const struct {
        uint32_t size;
        double speed;
        bool turn;
    } rows[] = {{700000, 2.0, false}, {700000, 0.5, true}, {737280, 1.0, false}, {737281, 2.0, true}};
    unsigned char hash = 1;
    for (const auto& r : rows) {
        sources_.clear();
        VnlDownload* d = make(hash++, r.size, 1);
        d->setState(new DLS_Downloading(d));
        d->setSpeed(r.speed);
        // Permit and mark are given to this download directly, which leaves size and speed as the
        // deciding factors.
        DLPool::instance().connectionPermit = true;
        DLPool::instance().roundRobinDownload = d;
        d->tick(1);
        EXPECT_EQ(r.turn, sources_.back()->connects == 1) << r.size << " " << r.speed;
    }
}

TEST_F(DownloadStates, AtTheSourceCapTheFinderIsNotAsked) {
    // Two sources meet a cap of 2, so the first tick must not ask. Once one of them is bad, one
    // live source is left below the cap and the next tick asks.
    TransferPrefs::instance().maxSource = 2;
    VnlDownload* d = make(1, 2000000, 2);
    d->setState(new DLS_Downloading(d));
    DLPool::instance().connectionPermit = true;
    DLPool::instance().roundRobinDownload = d;
    d->tick(1);
    EXPECT_EQ(0, finder_->requests);
    sources_[0]->code = FileSourceInterface::kBad;  // bad ones do not count
    d->tick(1);
    EXPECT_EQ(1, finder_->requests);
    // Zero means no cap. The preference is shared with later tests, so it must not stay at 2.
    TransferPrefs::instance().maxSource = 0;
    // Without a finder the turn ends there.
    d->setSourceFinder(nullptr);
    // The download owned the old finder, so the fixture's pointer must not be used after it has
    // been replaced.
    finder_ = nullptr;
    // Nothing is left to count here; the tick just has to get through without a finder.
    d->tick(1);
}

// The wait depends on the last answer and must be exceeded, not just reached. After an answered
// ask, 59999 ms is too early and 2 ms more triggers the second. After the unanswered third, 9999
// ms is too early and 2 ms more triggers the fourth. The last row adds exactly 60000 ms and still
// does not ask.
TEST_F(DownloadStates, HashListsAreAskedAtOnceThenEveryMinuteOrTenSecondsWithoutAnAnswer) {
    VnlDownload* d = make(1, 2000000, 1);
    CountingSource* s = sources_.back();
    d->setState(new DLS_Downloading(d));
    s->hashAnswer = true;
    const struct {
        int elapsed;
        bool answer;
        int asks;  // total after the tick
    } steps[] = {{1, true, 1}, {59999, true, 1}, {2, true, 2}, {1, false, 2}, {60000, false, 3},
                 {9999, false, 3}, {2, false, 4}, {10001, true, 5}, {60000, true, 5}};
    for (const auto& st : steps) {
        s->hashAnswer = st.answer;
        d->tick(st.elapsed);
        EXPECT_EQ(st.asks, s->hashAsks) << st.elapsed;
    }
}

// The pool's disk check with scripted free space.
class ScriptedDiskPool : public DLPool {
public:
    // The return value says whether the free space could be found out, separately from the amount
    // in out. A folder other than the temp folder is treated as the incoming one.
    bool freeBytes(const char* folder, uint64_t& out) override {
        bool temp = std::string(folder) == TransferPrefs::instance().tempFolder().c_str();
        out = temp ? tempFree : incomingFree;
        return temp ? tempKnown : incomingKnown;
    }
    uint64_t tempFree = 0, incomingFree = 0;
    bool tempKnown = true, incomingKnown = true;
};

// Records the calls as letters in place of changing state, so a test sees both which calls came
// and how many: two calls would read "FB", not just the final result.
class DiskWatcher : public VnlDownload {
public:
    using VnlDownload::VnlDownload;
    void diskFull() override { calls += "F"; }
    void diskSpaceBack() override { calls += "B"; }
    std::string calls;
};

TEST_F(DownloadStates, TheDiskCheckTellsEveryDownloadOnlyWhatItKnows) {
    // The reserve is a shared preference, so its value is kept and put back at the end.
    const int64_t reserve = TransferPrefs::instance().resHD.load();
    TransferPrefs::instance().resHD = 1000;
    // Free space equal to the reserve counts as full: 1000 gives "F", 1001 gives "B". One full
    // folder is enough. A folder whose space is unknown is left out of the decision, so unknown
    // temp with 10 bytes incoming is still "F", and with both unknown no download is told
    // anything.
    const struct {
        uint64_t temp;
        bool tempKnown;
        uint64_t incoming;
        bool incomingKnown;
        const char* told;
    } rows[] = {
        {5000, true, 5000, true, "B"}, {1000, true, 5000, true, "F"}, {5000, true, 999, true, "F"},
        {1001, true, 1001, true, "B"}, {0, false, 5000, true, "B"},   {5000, true, 0, false, "B"},
        {0, false, 10, true, "F"},     {0, false, 0, false, ""},
    };
    for (const auto& r : rows) {
        // A fresh pool for each row, so neither downloads nor the check timer carry over.
        ScriptedDiskPool pool;
        pool.tempFree = r.temp;
        pool.tempKnown = r.tempKnown;
        pool.incomingFree = r.incoming;
        pool.incomingKnown = r.incomingKnown;
        // Two downloads, to show that the check does not stop after the first one in the list.
        auto* a = new DiskWatcher(hashOf(1));
        auto* b = new DiskWatcher(hashOf(2));
        a->retain();
        b->retain();
        pool.downloads().append(a);
        pool.downloads().append(b);
        pool.checkDiskSpace();
        EXPECT_EQ(r.told, a->calls) << r.temp << " " << r.incoming;
        EXPECT_EQ(r.told, b->calls);
        // After a check the timer stands at the full interval, even when neither folder's space
        // was known.
        EXPECT_EQ(DLPool::kDiskCheckMs, pool.diskCheckTimerMs);
    }
    TransferPrefs::instance().resHD = reserve;
}

TEST_F(DownloadStates, AFullDiskPausesAndItsReturnQueuesAgain) {
    ScriptedDiskPool pool;
    VnlDownload* d = make(1, 100000, 2);
    d->setState(new DLS_Downloading(d));
    // make() already listed the download in the shared pool; being in this second pool's list
    // takes a reference of its own.
    d->retain();
    pool.downloads().append(d);
    pool.tempFree = pool.incomingFree = 0;
    pool.checkDiskSpace();
    EXPECT_EQ(5, d->stateCode());
    EXPECT_EQ(2, sum(&CountingSource::pauses));
    EXPECT_FALSE(d->mayTransfer());
    // The cast comes before the shift because 1 << 40 does not fit an int. The result, 1 TiB, is
    // far above the reserve.
    pool.tempFree = pool.incomingFree = uint64_t(1) << 40;
    pool.checkDiskSpace();
    // The download returns to queued, not to downloading, although it was downloading when the
    // disk filled up: it has to get a connection turn again.
    EXPECT_EQ(1, d->stateCode());
    EXPECT_EQ(2, sum(&CountingSource::resumes));
}

TEST_F(DownloadStates, TheLastGapWrittenOrAnEmptyListAfterVerificationCompletes) {
    const std::string data(5000, 'z');
    vxtest::write_file(path("source.bin"), data);
    HashState state;
    // Hashes the real bytes, so the record carries the true hash of the data that is written
    // below.
    FileMeta whole(path("source.bin").c_str(), &state);
    while (whole.hashStep(&state)) {
    }
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way == 0 ? "last block" : "verified empty");
        // Each way has its own incoming folder and file name, so a file left by the first cannot
        // pass for the result of the second.
        TransferPrefs::instance().setIncomingFolder(path("incoming" + std::to_string(way)).c_str());
        FileMeta record(whole);
        record.setFileName(("done" + std::to_string(way) + ".bin").c_str());
        // Built by hand rather than with make(), because this download needs a destination folder
        // and a record with real hashes, and no sources.
        auto* d = new VnlDownload();
        d->retain();
        made_.push_back(d);
        ASSERT_TRUE(d->create(&record, TransferPrefs::instance().incomingFolder().c_str(), nullptr));
        d->retain();
        DLPool::instance().downloads().append(d);
        zu_ram_file_class bytes(const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 0);
        if (way == 0) {
            d->setState(new DLS_Downloading(d));
            // False is the answer for a successful write here. The range ends before 5000, so it
            // closes the one gap of the 5000-byte file and completion starts from this call.
            EXPECT_FALSE(d->writeData(&bytes, 0, 5000));
        } else {
            // Written while verifying (as a load finds it), then verified.
            d->setState(new DLS_Hashing(d));
            // Goes to the partial file directly, past the download, so closing the gap starts
            // nothing; completion has to come from hashingFinished below, told that no gaps are
            // left.
            EXPECT_FALSE(d->partialFile()->write(&bytes, 0, 5000));
            d->hashingFinished(true, true);
        }
        // Completion runs on a thread of its own, so the state is polled.
        ASSERT_TRUE(vxtest::wait_until([&] { return d->stateCode() == DownloadState::kComplete; }));
        // The store's record of the finished file comes first; the pool's
        // removal is posted as the completion thread ends.
        EXPECT_TRUE(vxtest::wait_until([&] {
            // Drained on each try, because the removal message may be posted after the state
            // already reads complete; a single drain beforehand could miss it.
            app_.messageQueue().drain();
            return !listed(d);
        }));
        EXPECT_EQ(data, vxtest::read_file(path("incoming" + std::to_string(way) + "/done" + std::to_string(way) + ".bin")));
    }
}

TEST_F(DownloadStates, ANewEmptyFileCompletesAtOnceInEitherLayout) {
    vxtest::write_file(path("empty.bin"), "");
    // The expected hash comes from the reference digest helper, independent of the hashing code
    // under test.
    const Hash128 emptyHash = Hash128::fromHex(vxtest::rhash_ed2k(path("empty.bin")).c_str());
    const bool oldStyle = TransferPrefs::instance().oldStyleParts.load();
    for (bool onePartFile : {false, true}) {
        SCOPED_TRACE(onePartFile ? "one data file" : "a folder of parts");
        TransferPrefs::instance().oldStyleParts = onePartFile;
        const std::string incoming = path(onePartFile ? "incoming-old" : "incoming-new");
        TransferPrefs::instance().setIncomingFolder(incoming.c_str());
        FileMeta record;
        record.setFileHash(emptyHash);
        record.setSize(0);
        record.setFileName("nothing.bin");
        // Goes through the pool's normal entry rather than a hand-set state, since completing
        // without any data is decided while the download is being started.
        ASSERT_EQ(DLPool::kStarted, DLPool::instance().addDownload(&record, incoming.c_str(), nullptr));
        Download* d = DLPool::instance().findDownload(emptyHash);
        ASSERT_TRUE(d);
        // Completing or done at once: it never waits for a source.
        const int code = d->stateCode();
        EXPECT_TRUE(code == DownloadState::kCompleting || code == DownloadState::kComplete) << code;
        EXPECT_TRUE(vxtest::wait_until([&] { return d->stateCode() == DownloadState::kComplete; })) << d->stateCode();
        EXPECT_TRUE(vxtest::wait_until([&] {
            app_.messageQueue().drain();
            return !listed(d);
        }));
        // Gives back the reference that findDownload handed out, which kept the download readable
        // after the pool had dropped it.
        d->release();
        // Existence is checked separately, so that an empty read below stands for an empty file
        // and not for a missing one.
        EXPECT_TRUE(vxtest::file_exists(incoming + "/nothing.bin"));
        EXPECT_EQ("", vxtest::read_file(incoming + "/nothing.bin"));
        EXPECT_EQ(0, vxtest::count_files(temp_, ".met")) << "the metadata file is removed";
        EXPECT_EQ(0, vxtest::count_files(temp_, ".part")) << "no data file is left";
    }
    TransferPrefs::instance().oldStyleParts = oldStyle;
}

} // namespace
