// The shared-folder list: the path rule, the folder and file links, and
// "share.dat" against Python's struct module, its damaged forms and a save
// that cannot be written whole.
#include "library/sharelist.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "meta/filemeta.h"
#include "tests/support/bytes.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/damaged_state_files.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/sandbox.h"
#include "tests/support/store_fixture.h"
#include "transfer/transferprefs.h"

namespace {

using vxtest::hex;

// Exercises ShareList through its public calls: paths go in by addFolder, setFolders or load, and
// come back out through folderAt, folderFiles, the recorded UI calls or a saved file. folders()
// flattens the list into its paths in list order, the form in which the tests compare it. A
// separate Python script writes and reads share.dat, so a mistake made alike in load and save
// still shows. Later tests feed cut and damaged files, make a save fail half way, and hold the
// indexed lookups against a plain scan with samePath.
std::vector<std::string> folders(ShareList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.count(); ++i) out.push_back(list.folderAt(i)->path.c_str());
    return out;
}

// What Python's reader finds in a share.dat: the folder paths in order.
std::vector<std::string> pythonFolders(const std::string& path) {
    vxtest::ChildResult r = vxtest::run_python("store_files.py", {"share-decode", path});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return one.
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> out;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        std::string line = r.out.substr(start, end - start);
        // Paths travel as hex after the seven characters of "folder ", so a path with a newline or
        // non-ASCII bytes cannot upset the split into lines.
        if (line.rfind("folder ", 0) == 0) out.push_back(vxtest::unhex(line.substr(7)));
        // A last line without a newline gives npos. Leaving here matters, since npos + 1 wraps to
        // 0 and the loop would start over from the first line for good.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Writes a share.dat with one record for each path, in order and without dropping empty or
// repeated ones, so that load has to deal with them. A failed ASSERT ends only this helper; the
// calling test runs on.
void pythonShareDat(const std::string& path, const std::vector<std::string>& paths) {
    std::vector<std::string> args{"share-encode", path};
    for (const std::string& p : paths) args.push_back(hex(p));
    vxtest::ChildResult r = vxtest::run_python("store_files.py", args);
    ASSERT_EQ(0, r.status) << r.err;
}

TEST(SamePath, FoldsSeparatorsAndCaseAndOneTrailingSeparator) {
    struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"/a/b", "/A/B/", true},
        {"c:\\x", "c:/x", true},
        {"/a/b", "/a/bc", false},   // the longer one does not end in a separator
        {"/a/b//", "/a/b", false},  // two characters longer
        {"/a/b\\", "/a/b", true},
        {"/a/b", "/a/b", true},
        {"", "", true},
        {"/", "", true},
        {"/a/b", "/a/c", false},
        {"/a/\xC4", "/a/\xE4", false},  // only ASCII letters fold
        {"/a-b", "/a_b", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(c.same, samePath(c.a, c.b));
        // Asked both ways round, because the longer path, the one that may carry the extra
        // separator, can be either argument.
        EXPECT_EQ(c.same, samePath(c.b, c.a));
    }
}

class ShareListTest : public vxtest::SandboxTest {
protected:
    // Declared before the list, so it is constructed first and still exists while the list is
    // destroyed. The list is not handed this object, yet its calls are recorded here.
    vxtest::StoreUI ui;
    ShareList list;
};

TEST_F(ShareListTest, DuplicatesAreSkippedOnlyWhenAsked) {
    // The result tells whether the path was left out as a duplicate, not whether it was added:
    // false for the first folder, true for the skipped "/DATA", and false again below when the
    // duplicate is let in.
    EXPECT_FALSE(list.addFolder("/data/", true));
    EXPECT_TRUE(list.addFolder("/DATA", true));
    EXPECT_EQ((std::vector<std::string>{"/data/"}), folders(list));
    EXPECT_FALSE(list.addFolder("/DATA", false));
    EXPECT_EQ((std::vector<std::string>{"/data/", "/DATA"}), folders(list));
    // Every folder added is announced, listing announces them again.
    EXPECT_EQ((std::vector<std::string>{"/data/", "/DATA"}), ui.dirsAdded());
    LL copies;
    // Fills the list with strings that the caller owns, hence the loop below that deletes each
    // one.
    list.listFolders(&copies);
    ASSERT_EQ(2, copies.count());
    EXPECT_STREQ("/data/", static_cast<zu_str*>(copies.get(0))->c_str());
    LLIterator it(&copies);
    while (void* item = it.next()) delete static_cast<zu_str*>(item);
    // Two announcements from adding and two more from listing.
    EXPECT_EQ(4u, ui.dirsAdded().size());
}

TEST_F(ShareListTest, FilesLinkIntoTheirFolderThePseudoFolderOrNowhere) {
    list.addFolder("/music", true);
    // These live on the stack, so the list may only link to them and must not free them. The
    // clearFiles() near the end also drops the last link before they go out of scope.
    FileMeta song, partial, stray;
    // The folder is found by the path rule, so "/MUSIC/" lands in "/music". An empty path goes to
    // the pseudo-folder, and a path that matches no folder is linked nowhere.
    list.addFile("/MUSIC/", &song);
    list.addFile("", &partial);
    list.addFile("/elsewhere", &stray);
    ASSERT_NE(nullptr, list.folderFiles("/music"));
    EXPECT_EQ(1, list.folderFiles("/music")->count());
    EXPECT_EQ(static_cast<Meta*>(&song), list.folderFiles("/music")->get(0));
    ASSERT_NE(nullptr, list.folderFiles("!Incomplete Files"));
    EXPECT_EQ(1, list.folderFiles("!Incomplete Files")->count());
    // The pseudo-folder's name is exact.
    EXPECT_EQ(nullptr, list.folderFiles("!incomplete files"));
    EXPECT_EQ(nullptr, list.folderFiles("/elsewhere"));

    list.addFile("/music", nullptr);
    EXPECT_EQ("attempting to add null meta to shared directory", ui.errors());

    list.removeFile("/music", &song);
    EXPECT_EQ(0, list.folderFiles("/music")->count());
    // A null path stands for the pseudo-folder here, as the empty path did when the file was
    // added.
    list.removeFile(nullptr, &partial);
    EXPECT_EQ(0, list.folderFiles("!Incomplete Files")->count());

    list.addFile("/music", &song);
    list.clearFiles();
    EXPECT_EQ(0, list.folderFiles("/music")->count());
    // Clearing drops the file links but keeps the folders. The pseudo-folder is not part of the
    // count.
    EXPECT_EQ(1, list.count());
}

TEST_F(ShareListTest, SetFoldersAlwaysSharesTheIncomingFolder) {
    TransferPrefs::instance().setIncomingFolder(path("in").c_str());
    LL none;
    list.addFolder("/old", true);
    // Replaces the whole list: "/old" goes, and the incoming folder is put in although the new
    // list is empty.
    list.setFolders(&none);
    EXPECT_EQ((std::vector<std::string>{path("in")}), folders(list));

    // Given in another spelling, it is not added a second time.
    zu_str a("/x"), b((path("IN") + "/").c_str()), c("/x/");
    LL paths;
    paths.append(&a), paths.append(&b), paths.append(&c);
    list.setFolders(&paths);
    // "/x/" falls out as a repeat of "/x", and the incoming folder counts as present through its
    // upper-case spelling with the trailing separator, which is kept as given.
    EXPECT_EQ((std::vector<std::string>{"/x", path("IN") + "/"}), folders(list));
}

TEST_F(ShareListTest, RemovingAFolderTellsThePublishUI) {
    list.addFolder("/a", true);
    list.addFolder("/b", true);
    list.removeFolder("/A/");
    EXPECT_EQ((std::vector<std::string>{"/b"}), folders(list));
    // The announcement carries the spelling stored in the list, "/a", not the "/A/" that was asked
    // for.
    EXPECT_EQ((std::vector<std::string>{"/a"}), ui.dirsRemoved());
    list.removeFolder("/none");
    // Removing an unknown folder announces nothing, so the count stays at one.
    EXPECT_EQ(1u, ui.dirsRemoved().size());
}

TEST_F(ShareListTest, SavedFileIsWhatPythonReadsAndPythonFilesLoad) {
    // The 300-character path needs both bytes of the two-byte length in front of each record: 300
    // is 1 * 256 + 44, so a length cut to one byte would read as 44.
    std::vector<std::string> paths{"/srv/music", "/home/u/\xC3\xA9t\xC3\xA9", "relative/dir",
                                   std::string(300, 'p')};
    for (const std::string& p : paths) list.addFolder(p.c_str(), true);
    ASSERT_TRUE(list.save(path("share.dat").c_str()));
    EXPECT_EQ(paths, pythonFolders(path("share.dat")));
    // The temporary file used while saving must be gone once the save has succeeded.
    EXPECT_FALSE(vxtest::file_exists(path("share.dat.tmp")));

    ShareList again;
    again.load(path("share.dat").c_str());
    EXPECT_EQ(paths, folders(again));

    // Built by Python: an empty record is skipped, a duplicate by the path
    // rule is not added twice.
    pythonShareDat(path("py.dat"), {"/one", "", "/two", "/ONE/", "c:\\three"});
    ShareList fromPython;
    fromPython.load(path("py.dat").c_str());
    // Separators are folded only for comparing; the stored path keeps its backslash.
    EXPECT_EQ((std::vector<std::string>{"/one", "/two", "c:\\three"}), folders(fromPython));
    EXPECT_EQ("", ui.verbose());
}

TEST_F(ShareListTest, EmptyMissingAndCutFilesKeepWhatWasWhole) {
    vxtest::write_file(path("empty.dat"), "");
    list.load(path("empty.dat").c_str());
    list.load(path("missing.dat").c_str());
    EXPECT_EQ(0, list.count());
    // Neither an empty nor a missing file counts as an error, so nothing is reported.
    EXPECT_EQ("", ui.verbose());

    pythonShareDat(path("whole.dat"), {"/first", "/second"});
    std::string whole = vxtest::read_file(path("whole.dat"));
    // The whole file is (2 + 6) + (2 + 7) = 17 bytes. Cut to 14, it keeps the first record, which
    // ends at 8, and only four of the seven characters of "/second".
    vxtest::write_file(path("cut.dat"), whole.substr(0, whole.size() - 3));
    list.load(path("cut.dat").c_str());
    EXPECT_EQ((std::vector<std::string>{"/first"}), folders(list));
    EXPECT_EQ("Error loading shared directory list.\n", ui.verbose());
}

TEST_F(ShareListTest, DamagedFilesLoadWithoutFaults) {
    pythonShareDat(path("whole.dat"), {"/first", "/second/folder", "x"});
    std::string valid = vxtest::read_file(path("whole.dat"));
    // A cut between records is a whole file of fewer records.
    vxtest::DamagedRun run = vxtest::run_damaged(
        {valid},
        [&](char* data, unsigned size) {
            vxtest::write_file(path("d.dat"), std::string(data, size));
            ShareList l;
            // Cleared for each input, because the verdict returned below is whether this one load
            // stayed silent.
            ui.clear();
            l.load(path("d.dat").c_str());
            return ui.verbose().empty();
        },
        false);
    // Without this the test would also pass if no damaged input had been produced at all.
    EXPECT_GT(run.inputs, 0);
}

TEST_F(ShareListTest, SaveThatCannotBeWrittenWholeLeavesBothFilesAsTheyWere) {
    pythonShareDat(path("share.dat"), {"/previous"});
    pythonShareDat(path("share.dat.bak"), {"/before/that"});
    const std::string main = vxtest::read_file(path("share.dat"));
    const std::string backup = vxtest::read_file(path("share.dat.bak"));
    // Ten records of 2 + 16 bytes and thirty of 2 + 17 make 750 bytes, well over the limit set
    // below.
    for (int i = 0; i < 40; ++i) list.addFolder(("/folder/number/" + std::to_string(i)).c_str(), true);
    {
        // The new content is about 800 bytes; the file system takes 100.
        vxtest::FileSizeLimit limit(100);
        EXPECT_FALSE(list.save(path("share.dat").c_str()));
    }
    // Compared as hex so that a mismatch in the binary content prints readably.
    EXPECT_EQ(hex(main), hex(vxtest::read_file(path("share.dat"))));
    EXPECT_EQ(hex(backup), hex(vxtest::read_file(path("share.dat.bak"))));
    EXPECT_FALSE(vxtest::file_exists(path("share.dat.tmp")));
    EXPECT_EQ("**Zu error in ShareList::save()\n", ui.verbose());

    // A folder that cannot hold the file: nothing written, said the same way.
    ui.clear();
    EXPECT_FALSE(list.save(path("no/such/folder/share.dat").c_str()));
    EXPECT_EQ("**Zu error in ShareList::save()\n", ui.verbose());

    // Without the limit the same save goes through.
    EXPECT_TRUE(list.save(path("share.dat").c_str()));
    // All forty folders arrive, so the two failed saves took nothing from the list in memory.
    EXPECT_EQ(40u, pythonFolders(path("share.dat")).size());
}

} // namespace

TEST_F(ShareListTest, DamagedFilesLoadWholeOrTheirBackup) {
    pythonShareDat(path("good.dat"), {"/first", "/second/folder", "/third/one/two"});
    pythonShareDat(path("backup.dat"), {"/kept/in/the/backup"});
    const std::string good = vxtest::read_file(path("good.dat"));
    const std::string backup = vxtest::read_file(path("backup.dat"));
    // Records end after 2 + 6, 2 + 14 and 2 + 14 bytes.
    const std::vector<size_t> borders = {8, 24, 40};
    ASSERT_EQ(40u, good.size());
    // The callback turns what was loaded back into file bytes by saving it, which lets the result
    // be compared directly with the good and backup contents. It saves under another name, so the
    // file under test and its backup stay untouched.
    vxtest::check_damaged_state_files(path("share.dat"), good, backup,
                                      vxtest::damaged_state_files(good, -1, borders), [&](const std::string& file) {
                                          ShareList loaded;
                                          loaded.load(file.c_str());
                                          EXPECT_TRUE(loaded.save(path("saved.dat").c_str()));
                                          return vxtest::read_file(path("saved.dat"));
                                      });
}

// Compares folderFiles with a plain scan over a parallel list of paths. The spellings matter
// because samePath is not transitive: "x//" matches "x/" and "x/" matches "x", but "x//" is two
// characters longer than "x" and does not match it. An index therefore cannot simply give each
// path one normal form.
TEST_F(ShareListTest, IndexedLookupsAnswerAsSamePathDoes) {
    // Paths of one folder spelled every way samePath allows, and near misses.
    const std::vector<std::string> spellings = {"/a/b", "/A/B/", "\\a\\b", "/a/b//", "/a/b\\", "/a/bc", "/a/b/c",
                                                "/", "", "x//", "x/", "x", "X\\\\"};
    // The fixed seed makes every run draw the same sequence, so a failing round can be repeated.
    std::mt19937 draw(7);
    for (int round = 0; round < 50; ++round) {
        ShareList indexed;
        std::vector<std::string> listed;
        for (int i = 0; i < 8; ++i) {
            const std::string& p = spellings[draw() % spellings.size()];
            indexed.addFolder(p.c_str(), false);  // duplicates too
            listed.push_back(p);
            if (draw() % 4 == 0) {
                const std::string& gone = spellings[draw() % spellings.size()];
                indexed.removeFolder(gone.c_str());
                // Mirrors removeFolder, which takes out only the first match and leaves later
                // duplicates. The break is also needed because erase invalidates the iterator.
                for (auto it = listed.begin(); it != listed.end(); ++it)
                    if (samePath(it->c_str(), gone.c_str())) {
                        listed.erase(it);
                        break;
                    }
            }
        }
        for (const std::string& q : spellings) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + q);
            // Points into the vector, which does not change during the lookups, so the pointer
            // stays valid and its distance from the first element is the list index.
            const std::string* first = nullptr;
            for (const std::string& p : listed)
                if (samePath(p.c_str(), q.c_str())) {
                    first = &p;
                    break;
                }
            FileList* files = indexed.folderFiles(q.c_str());
            ASSERT_EQ(first != nullptr, files != nullptr);
            if (!first) continue;
            // The folder found is the first in list order that samePath holds for.
            int at = 0;
            while (&indexed.folderAt(at)->files != files) ++at;
            EXPECT_EQ(*first, indexed.folderAt(at)->path.c_str());
            // The path alone cannot tell duplicates apart: with "x", "/a/b", "x" listed, a hit at
            // index 2 has the right spelling but is not the first match.
            EXPECT_EQ(static_cast<size_t>(at), static_cast<size_t>(first - &listed[0]));
        }
    }
}
