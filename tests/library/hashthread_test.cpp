// The hash thread: hashes against split + openssl, the pacing, files too
// large to hash, stops in the middle of a file, passes queued during a
// pass, folders that cannot be listed, partial-file verification, and the
// process's random generator left alone.
#include "library/hashthread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "meta/filemeta.h"
#include "tests/support/split_digests.h"
#include "tests/support/store_fixture.h"
#include "tests/support/wait.h"
#include "transfer/partialfile.h"
#include "transfer/transfermessages.h"
#include "zumin/random.h"

namespace {

constexpr uint64_t kCrumb = 486400;
constexpr uint64_t kPart = 9728000;

// A sparse file of the size with marks at the crumb and part borders near
// the start, in the middle and at the end, so that pieces differ.
void makeFile(const std::string& path, uint64_t size, unsigned seed) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
    uint64_t marks[] = {0,         1,         kCrumb - 1, kCrumb,    kCrumb + 1, kPart - 1,
                        kPart,     kPart + 1, size / 2,   size / 3,  size - 2,   size - 1};
    for (uint64_t at : marks) {
        if (at >= size) continue;
        unsigned char b = static_cast<unsigned char>((seed * 131 + at * 7) | 1);
        ASSERT_EQ(1, pwrite(fd, &b, 1, static_cast<off_t>(at)));
    }
    close(fd);
}

std::string crumbHex(uint64_t value) {
    char text[17];
    std::string out;
    // The 8 stored bytes in order: the little-endian bytes of the value.
    for (int i = 0; i < 8; ++i) {
        snprintf(text, sizeof text, "%02x", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
        out += text;
    }
    return out;
}

class HashThreadTest : public vxtest::StoreTest {
protected:
    std::string folder(const std::string& name) {
        std::string p = path(name);
        mkdir(p.c_str(), 0755);
        return p;
    }
    void share(const std::string& dir) { store.shareFolder(zu_str(dir.c_str()), nullptr, false); }
    void stopDuringLargeFile(bool byApplication);
};

TEST_F(HashThreadTest, HashesEqualSplitAndOpenssl) {
    const uint64_t sizes[] = {0,          1,          kCrumb - 1, kCrumb,    kCrumb + 1,
                              kPart - 1,  kPart,      kPart + 1,  2 * kPart, 2 * kPart + kCrumb + 1,
                              41943040};
    folder("work");
    unsigned seed = 1;
    for (uint64_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::string file = path("f" + std::to_string(size));
        makeFile(file, size, seed++);
        vxtest::SplitDigests want = vxtest::split_digests(file, path("work"));

        int pausesBefore = pacer.pauses.load();
        FileMeta* meta = hash.hashFile(file.c_str());
        ASSERT_NE(nullptr, meta);
        EXPECT_EQ(want.file, meta->fileHash().toHexString());
        EXPECT_EQ(size, meta->size());
        size_t parts = meta->partCount() >= 2 ? static_cast<size_t>(meta->partCount()) : 0;
        size_t crumbs = meta->crumbCount() >= 2 ? static_cast<size_t>(meta->crumbCount()) : 0;
        ASSERT_EQ(want.parts.size(), parts);
        ASSERT_EQ(want.crumbs.size(), crumbs);
        for (size_t i = 0; i < want.parts.size(); ++i)
            EXPECT_EQ(want.parts[i], meta->partHash(static_cast<int>(i))->toHexString()) << "part " << i;
        for (size_t i = 0; i < want.crumbs.size(); ++i)
            EXPECT_EQ(want.crumbs[i], crumbHex(meta->crumbHash(static_cast<int>(i)))) << "crumb " << i;
        // One pause of 20 ms before each step of one crumb.
        uint64_t steps = size == 0 ? 1 : (size + kCrumb - 1) / kCrumb;
        EXPECT_EQ(static_cast<int>(steps), pacer.pauses.load() - pausesBefore);
        EXPECT_EQ(HashThread::kStepPauseMs, pacer.lastMs.load());
        delete meta;
    }
}

TEST_F(HashThreadTest, FilesOfFourGibibytesOrMoreAreSkipped) {
    std::string big = folder("big"), edge = folder("edge");
    makeFile(big + "/huge", uint64_t(1) << 32, 1);
    makeFile(edge + "/largest", (uint64_t(1) << 32) - 1, 2);

    share(big);
    finishHashing();
    EXPECT_EQ("ERROR Couldn't hash: huge is too large, skipping...\n", ui.errors());
    EXPECT_EQ(0, pacer.pauses.load());
    EXPECT_EQ(0, store.sharedFiles().count());

    // One byte less is hashed: the thread starts on it (and is stopped,
    // four gibibytes take long). The refresh takes the first folder again.
    ui.clear();
    pacer.onPause = [&](int) { ASSERT_TRUE(vxtest::wait_until([&] { return hash.stopping(); })); };
    share(edge);
    ASSERT_TRUE(vxtest::wait_until([&] { return pacer.pauses.load() >= 1; }));
    hash.stopAndWait();
    EXPECT_EQ("ERROR Couldn't hash: huge is too large, skipping...\n", ui.errors());
    std::vector<std::string> hashing = ui.hashing();
    ASSERT_FALSE(hashing.empty());
    EXPECT_EQ("largest", hashing[0]);
}

// A stop while a large file is hashed ends the pass after at most one more
// step, and the file is neither added nor made known. byApplication: the
// application stops; else a stopAndWait() as the transfers' shut-down does.
void HashThreadTest::stopDuringLargeFile(bool byApplication) {
    std::string dir = folder("large");
    makeFile(dir + "/first", 1000, 3);
    makeFile(dir + "/large", 41943040, 4);
    // The stop comes while the large file waits before its third step
    // (one pause for "first", then the large file's).
    std::atomic<int> pausesAtStop{-1};
    pacer.onPause = [&](int n) {
        if (n != 4) return;
        ASSERT_TRUE(vxtest::wait_until([&] { return hash.stopping(); }));
        pausesAtStop.store(n);
    };
    share(dir);
    ASSERT_TRUE(vxtest::wait_until([&] { return pacer.pauses.load() >= 4; }));
    if (byApplication)
        app.stop();
    else
        hash.stopAndWait();
    ASSERT_EQ(Thread::Stopped, hash.state());
    // The step after the stop ran; no pause (and so no step) followed.
    EXPECT_EQ(4, pausesAtStop.load());
    EXPECT_EQ(4, pacer.pauses.load());
    runMessages();
    EXPECT_EQ((std::vector<std::string>{"first"}), sharedNames());
    zu_mutex_guard hold(store.knownMutex());
    EXPECT_EQ(1, store.knownFiles().count());
    EXPECT_EQ(nullptr, store.knownFiles().findByName("large"));
}

TEST_F(HashThreadTest, StopAndWaitDuringALargeFileEndsWithinOneStepAndAddsNothing) {
    stopDuringLargeFile(false);
}

TEST_F(HashThreadTest, ApplicationStopDuringALargeFileEndsWithinOneStepAndAddsNothing) {
    stopDuringLargeFile(true);
}

TEST_F(HashThreadTest, LeavesTheProcessRandomGeneratorAlone) {
    std::string dir = folder("r");
    makeFile(dir + "/a", 5000, 1);
    zu_seed_random(4242);
    std::vector<int> expected;
    for (int i = 0; i < 8; ++i) expected.push_back(zu_random(1000000));
    zu_seed_random(4242);
    share(dir);
    finishHashing();
    ASSERT_EQ(1, store.sharedFiles().count());
    std::vector<int> drawn;
    for (int i = 0; i < 8; ++i) drawn.push_back(zu_random(1000000));
    EXPECT_EQ(expected, drawn);
}

TEST_F(HashThreadTest, WorkQueuedDuringAPassRunsInASecondPassWithOneDoneMessage) {
    std::string one = folder("one"), two = folder("two");
    makeFile(one + "/a", 3000, 1);
    makeFile(two + "/b", 4000, 2);
    pacer.onPause = [&](int n) {
        if (n == 1) hash.queueFolder(zu_str(two.c_str()), &store);
    };
    share(one);
    // Listed (without a refresh), so that its result is wanted.
    store.shareList().addFolder(two.c_str(), true);
    finishHashing();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), sharedNames());
    // One DoneHashingMQM after the last pass: one list, one "None.".
    EXPECT_EQ((std::vector<std::string>{"2"}), ui.hashedLists());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "None."}), ui.hashing());
    EXPECT_EQ(1, published.publishAllCalls);
}

TEST_F(HashThreadTest, AFolderThatCannotBeListedIsReportedAndUnshared) {
    std::string gone = path("gone"), empty = folder("empty");
    store.shareList().addFolder(gone.c_str(), true);
    share(empty);
    finishHashing();
    EXPECT_EQ("Couldn't hash: " + gone, ui.printed());
    EXPECT_FALSE(store.hasFolder(zu_str(gone.c_str())));
    EXPECT_TRUE(store.hasFolder(zu_str(empty.c_str())));
    EXPECT_EQ(0, store.sharedFiles().count());
    EXPECT_EQ("", ui.errors());
}

TEST_F(HashThreadTest, AFileCutWhileHashedIsReportedAndNotAdded) {
    std::string dir = folder("cut");
    makeFile(dir + "/shrinks", 3 * kCrumb, 1);
    pacer.onPause = [&](int n) {
        if (n == 2) {
            ASSERT_EQ(0, truncate((dir + "/shrinks").c_str(), 1000));
        }
    };
    share(dir);
    finishHashing();
    EXPECT_EQ("ERROR: Couldn't hash shrinks\n", ui.errors());
    EXPECT_EQ(0, store.sharedFiles().count());
    zu_mutex_guard hold(store.knownMutex());
    EXPECT_EQ(0, store.knownFiles().count());
}

// A partial file that records where and when it was verified.
class RecordingPartial : public PartialFile {
public:
    explicit RecordingPartial(std::vector<std::string>* events, std::mutex* m, bool result)
        : events_(events), mutex_(m), result_(result) {}
    bool verifyParts() override {
        std::lock_guard<std::mutex> hold(*mutex_);
        events_->push_back("verify");
        return result_;
    }
    ~RecordingPartial() override {
        std::lock_guard<std::mutex> hold(*mutex_);
        events_->push_back("deleted");
    }

private:
    std::vector<std::string>* events_;
    std::mutex* mutex_;
    bool result_;
};

TEST_F(HashThreadTest, PartialFilesAreVerifiedFirstAndKeptAliveUntilTheirMessageRan) {
    std::vector<std::string> events;
    std::mutex m;
    std::string dir = folder("p");
    makeFile(dir + "/1", 100, 1);
    makeFile(dir + "/2", 100, 2);
    RecordingPartial* partial = new RecordingPartial(&events, &m, false);
    partial->retain();  // the test's own reference
    // Queued while the first file is hashed: verified before the second.
    pacer.onPause = [&](int n) {
        if (n == 1) hash.queuePartialFile(partial);
        std::lock_guard<std::mutex> hold(m);
        events.push_back("step");
    };
    share(dir);
    ASSERT_TRUE(vxtest::wait_until([&] { return hash.state() == Thread::Stopped; }));
    {
        std::lock_guard<std::mutex> hold(m);
        // step (file 1), the pause before the verification, verify, step (file 2).
        EXPECT_EQ((std::vector<std::string>{"step", "step", "verify", "step"}), events);
    }
    partial->release();
    {
        std::lock_guard<std::mutex> hold(m);
        EXPECT_EQ(4u, events.size());  // the message still holds it
    }
    finishHashing();
    std::lock_guard<std::mutex> hold(m);
    EXPECT_EQ("deleted", events.back());
}

} // namespace

TEST_F(HashThreadTest, OnlyRegularFilesAreHashedAndAFifoNeverHoldsTheThread) {
    std::string dir = folder("odd");
    std::string fifo = dir + "/a-fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    makeFile(dir + "/z-plain", 1000, 1);
    ui.setVerbose(true);
    share(dir);
    finishHashing();
    // A reader still waiting in the open of the FIFO is let go, so that a
    // failure here does not hang the test's end.
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    EXPECT_EQ(std::vector<std::string>{"z-plain"}, sharedNames());
    EXPECT_NE(std::string::npos, ui.verbose().find("Skipped " + fifo + ": not a regular file\n")) << ui.verbose();
}

TEST_F(HashThreadTest, LinksAreFollowedOnlyIntoASharedFolder) {
    std::string a = folder("a"), b = folder("b"), outside = folder("outside");
    makeFile(outside + "/secret", 1000, 1);
    chmod((outside + "/secret").c_str(), 0600);
    makeFile(b + "/public", 2000, 2);
    ASSERT_EQ(0, mkfifo((b + "/pipe").c_str(), 0644));
    struct {
        const char* name;
        std::string target;
        bool shared;
    } links[] = {
        {"to-secret", outside + "/secret", false},
        {"to-public", b + "/public", true},
        {"to-pipe", b + "/pipe", false},
        {"to-nothing", b + "/missing", false},
        {"to-folder", b, false},
    };
    for (const auto& l : links) ASSERT_EQ(0, symlink(l.target.c_str(), (a + "/" + l.name).c_str()));
    ui.setVerbose(true);
    share(a);
    share(b);
    finishHashing();
    int writer = open((b + "/pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    // A followed link is hashed under its own name (its record then merges
    // by hash with the target's).
    std::vector<std::string> names = ui.hashing();
    for (const auto& l : links) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(l.shared, std::find(names.begin(), names.end(), l.name) != names.end());
    }
    EXPECT_NE(std::string::npos, ui.verbose().find("Skipped " + a + "/to-secret: a link to no file in a shared folder\n"))
        << ui.verbose();
    zu_mutex_guard hold(store.knownMutex());
    for (int i = 0; i < store.knownFiles().count(); ++i)
        EXPECT_STRNE("to-secret", static_cast<FileMeta*>(store.knownFiles().get(i))->fileName());
}

TEST_F(HashThreadTest, AFolderLinkOutOfTheSharedFoldersIsNotShared) {
    std::string tree = folder("tree"), outside = folder("elsewhere");
    folder("tree/inner");
    folder("elsewhere/deep");
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/out").c_str()));
    ui.setVerbose(true);
    store.shareFolder(zu_str(tree.c_str()), nullptr, true);
    finishHashing();
    EXPECT_TRUE(store.hasFolder(zu_str(tree.c_str())));
    EXPECT_TRUE(store.hasFolder(zu_str((tree + "/inner").c_str())));
    EXPECT_FALSE(store.hasFolder(zu_str((tree + "/out").c_str())));
    EXPECT_FALSE(store.hasFolder(zu_str((tree + "/out/deep").c_str())));
    EXPECT_NE(std::string::npos, ui.verbose().find("Skipped " + tree + "/out: a link to no folder in a shared folder\n"))
        << ui.verbose();
}
