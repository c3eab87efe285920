// The shared-file messages as the task thread runs them.
#include "library/storemessages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "meta/filemeta.h"
#include "meta/tag.h"
#include "tests/support/store_fixture.h"
#include "transfer/transferprefs.h"

namespace {

// Runs each message directly on the test's own thread: run() executes and deletes it, and the test
// then checks the store, its share list and the recorded UI calls. record() builds the file
// records that the messages or the store are given. Some messages are handed the store and others
// reach it without being given it. The incoming folder and the refresh switch are shared state
// outside the fixture, so the tests set them before relying on them.
class StoreMessagesTest : public vxtest::StoreTest {
protected:
    FileMeta* record(const char* name, const std::string& path) {
        FileMeta* m = new FileMeta;
        m->setFileName(name);
        m->setSize(10);
        m->setPath(path.c_str());
        Hash128 h;
        // The hash comes from the name alone, so two records with the same name count as the same
        // file whatever their paths are.
        md4String(&h, name);
        m->setFileHash(h);
        return m;
    }
    void run(MessageQMessage* m) {
        m->execute();
        delete m;
    }
};

TEST_F(StoreMessagesTest, AddFileAddsMissingCountersOnceAndDropsResultsOfUnsharedFolders) {
    std::string dir = path("shared");
    mkdir(dir.c_str(), 0755);
    store.shareList().addFolder(dir.c_str(), true);

    struct {
        const char* name;
        const char* folder;  // the folder request the result came from
        bool added;
    } cases[] = {
        {"from a shared folder", "shared", true},
        {"from a folder unshared meanwhile", "gone", false},
        {"not from a folder request", nullptr, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui.clear();
        std::string folder = c.folder ? path(c.folder) : "";
        // The third record lies in a folder that is not shared and is added all the same: the
        // check applies to the folder request the result came from, and here there is none.
        FileMeta* meta = record(c.name, (c.folder ? folder : path("elsewhere")) + "/file");
        run(new AddFileMQM(meta, &store, c.folder ? folder.c_str() : nullptr));
        FileMeta* shared = nullptr;
        for (int i = 0; i < store.sharedFiles().count(); ++i)
            if (std::string(c.name) == static_cast<FileMeta*>(store.sharedFiles().get(i))->fileName())
                shared = static_cast<FileMeta*>(store.sharedFiles().get(i));
        // The store is searched by name and the record is not touched after the run, because it
        // went over to the message and a dropped one is gone with it.
        EXPECT_EQ(c.added, shared != nullptr);
        EXPECT_EQ(c.added ? 1u : 0u, ui.added().size());
        if (!shared) continue;
        ASSERT_NE(nullptr, shared->findTag("# Sent"));
        EXPECT_EQ(MetaTag::kFloat, shared->findTag("# Sent")->type());
        ASSERT_NE(nullptr, shared->findTag("\x13"));
        EXPECT_EQ(0, shared->intTag("\x13"));
    }

    // Counters already there stay; a file shared already is not announced.
    FileMeta* again = record("from a shared folder", dir + "/file");
    int32_t priority = 2;
    // Tag 19 is the "\x13" looked up by name above (1 * 16 + 3). The store holds this file with
    // the value 0 by now, so reading 2 afterwards shows that the incoming counter was neither
    // reset nor ignored.
    again->setSpecialTag(19, &priority);
    // Taken before the run, since the record belongs to the message from then on.
    Hash128 hash = again->fileHash();
    ui.clear();
    run(new AddFileMQM(again, &store, dir.c_str()));
    EXPECT_TRUE(ui.added().empty());
    EXPECT_EQ(2, store.findSharedFile(hash)->intTag("\x13"));

    // Without a group nothing happens; the record goes with the message.
    run(new AddFileMQM(record("no group", dir + "/x"), nullptr, dir.c_str()));
    // The first and third cases were added, the second was dropped, and the repeated record stands
    // for a file already counted.
    EXPECT_EQ(2, store.sharedFiles().count());
}

TEST_F(StoreMessagesTest, RefreshPathRunsOnlyWhileTheSwitchIsOn) {
    FileMeta* f = record("f", "");
    store.addHashedFile(f);
    // The store keeps its own copy, so the test frees the record it made.
    delete f;
    run(new EnableRefreshPathMQM(false));
    run(new RefreshPathMQM("", &store));
    EXPECT_EQ(1, store.sharedFiles().count());
    // The switch is static and outlives the message that sets it. Turning it back on also leaves
    // it on for tests that run later.
    run(new EnableRefreshPathMQM(true));
    run(new RefreshPathMQM("", &store));
    EXPECT_EQ(0, store.sharedFiles().count());
    EXPECT_TRUE(RefreshPathMQM::enabled());
}

TEST_F(StoreMessagesTest, UnshareDirAndSetSharedChangeTheFolders) {
    std::string a = path("a"), b = path("b");
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    TransferPrefs::instance().setIncomingFolder(path("incoming").c_str());
    zu_str za(a.c_str()), zb(b.c_str());
    LL paths;
    paths.append(&za), paths.append(&zb);
    // The message gets only the paths, not the store, yet the fixture's store is the one that
    // changes.
    run(new SetSharedMQM(&paths));
    finishHashing();
    ASSERT_EQ(3, store.shareList().count());
    // The incoming folder follows the two given ones, at index 2, even though this test never
    // creates it on disk.
    EXPECT_STREQ(path("incoming").c_str(), store.shareList().folderAt(2)->path.c_str());
    run(new UnshareDirMQM(&store, a.c_str()));
    finishHashing();
    EXPECT_EQ(2, store.shareList().count());
    EXPECT_FALSE(store.hasFolder(za));
}

// Keeps what the listing messages hand over, then frees it.
class ListingUI : public vxtest::StoreUI {
public:
    void filesInFolder(const zu_str& folder, FileList* list, int flags) override {
        lastFolder = folder.c_str();
        // Read before the base class call, which frees the list. A null list is kept as -1, to
        // tell it from an empty one.
        count = list ? list->count() : -1;
        lastFlags = flags;
        TransferUI::filesInFolder(folder, list, flags);
    }
    void sharedFolders(const char* text, LL* list) override {
        lastFolder = text;
        count = list->count();
        TransferUI::sharedFolders(text, list);
    }
    void allSharedFiles(FileList* list, bool flag) override {
        count = list->count();
        lastFlags = flag;
        TransferUI::allSharedFiles(list, flag);
    }
    std::string lastFolder;
    // -2 means that no listing has arrived yet, distinct from -1 for a null list and 0 for an
    // empty one.
    int count = -2;
    int lastFlags = -1;
};

TEST_F(StoreMessagesTest, ListingMessagesHandCopiesToTheTransferUI) {
    // Constructed after the fixture's own UI, it is the one that receives the listing calls in
    // this test.
    ListingUI listing;
    std::string dir = path("d");
    mkdir(dir.c_str(), 0755);
    store.shareList().addFolder(dir.c_str(), true);
    FileMeta* f = record("f", dir + "/f");
    store.addHashedFile(f);
    delete f;

    run(new GetFilesInDirMessage(dir.c_str(), &store, true, false));
    EXPECT_EQ(dir, listing.lastFolder);
    EXPECT_EQ(1, listing.count);
    EXPECT_EQ(1, listing.lastFlags);
    run(new GetFilesInDirMessage(dir.c_str(), nullptr, false, true));
    // Without a store the UI is still called, but with a null list.
    EXPECT_EQ(-1, listing.count);

    run(new GetSharedFoldersMessage("text", &store));
    EXPECT_EQ("text", listing.lastFolder);
    EXPECT_EQ(1, listing.count);

    // The one group is the default "*kelvane*": skipped unless asked, and
    // its virtual path names no shared folder.
    run(new GetAllSharedFilesMessage(false));
    // The count stood at 1 from the folder listing, so 0 shows that the call arrives even with
    // nothing to list.
    EXPECT_EQ(0, listing.count);
    run(new GetAllSharedFilesMessage(true));
    EXPECT_EQ(0, listing.count);
    EXPECT_EQ(1, listing.lastFlags);

    run(new DownloadCancelledMQM(&store, record("cancelled", "")));
    // The cancelled record is not added to the shared files; the one counted is still "f".
    EXPECT_EQ(1, store.sharedFiles().count());
}

} // namespace
