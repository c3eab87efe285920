// The local file store: restarts that read no unchanged file, a changed
// date that re-hashes and replaces, folder trees with hidden folders and
// link loops, late results of unshared folders, shared records and what is
// published, priorities and sent counts.
#include "library/localstore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "library/storemessages.h"
#include "meta/filemeta.h"
#include "tests/support/store_fixture.h"
#include "zumin/file/linux/open.h"

namespace {

constexpr unsigned kCrumb = 486400;

// The file is sparse and reads as zeros except for its last byte, so two files differ in content
// when their size or their mark differs. The ASSERT macros return from this helper only; the
// calling test carries on.
void makeFile(const std::string& path, uint64_t size, unsigned char mark) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
    // An empty file gets no mark: size is unsigned, so size - 1 would wrap to a huge offset.
    if (size) {
        ASSERT_EQ(1, pwrite(fd, &mark, 1, static_cast<off_t>(size - 1)));
    }
    close(fd);
}

void setMtime(const std::string& path, time_t when) {
    // Sets access and modification time alike, in whole seconds, and leaves the content as it is.
    struct utimbuf times {when, when};
    ASSERT_EQ(0, utime(path.c_str(), &times));
}

// Counts the opens and the bytes read of every file below one folder, as
// they go through the file layer.
class FileLayerReads {
public:
    // The hook is a plain function pointer, so the prefix and the counts are static and only one
    // instance can be in use at a time. The prefix is set before the hook is installed, and its
    // trailing slash keeps a sibling such as "share2" from matching "share".
    explicit FileLayerReads(const std::string& folder) {
        folder_ = folder + "/";
        zu_open_before = &FileLayerReads::open;
    }
    ~FileLayerReads() { zu_open_before = nullptr; }

    // Returns a copy made under the lock, since the hashing thread may add to the map while the
    // test looks at its result.
    std::map<std::string, int> opens() {
        std::lock_guard<std::mutex> hold(mutex_);
        return opens_;
    }
    long long bytes() { return bytes_.load(); }
    // The counts are static and outlive the object; this is what sets them back to zero between
    // two measured steps.
    void clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        opens_.clear();
        bytes_.store(0);
    }

private:
    class CountingFile : public zu_unix_file_class {
    public:
        explicit CountingFile(int fd) : zu_unix_file_class(fd) {}
        // Only positive results are added, so an end of file (0) or an error (negative) leaves the
        // total alone.
        int read(void* buf, unsigned n) override {
            int got = zu_unix_file_class::read(buf, n);
            if (got > 0) bytes_.fetch_add(got);
            return got;
        }
    };

    // A null result leaves the open to the file layer itself. For a read below the folder the hook
    // opens the file on its own and hands back the counting wrapper.
    static zu_unix_file_class* open(const char* path, int flags) {
        std::string p(path);
        // rfind from position 0 is a prefix test. With the folder "/t/share/", the path
        // "/t/share/b.bin" passes and is counted under the key "b.bin".
        if (p.rfind(folder_, 0) != 0) return nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // Counted before the flags are looked at and before the file is opened, so writes and
            // failed opens count as well.
            ++opens_[p.substr(folder_.size())];
        }
        // Opens with other flags are counted above, but the bytes read through them are not.
        if (flags != ZU_OPEN_READ) return nullptr;
        // The leading :: is needed, because the member function of the same name hides the system
        // call.
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        return fd < 0 ? nullptr : new CountingFile(fd);
    }

    static std::string folder_;
    static std::mutex mutex_;
    static std::map<std::string, int> opens_;
    static std::atomic<long long> bytes_;
};

std::string FileLayerReads::folder_;
std::mutex FileLayerReads::mutex_;
std::map<std::string, int> FileLayerReads::opens_;
std::atomic<long long> FileLayerReads::bytes_{0};

class LocalStoreTest : public vxtest::StoreTest {
protected:
    // The result of mkdir is ignored and only one level is made, so a parent must be created
    // before its subfolders.
    std::string folder(const std::string& name) {
        std::string p = path(name);
        mkdir(p.c_str(), 0755);
        return p;
    }
    // Keeps the order of the share list and the paths as they were given, unresolved; the tree
    // test depends on both.
    std::vector<std::string> sharedFolders(BCPAccessGateway& s) {
        std::vector<std::string> out;
        for (int i = 0; i < s.shareList().count(); ++i) out.push_back(s.shareList().folderAt(i)->path.c_str());
        return out;
    }
    // A record with no file on disk. Its hash is the MD4 of the name rather than of any content,
    // so distinct names give distinct hashes, and a later setFileName() leaves the hash as it was.
    // The caller gets the pointer.
    FileMeta* record(const char* name, uint32_t size) {
        FileMeta* m = new FileMeta;
        m->setFileName(name);
        m->setSize(size);
        Hash128 h;
        md4String(&h, name);
        m->setFileHash(h);
        return m;
    }
};

TEST_F(LocalStoreTest, ASecondStartReadsNoUnchangedFileAndAChangedDateRehashes) {
    std::string dir = folder("share");
    const char* names[] = {"a.bin", "b.bin", "c.bin"};
    for (int i = 0; i < 3; ++i) makeFile(dir + "/" + names[i], 3 * kCrumb + 17 * i, static_cast<unsigned char>(i + 1));
    FileLayerReads reads(dir);

    store.shareFolder(zu_str(dir.c_str()), nullptr, false);
    finishHashing();
    ASSERT_EQ(3, store.sharedFiles().count());
    EXPECT_EQ(3u, reads.opens().size());
    // The sizes are 3 * 486400 plus 0, 17 and 34, together 4377651 bytes. Reading each file whole
    // once therefore passes the 4377600 on the right.
    EXPECT_GT(reads.bytes(), 3LL * 3 * kCrumb);
    ASSERT_TRUE(store.save());

    // Second start: everything comes back from known.met.
    reads.clear();
    {
        // A separate store with empty lists of its own, which uses the same hashing thread; what
        // it knows can only come from what save() wrote.
        BCPAccessGateway second(&published, &hash);
        second.load();
        finishHashing();
        EXPECT_EQ(3, second.sharedFiles().count());
        EXPECT_EQ(0u, reads.opens().size());
        EXPECT_EQ(0, reads.bytes());
    }

    // A new date on one file: only that one is read, and its known record
    // is replaced (same hash), not doubled.
    setMtime(dir + "/b.bin", 1500000000);
    reads.clear();
    BCPAccessGateway third(&published, &hash);
    third.load();
    finishHashing();
    // Comparing the whole map shows both that b.bin was opened exactly once and that neither of
    // the other files was opened.
    EXPECT_EQ((std::map<std::string, int>{{"b.bin", 1}}), reads.opens());
    EXPECT_EQ(3, third.sharedFiles().count());
    // Held to the end because b points into the list. It is declared after third, so it unlocks
    // before that store is destroyed.
    zu_mutex_guard hold(third.knownMutex());
    ASSERT_EQ(3, third.knownFiles().count());
    FileMeta* b = third.knownFiles().findByName("b.bin");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1500000000u, b->date());
}

TEST_F(LocalStoreTest, ANameInOtherLetterCaseIsHashedAgainAndMergedByHash) {
    std::string dir = folder("case");
    makeFile(dir + "/Song.mp3", 5000, 9);
    FileLayerReads reads(dir);
    store.shareFolder(zu_str(dir.c_str()), nullptr, false);
    finishHashing();
    {
        zu_mutex_guard hold(store.knownMutex());
        ASSERT_EQ(1, store.knownFiles().count());
        // Makes the known name differ from the one on disk in letter case only. The lock ends with
        // this block, before the refresh works with the known records.
        static_cast<FileMeta*>(store.knownFiles().get(0))->setFileName("song.mp3");
    }
    reads.clear();
    store.refresh(nullptr);
    finishHashing();
    EXPECT_EQ((std::map<std::string, int>{{"Song.mp3", 1}}), reads.opens());
    zu_mutex_guard hold(store.knownMutex());
    ASSERT_EQ(1, store.knownFiles().count());
    // The merge by hash took over the spelling found on disk, and the count above shows that no
    // second record was made.
    EXPECT_STREQ("Song.mp3", static_cast<FileMeta*>(store.knownFiles().get(0))->fileName());
}

TEST_F(LocalStoreTest, SharingATreeSkipsHiddenFoldersAndLinksBackAndListsEachFolderOnce) {
    std::string top = folder("top");
    folder("top/b");
    folder("top/b/c");
    folder("top/.hidden");
    folder("top/.hidden/inside");
    ASSERT_EQ(0, symlink(top.c_str(), path("top/b/up").c_str()));          // a loop
    ASSERT_EQ(0, symlink(path("top/b").c_str(), path("top/b/c/back").c_str()));  // a loop
    ASSERT_EQ(0, symlink(path("top/b/c").c_str(), path("top/again").c_str()));   // a second way
    makeFile(top + "/b/c/file", 100, 1);

    EXPECT_TRUE(store.shareFolder(zu_str(top.c_str()), nullptr, true));
    std::vector<std::string> shared = sharedFolders(store);
    // The folder named comes after every folder below it.
    ASSERT_FALSE(shared.empty());
    EXPECT_EQ(top, shared.back());
    // Each real folder once, by whichever way the walk met it first.
    std::set<std::string> real;
    // Listed paths may run through links, so each is resolved first; insert() reports false when
    // two spellings lead to the same real folder.
    for (const std::string& s : shared) {
        char resolved[4096];
        ASSERT_TRUE(realpath(s.c_str(), resolved)) << s;
        EXPECT_TRUE(real.insert(resolved).second) << s << " twice";
    }
    char topReal[4096], b[4096], c[4096];
    ASSERT_TRUE(realpath(top.c_str(), topReal) && realpath(path("top/b").c_str(), b) &&
                realpath(path("top/b/c").c_str(), c));
    // The expected paths are resolved too, in case the test root itself lies behind a link.
    // Equality also shows that .hidden and the folder inside it were left out.
    EXPECT_EQ((std::set<std::string>{topReal, b, c}), real);
    finishHashing();
    EXPECT_EQ((std::vector<std::string>{"file"}), sharedNames());

    // Unsharing the tree (with a trailing separator) removes it all.
    EXPECT_TRUE(store.unshareFolder(zu_str((top + "/").c_str())));
    EXPECT_TRUE(sharedFolders(store).empty());
    EXPECT_EQ(0, store.sharedFiles().count());
}

TEST_F(LocalStoreTest, AFolderSharedAgainInAnotherSpellingIsRefused) {
    std::string dir = folder("x");
    ASSERT_TRUE(store.shareFolder(zu_str(dir.c_str()), nullptr, false));
    // The folder "X" is never created, so its refusal comes from comparing the spelling and not
    // from looking at the disk.
    for (std::string other : {dir + "/", dir + "\\", path("X")}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(store.shareFolder(zu_str(other.c_str()), nullptr, false));
    }
    EXPECT_EQ(1u, sharedFolders(store).size());
    // The exact test: letter case aside, no separator folding.
    EXPECT_TRUE(store.isFolderShared(zu_str(path("X").c_str()), nullptr));
    EXPECT_FALSE(store.isFolderShared(zu_str((dir + "/").c_str()), nullptr));
    // unshareFolder strips one '/' (then one '\'); the list's rule ignores
    // one more separator, not two.
    store.unshareFolder(zu_str((dir + "///").c_str()));
    EXPECT_EQ(1u, sharedFolders(store).size());
    // Here the '/' goes first and then the '\', which leaves exactly the stored path.
    store.unshareFolder(zu_str((dir + "\\/").c_str()));
    EXPECT_TRUE(sharedFolders(store).empty());
    finishHashing();
}

TEST_F(LocalStoreTest, ResultsOfAFolderUnsharedMeanwhileAreDropped) {
    std::string dir = folder("late");
    makeFile(dir + "/one", 100, 1);
    makeFile(dir + "/two", 200, 2);
    store.shareFolder(zu_str(dir.c_str()), nullptr, false);
    // The thread is done; its results wait in the queue.
    ASSERT_TRUE(vxtest::wait_until([&] { return hash.state() == Thread::Stopped; }));
    // This must come after the thread has stopped and before finishHashing() runs the queued
    // messages; only then do finished results meet a folder that is no longer shared.
    store.unshareFolder(zu_str(dir.c_str()));
    finishHashing();
    EXPECT_EQ(0, store.sharedFiles().count());
    EXPECT_TRUE(published.names.empty());
    EXPECT_TRUE(ui.added().empty());
    // They are still known: the next share reads nothing.
    zu_mutex_guard hold(store.knownMutex());
    EXPECT_EQ(2, store.knownFiles().count());
}

TEST_F(LocalStoreTest, AddedRecordsAreSharedOncePublishedWithoutPrivateTagsAndLinkedToTheirFolder) {
    std::string dir = folder("music");
    // Put straight into the list, so no scan of the folder starts and the records below are the
    // only files.
    store.shareList().addFolder(dir.c_str(), true);
    FileMeta* song = record("song", 10);
    song->setPath((dir + "/song").c_str());
    int32_t priority = 3;
    song->setSpecialTag(19, &priority);
    float sent = 2;
    song->setOrAddTag("# Sent", &sent, MetaTag::kFloat);
    // False means the hash was new to the shared files; the second call with the same hash answers
    // true.
    EXPECT_FALSE(store.addHashedFile(song));
    EXPECT_EQ((std::vector<std::string>{"song"}), published.names);
    EXPECT_FALSE(published.privateTags);
    ASSERT_EQ(1, store.shareList().folderFiles(dir.c_str())->count());

    // The same hash again: the shared record takes the new content, nothing
    // is published.
    FileMeta again(*song);
    again.setFileName("renamed");
    EXPECT_TRUE(store.addHashedFile(&again));
    EXPECT_EQ(1u, published.names.size());
    EXPECT_EQ((std::vector<std::string>{"renamed"}), sharedNames());

    // A file of a folder that was never shared is shared and published, and
    // listed under no folder; one without a path goes to the pseudo-folder.
    FileMeta* stray = record("stray", 20);
    stray->setPath("/not/shared/stray");
    FileMeta* partial = record("partial", 30);
    store.addFile(stray, 2);
    store.addFile(partial, 2);
    FileMeta* offered = record("offered", 40);
    store.offerFile(offered);  // flags 0: nothing
    delete offered;
    EXPECT_EQ((std::vector<std::string>{"renamed", "stray", "partial"}), sharedNames());
    // The first entry is still "song": the rename changed the shared record but was not published
    // again.
    EXPECT_EQ((std::vector<std::string>{"song", "stray", "partial"}), published.names);
    EXPECT_EQ(1, store.shareList().folderFiles(dir.c_str())->count());
    EXPECT_EQ(1, store.shareList().folderFiles("!Incomplete Files")->count());
    // The store keeps records of its own, so these can go while the listings below still find all
    // three files.
    delete song;
    delete stray;
    delete partial;

    // Listings of kind 2 are copies; other kinds give nothing.
    FileList copies;
    store.listSharedFiles(1, &copies);
    EXPECT_EQ(0, copies.count());
    store.listSharedFiles(2, &copies);
    EXPECT_EQ(3, copies.count());
    EXPECT_NE(copies.get(0), store.sharedFiles().get(0));
    // The listed copies belong to the caller, so they are deleted before the list is filled again.
    copies.deleteAll();
    store.listFolderFiles(zu_str(dir.c_str()), 2, &copies, false, false);
    EXPECT_EQ(1, copies.count());
    copies.deleteAll();
    store.listFolderFiles(zu_str("/not/shared"), 2, &copies, false, false);
    EXPECT_EQ(0, copies.count());

    // A refresh starts the shared files afresh.
    store.refresh(nullptr);
    // The shared files are gone as soon as refresh() returns, before any hashing result is
    // handled.
    EXPECT_EQ(0, store.sharedFiles().count());
    EXPECT_EQ(0, store.shareList().folderFiles(dir.c_str())->count());
    finishHashing();
}

TEST_F(LocalStoreTest, SentBytesCountWholeCopiesAndPrioritiesReachBothLists) {
    struct {
        const char* name;
        uint32_t size;
        std::vector<int32_t> sends;
        float copies;
    } cases[] = {
        {"half twice", 1000, {500, 500}, 1.0f},
        {"three halves", 1000, {1500}, 1.5f},
        {"empty file", 0, {700}, 0.0f},
    };
    // Copies are the sum of bytes sent divided by the size: 500/1000 twice gives 1.0, and 1500 at
    // once gives 1.5. An empty file stays at 0, as there is no size to divide by.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileMeta* known = record(c.name, c.size);
        {
            zu_mutex_guard hold(store.knownMutex());
            // The record itself goes into the known list, while the shared list gets its own
            // through addHashedFile(). That is why each value below is checked in two places.
            store.knownFiles().add(known);
        }
        store.addHashedFile(known);
        ui.clear();
        for (int32_t bytes : c.sends) store.addSentBytes(known->fileHash(), bytes);
        EXPECT_FLOAT_EQ(c.copies, known->floatTag("# Sent"));
        EXPECT_FLOAT_EQ(c.copies, store.findSharedFile(known->fileHash())->floatTag("# Sent"));
        // One notice to the interface for each call, also for the empty file whose count does not
        // move. The clear() above removed the notice from adding the file.
        EXPECT_EQ(c.sends.size(), ui.added().size());

        store.setFilePriority(known->fileHash(), 2);
        // The tag name is the single byte 0x13, which is 19, the number of the special tag set in
        // the test of added records.
        EXPECT_EQ(2, known->intTag("\x13"));
        EXPECT_EQ(2, store.findSharedFile(known->fileHash())->intTag("\x13"));
    }
    Hash128 none;
    ui.clear();
    store.addSentBytes(none, 10);  // no such file: nothing
    EXPECT_TRUE(ui.added().empty());
}

TEST_F(LocalStoreTest, EveryLookupAnswersTheOneGroup) {
    // Name, pattern and path are all answered with the store itself, whatever they say; the casts
    // compare it as the base type that each lookup returns.
    EXPECT_EQ(static_cast<AccessInterface*>(&store), store.findGroup("anything"));
    EXPECT_EQ(static_cast<AccessInterface*>(&store), store.findSharedGroup("*kelvane*"));
    EXPECT_EQ(static_cast<AccessInterface*>(&store), store.findGroupForPath("K:/x"));
    EXPECT_EQ(static_cast<AccessGateway*>(&store), store.gateway());
    EXPECT_STREQ("*kelvane*", store.groupName());
    GroupList groups;
    store.collectGroups(&groups);
    EXPECT_EQ(1, groups.count());

    FileMeta* f = record("shared", 5);
    store.addHashedFile(f);
    LL holders;
    EXPECT_TRUE(store.reportIfShared(f->fileHash(), &holders));
    EXPECT_EQ(1, holders.count());
    // Starts at a value other than 0, so that the 0 below proves the call wrote it.
    int status = 7;
    EXPECT_NE(nullptr, store.findSharedFileForPeer(f->fileHash(), nullptr, &status));
    EXPECT_EQ(0, status);
    Hash128 other;
    EXPECT_FALSE(store.reportIfShared(other, &holders));
    delete f;
}

} // namespace
