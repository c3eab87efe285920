/*
 * Checks how a listing of file records and folder entries under one root is built, merged, stored
 * as XML and pruned. The helpers make records and entries by value and hand them to the list,
 * which answers with a pointer to its own element when a call added or changed something and with
 * null when nothing changed. The tests keep those pointers and compare later answers with them, so
 * the table rows run in order on one element and each row starts from the state the row before it
 * left.
 */
#include "meta/fileanddirlist.h"

#include <gtest/gtest.h>

#include <string>

#include "base/xml.h"
#include "meta/tag.h"
#include "tests/support/capture_ui.h"

namespace {

// Gives sixteen consecutive byte values from the seed, so two seeds differ from the first byte on.
// Seed 1 gives 01, 02 up to 10 in hex.
Hash128 patternHash(uint8_t seed) {
    Hash128 h;
    for (int i = 0; i < 16; ++i) h.data[i] = static_cast<uint8_t>(seed + i);
    return h;
}

// An empty path matters here: mergeFile marks a record that comes without one as remote.
FileMeta record(const char* name, uint8_t seed, const char* path) {
    FileMeta f;
    f.setFileName(name);
    f.setFileHash(patternHash(seed));
    f.setPath(path);
    return f;
}

DirEntry entry(const char* name, const char* path, uint8_t flag) {
    DirEntry e;
    e.name = name;
    e.path = path;
    e.flag = flag;
    return e;
}

// A missing tag and a stored false both read as false, because the pointer is tested before the
// value behind it.
bool available(FileMeta* f) {
    const auto* v = static_cast<const uint8_t*>(f->tagValue("Available", MetaTag::kBool));
    return v && *v;
}

class FileAndDirListTest : public ::testing::Test {
protected:
    void SetUp() override { TagIdTable::build(); }
    vxtest::CaptureUI ui;
};

TEST_F(FileAndDirListTest, RootUsesForwardSlashesAndEndsWithOne) {
    struct Case {
        const char* path;
        const char* root;
    } cases[] = {
        {"C:\\music", "C:/music/"}, {"/srv/share/", "/srv/share/"}, {"a\\b\\", "a/b/"}, {"", "/"}, {nullptr, "/"},
    };
    // Backslashes become slashes and a closing slash is added only where there is none, so a null
    // or empty path ends up as "/".
    for (const Case& c : cases) {
        FileAndDirList l(c.path);
        EXPECT_STREQ(c.root, l.root().c_str()) << (c.path ? c.path : "null");
    }
}

TEST_F(FileAndDirListTest, MergeFile) {
    FileAndDirList l("/r");
    FileMeta local = record("a", 1, "/r/a");
    FileMeta* listed = l.mergeFile(&local, true);
    ASSERT_NE(nullptr, listed);
    EXPECT_NE(&local, listed);  // a copy
    EXPECT_FALSE(listed->isRemote());
    FileMeta remote = record("b", 2, "");
    FileMeta* b = l.mergeFile(&remote, true);
    ASSERT_NE(nullptr, b);
    EXPECT_TRUE(b->isRemote());

    // The rows build on each other. The second sets Available and answers with the listed record,
    // but the listed path stays "/r/a" although "/elsewhere" was given. The third finds nothing
    // left to change and answers null. The fourth only turns the remote mark on, keeping both the
    // path and Available.
    struct Step {
        const char* label;
        FileMeta given;
        bool noAvailable;
        FileMeta* answer;
        const char* path;
        bool remote;
        bool available;
    } steps[] = {
        {"same file again, no Available", record("a", 1, "/r/a"), true, nullptr, "/r/a", false, false},
        {"Available set", record("a", 1, "/elsewhere"), false, listed, "/r/a", false, true},
        {"Available already true", record("a", 1, "/r/a"), false, nullptr, "/r/a", false, true},
        {"copy without a path marks it remote", record("a", 1, ""), true, listed, "/r/a", true, true},
    };
    for (Step& s : steps) {
        SCOPED_TRACE(s.label);
        EXPECT_EQ(s.answer, l.mergeFile(&s.given, s.noAvailable));
        EXPECT_STREQ(s.path, listed->path().c_str());
        EXPECT_EQ(s.remote, listed->isRemote());
        EXPECT_EQ(s.available, available(listed));
    }
    // A listed file without a path takes the first path it is given.
    FileMeta withPath = record("b", 2, "/r/b");
    EXPECT_EQ(b, l.mergeFile(&withPath, true));
    EXPECT_STREQ("/r/b", b->path().c_str());
    // Seven merges were made but only two different hashes were given, so two records are listed.
    EXPECT_EQ(2, l.files()->count());
    EXPECT_EQ(nullptr, l.mergeFile(nullptr, false));
}

TEST_F(FileAndDirListTest, AddDirMergesByNameIgnoringCase) {
    FileAndDirList l("/r");
    DirEntry* music = l.addDir(entry("Music", "", 0));
    ASSERT_NE(nullptr, music);
    // The listed entry gains a path only while its own is empty, and its flag goes from 0 to 1 but
    // not back. A row that changes neither must answer null.
    struct Step {
        const char* label;
        DirEntry given;
        bool changes;
        const char* path;
        uint8_t flag;
    } steps[] = {
        {"same, nothing new", entry("MUSIC", "", 0), false, "", 0},
        {"takes a path", entry("music", "/r/Music", 0), true, "/r/Music", 0},
        {"keeps its path", entry("music", "/other", 0), false, "/r/Music", 0},
        {"takes a set flag", entry("Music", "", 1), true, "/r/Music", 1},
        {"a clear flag changes nothing", entry("Music", "", 0), false, "/r/Music", 1},
    };
    for (Step& s : steps) {
        SCOPED_TRACE(s.label);
        EXPECT_EQ(s.changes ? music : nullptr, l.addDir(s.given));
        EXPECT_STREQ(s.path, music->path.c_str());
        EXPECT_EQ(s.flag, music->flag);
    }
    DirEntry* video = l.addDir(entry("Video", "/v", 0));
    ASSERT_NE(nullptr, video);
    EXPECT_EQ(2, l.dirCount());
    // Folders are indexed in the order they were added, and an index equal to the count answers
    // null.
    EXPECT_EQ(video, l.dir(1));
    EXPECT_EQ(nullptr, l.dir(2));
}

TEST_F(FileAndDirListTest, XmlRoundTrip) {
    FileAndDirList l("/srv/share");
    FileMeta a = record("a", 1, "/srv/share/a"), b = record("b", 2, "");
    l.mergeFile(&a, true);
    l.mergeFile(&b, true);
    l.addDir(entry("Music", "/srv/share/Music", 0));
    l.addDir(entry("Video", "", 1));
    XMLNode element("Listing");
    new XMLNode("ROOT", &element);  // found ignoring case, not added again
    l.saveXml(&element);
    int roots = 0, dirs = 0;
    XMLChildIterator it(&element);
    while (XMLNode* child = it.next()) {
        // Counted ignoring case, so a second "Root" written beside the existing "ROOT" would raise
        // the count to 2.
        if (zu_stricmp(child->name().c_str(), "Root") == 0) ++roots;
        if (child->name().equals_cstr("Dir")) ++dirs;
    }
    EXPECT_EQ(1, roots);
    EXPECT_EQ(2, dirs);

    // Starts with another root and a record of its own, to show that loading replaces what the
    // list held and does not merge into it.
    FileAndDirList back("/old");
    FileMeta old = record("old", 9, "");
    back.mergeFile(&old, true);
    back.loadXml(&element);
    EXPECT_STREQ("/srv/share/", back.root().c_str());
    ASSERT_EQ(2, back.files()->count());
    EXPECT_STREQ("a", static_cast<FileMeta*>(back.files()->get(0))->fileName());
    EXPECT_TRUE(back.files()->findByHash(patternHash(2)));
    ASSERT_EQ(2, back.dirCount());
    EXPECT_STREQ("Music", back.dir(0)->name.c_str());
    // The folder was saved with a path and flag 0, yet it comes back without the path and with
    // flag 1.
    EXPECT_STREQ("", back.dir(0)->path.c_str());
    EXPECT_EQ(1, back.dir(0)->flag);
    EXPECT_STREQ("Video", back.dir(1)->name.c_str());

    // Without a "Root" child the root is empty, as it is read.
    XMLNode bare("Listing");
    // Loading from an element without children also clears the files and folders left from the
    // load before.
    back.loadXml(&bare);
    EXPECT_STREQ("", back.root().c_str());
    EXPECT_EQ(0, back.files()->count());
    EXPECT_EQ(0, back.dirCount());
}

TEST_F(FileAndDirListTest, DropUnflaggedKeepsRemoteFilesAndFlaggedFolders) {
    FileAndDirList l("/r");
    FileMeta local = record("local", 1, "/r/local"), remote = record("remote", 2, "");
    l.mergeFile(&local, true);
    l.mergeFile(&remote, true);
    // Gives the remote record a path, so that the empty path checked after dropUnflagged shows
    // that it was cleared.
    FileMeta remotePath = record("remote", 2, "/r/remote");
    l.mergeFile(&remotePath, true);  // remote, with a path now
    l.addDir(entry("keep", "/r/keep", 1));
    l.addDir(entry("drop", "/r/drop", 0));
    l.dropUnflagged();
    ASSERT_EQ(1, l.files()->count());
    auto* kept = static_cast<FileMeta*>(l.files()->get(0));
    EXPECT_STREQ("remote", kept->fileName());
    EXPECT_STREQ("", kept->path().c_str());
    ASSERT_EQ(1, l.dirCount());
    EXPECT_STREQ("keep", l.dir(0)->name.c_str());
    EXPECT_STREQ("", l.dir(0)->path.c_str());
}

} // namespace
