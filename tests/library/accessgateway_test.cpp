// "known.met" as the store writes and reads it: against a Python reader and
// Python-built fixtures, the old-format test, a save that cannot be written
// whole, and kills at any moment of repeated saves.
#include "library/accessgateway.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "library/localstore.h"
#include "meta/filemeta.h"
#include "tests/support/bytes.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/kill_loop.h"
#include "tests/support/reference_digests.h"
#include "tests/support/split_digests.h"
#include "tests/support/store_fixture.h"

namespace {

using vxtest::hex;

// Compares the store's known.met with text that a Python script encodes or decodes, so an error
// shared by the C++ reader and writer still shows. recordText() builds the common text form for
// records, and the tests fill the store from hashed files, from Python-built lists or by hand. The
// last test runs the disabled one as a child process, kills it during its saves and loads what is
// left. Those two share the folder variable, kRecords and a date that rises with each save.
constexpr unsigned kCrumb = 486400;
// A part is 20 crumbs (20 * 486400 = 9728000), so kPart + 1 bytes make 2 parts and 21 crumbs.
constexpr unsigned kPart = 9728000;
constexpr char kSaveFolderVariable[] = "VX_KNOWN_SAVE_FOLDER";

// Returns void because gtest's ASSERT macros return without a value. A failed one ends only this
// helper, and the calling test goes on.
void makeFile(const std::string& path, uint64_t size, unsigned char mark) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate() sets the length without writing data, so files of several parts are made
    // quickly; the unwritten bytes read as zero.
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
    for (uint64_t at : {uint64_t(0), size / 2, size - 1}) {
        // For size 0, size - 1 wraps to the largest uint64_t and 0 < 0 is false, so nothing is
        // written and the file stays empty.
        if (at < size) {
            ASSERT_EQ(1, pwrite(fd, &mark, 1, static_cast<off_t>(at)));
        }
    }
    close(fd);
}

uint32_t mtimeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, stat(path.c_str(), &st));
    return static_cast<uint32_t>(st.st_mtime);
}

// Uses EXPECT rather than ASSERT because it must return a string; after a failure the caller still
// compares whatever the script printed.
std::string pythonKnown(const std::string& path) {
    vxtest::ChildResult r = vxtest::run_python("store_files.py", {"known-decode", path});
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
}

void pythonKnownFile(const std::string& path, const std::string& text) {
    vxtest::ChildOptions input;
    input.input = text;
    vxtest::ChildResult r = vxtest::run_python("store_files.py", {"known-encode", path}, input);
    ASSERT_EQ(0, r.status) << r.err;
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    // The comma goes before each item but the first, so an empty list gives an empty string and
    // one item stands alone.
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
}

// The canonical text of one record the way the Python reader prints it.
std::string recordText(uint32_t date, const std::string& hash, const std::string& name, uint32_t size,
                       const std::string& extraTags, const vxtest::SplitDigests* sets) {
    std::ostringstream out;
    out << "record " << date << " " << hash << "\n";
    out << "tag 2 01 " << hex(name) << "\n";
    out << "tag 3 02 " << size << "\n";
    out << extraTags;
    // Both divisions round up: 2 * kPart + 3 bytes give 3 parts and 41 crumbs, while exactly
    // kCrumb bytes give 1 crumb and so no "crumbs" line. The sums are made in 64 bits because a
    // size near the 32-bit limit would wrap.
    uint64_t parts = (uint64_t(size) + kPart - 1) / kPart, crumbs = (uint64_t(size) + kCrumb - 1) / kCrumb;
    if (parts >= 2) out << "parts " << (sets ? join(sets->parts) : "none") << "\n";
    if (crumbs >= 2) out << "crumbs " << (sets ? join(sets->crumbs) : "none") << "\n";
    return out.str();
}

class KnownFilesTest : public vxtest::StoreTest {
protected:
    FileMeta* known(const char* name) {
        // The lock covers only the lookup. The returned pointer still belongs to the list, so it
        // is valid only while the record stays there.
        zu_mutex_guard hold(store.knownMutex());
        return store.knownFiles().findByName(name);
    }
};

TEST_F(KnownFilesTest, SavedKnownFilesAreWhatPythonReadsWithTheOracleHashes) {
    mkdir(path("share").c_str(), 0755);
    mkdir(path("work").c_str(), 0755);
    struct {
        const char* name;
        uint32_t size;
    } files[] = {{"small.txt", 1000}, {"crumbs.bin", kCrumb + 5}, {"parts.iso", 2 * kPart + 3}};
    // The "| 1" makes the mark odd and therefore never zero, so the marked bytes differ from the
    // zeros around them.
    for (auto& f : files) makeFile(path("share/") + f.name, f.size, static_cast<unsigned char>(f.size | 1));
    store.shareFolder(zu_str(path("share").c_str()), nullptr, false);
    finishHashing();
    ASSERT_EQ(3, store.sharedFiles().count());

    FileMeta* small = known("small.txt");
    FileMeta* crumbs = known("crumbs.bin");
    ASSERT_TRUE(small && crumbs);
    store.setFilePriority(small->fileHash(), 2);
    // "# Sent" is expected as a multiple of the file size: 486405 * 3 / 2 is 729607 in integer
    // division, and 729607 / 486405 reads as 1.5.
    store.addSentBytes(crumbs->fileHash(), static_cast<int32_t>(kCrumb + 5) * 3 / 2);
    ASSERT_TRUE(store.save());

    std::string want = "records 3\n";
    for (int i = 0; i < 3; ++i) {
        // The expected text follows the store's own list order, so the test does not depend on
        // which file was hashed first.
        FileMeta* m = static_cast<FileMeta*>(store.knownFiles().get(i));
        std::string file = path("share/") + m->fileName();
        // The expected hashes are computed from the file on disk, not taken from the record under
        // test.
        vxtest::SplitDigests sets = vxtest::split_digests(file, path("work"));
        std::string extra;
        // Only the two records changed above carry an extra tag. It comes after name and size,
        // where recordText() places it.
        if (m == small) extra = "tag 3 13 2\n";
        if (m == crumbs) extra = "tag 4 " + hex("# Sent") + " 1.5\n";
        want += recordText(mtimeOf(file), sets.file, m->fileName(), m->size(), extra, &sets);
    }
    EXPECT_EQ(want, pythonKnown(path("known.met")));
    // The folder list beside it.
    vxtest::ChildResult share = vxtest::run_python("store_files.py", {"share-decode", path("share.dat")});
    EXPECT_EQ("folder " + hex(path("share")) + "\n", share.out);
}

TEST_F(KnownFilesTest, KnownFilesBuiltByPythonLoadWithTheirValues) {
    // A two-part record whose part hashes verify: its hash is their MD4.
    std::string p1(16, '\x11'), p2(16, '\x22');
    vxtest::write_file(path("parts"), p1 + p2);
    std::string fileHash = vxtest::openssl_digest("md4", path("parts"));
    std::vector<std::string> crumbs;
    // Crumb i is the byte i + 1 repeated eight times, so it reads the same in either byte order;
    // the last, i = 20, is 0x15 repeated.
    for (int i = 0; i < 21; ++i) crumbs.push_back(hex(std::string(8, static_cast<char>(i + 1))));
    std::string text = "records 3\n";
    text += recordText(1700000000, std::string(32, 'a'), "tiny", 10, "tag 3 13 1\n", nullptr);
    // kCrumb + 1 bytes make two crumbs but a single part, so this record has a "crumbs" line and
    // no "parts" line. 2.25 is exact in binary floating point and survives the round trip
    // unchanged.
    text += "record 1700000001 " + std::string(32, 'b') + "\ntag 2 01 " + hex("crumbs") + "\ntag 3 02 " +
            std::to_string(kCrumb + 1) + "\ntag 4 " + hex("# Sent") + " 2.25\ncrumbs " + crumbs[0] + "," +
            crumbs[1] + "\n";
    text += "record 1700000002 " + fileHash + "\ntag 2 01 " + hex("two parts") + "\ntag 3 02 " +
            std::to_string(kPart + 1) + "\nparts " + hex(p1) + "," + hex(p2) + "\ncrumbs " + join(crumbs) + "\n";
    pythonKnownFile(path("known.met"), text);

    // The qualified name calls AccessGateway's own load() and bypasses any override in the store's
    // class.
    store.AccessGateway::load();
    zu_mutex_guard hold(store.knownMutex());
    ASSERT_EQ(3, store.knownFiles().count());
    FileMeta* tiny = store.knownFiles().findByName("tiny");
    FileMeta* c = store.knownFiles().findByName("crumbs");
    FileMeta* two = store.knownFiles().findByName("two parts");
    ASSERT_TRUE(tiny && c && two);
    EXPECT_EQ(10u, tiny->size());
    EXPECT_EQ(1700000000u, tiny->date());
    EXPECT_EQ(std::string(32, 'a'), tiny->fileHash().toHexString());
    EXPECT_EQ(1, tiny->intTag("\x13"));
    EXPECT_FLOAT_EQ(2.25f, c->floatTag("# Sent"));
    EXPECT_TRUE(c->hasCrumbHashes());
    EXPECT_EQ(0x0101010101010101ull, c->crumbHash(0));
    EXPECT_EQ(0x0202020202020202ull, c->crumbHash(1));
    ASSERT_TRUE(two->hasPartHashes());
    EXPECT_EQ(hex(p2), two->partHash(1)->toHexString());
    EXPECT_EQ(0x1515151515151515ull, two->crumbHash(20));
    EXPECT_EQ("", ui.printed());

    // Written back, Python reads the same text.
    ASSERT_TRUE(store.AccessGateway::save());
    // Comparing whole texts also fixes the order of records and tags, so the input above has to be
    // written in the order save() uses.
    EXPECT_EQ(text, pythonKnown(path("known.met")));
}

TEST_F(KnownFilesTest, OnlyAFirstLargeRecordWithoutCrumbHashesMakesTheListOld) {
    auto large = [](const char* name, bool crumbs) {
        // kCrumb + 1 is the smallest size with two crumbs, the smallest for which "none" can mean
        // a missing set. The small record has exactly kCrumb bytes, so it says nothing about the
        // list's age.
        std::string text = "record 5 " + std::string(32, 'c') + "\ntag 2 01 " + hex(name) + "\ntag 3 02 " +
                           std::to_string(kCrumb + 1) + "\ncrumbs ";
        return text + (crumbs ? "0101010101010101,0202020202020202" : "none") + "\n";
    };
    std::string small = recordText(5, std::string(32, 'd'), "small", kCrumb, "", nullptr);
    // In the first case b lacks crumb hashes, but a comes before it and has them, so all 3 records
    // load. In the last case a lacks them, and the whole list is refused although b has its set.
    struct {
        const char* name;
        std::string records;
        int count;
        bool old;
    } cases[] = {
        {"first large has crumbs", small + large("a", true) + large("b", false), 3, false},
        {"all of one crumb or less", small + small, 2, false},
        {"first large has none", small + large("a", false) + large("b", true), 3, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pythonKnownFile(path("known.met"), "records " + std::to_string(c.count) + "\n" + c.records);
        ui.clear();
        // A new store for each case, so the count cannot include records from the case before.
        BCPAccessGateway fresh(&published, &hash);
        fresh.AccessGateway::load();
        EXPECT_EQ(c.old ? 0 : c.count, fresh.knownFiles().count());
        EXPECT_EQ(c.old ? "Old known.met" : "", ui.printed());
    }
}

TEST_F(KnownFilesTest, ADamagedFileFallsBackToItsBackupAndAMissingOneLoadsNothing) {
    // Neither known.met nor a backup exists yet, so this load has to leave the list empty.
    store.AccessGateway::load();
    EXPECT_EQ(0, store.knownFiles().count());
    std::string text = "records 1\n" + recordText(9, std::string(32, 'e'), "kept", 77, "", nullptr);
    pythonKnownFile(path("known.met.bak"), text);
    // The explicit length 6 is needed because the bytes contain zeros; without it the string would
    // end at the first one. Six bytes cannot hold even one record's hash.
    vxtest::write_file(path("known.met"), std::string("\x0e\x05\x00\x00\x00\x02", 6));
    store.AccessGateway::load();
    ASSERT_EQ(1, store.knownFiles().count());
    EXPECT_STREQ("kept", static_cast<FileMeta*>(store.knownFiles().get(0))->fileName());
}

TEST_F(KnownFilesTest, SaveThatCannotBeWrittenWholeLeavesBothFilesAsTheyWere) {
    pythonKnownFile(path("known.met"), "records 1\n" + recordText(1, std::string(32, '1'), "old", 5, "", nullptr));
    pythonKnownFile(path("known.met.bak"),
                    "records 1\n" + recordText(2, std::string(32, '2'), "older", 6, "", nullptr));
    // Both files are read before the failing save, and compared as hex so that a mismatch prints
    // legibly.
    const std::string main = vxtest::read_file(path("known.met"));
    const std::string backup = vxtest::read_file(path("known.met.bak"));
    {
        zu_mutex_guard hold(store.knownMutex());
        for (int i = 0; i < 50; ++i) {
            FileMeta* m = new FileMeta;
            m->setFileName(("record number " + std::to_string(i)).c_str());
            m->setSize(100);
            store.knownFiles().add(m);
        }
    }
    {
        // 50 records in about 2,500 bytes are some 50 bytes each, so writing stops near the
        // twentieth. The inner block ends the limit before the save that must succeed.
        vxtest::FileSizeLimit limit(1000);  // the new list takes about 2,500 bytes
        EXPECT_FALSE(store.AccessGateway::save());
    }
    EXPECT_EQ(hex(main), hex(vxtest::read_file(path("known.met"))));
    EXPECT_EQ(hex(backup), hex(vxtest::read_file(path("known.met.bak"))));
    EXPECT_FALSE(vxtest::file_exists(path("known.met.tmp")));
    EXPECT_EQ("ERROR: Serializable::saveList()3\n", ui.errors());
    EXPECT_TRUE(store.AccessGateway::save());
    // The second save differs from the old file, so the failed one did not cost the store its new
    // records.
    EXPECT_NE(hex(main), hex(vxtest::read_file(path("known.met"))));
}

// ---- kills during repeated saves ----

constexpr int kRecords = 400;

// The child: a list of records with part and crumb hashes, saved again and
// again with every date set to the save's number.
TEST(KnownFilesSaveChild, DISABLED_SavesInALoop) {
    // The parent test passes the folder in the environment; without the variable the child stops
    // here before writing anything.
    const char* folder = getenv(kSaveFolderVariable);
    ASSERT_TRUE(folder);
    ASSERT_EQ(0, chdir(folder));
    AppUI::setCurrent(nullptr);
    vxtest::CountingPacer unpaced;
    HashThread hash(&unpaced);
    BCPAccessGateway store(nullptr, &hash);
    store.AccessGateway::load();
    // Numbering goes on from the date found on disk. If a child is killed after save 57, the next
    // starts with 58; starting again at 1 would look to the parent like a lost save.
    uint32_t n = store.knownFiles().count() ? static_cast<FileMeta*>(store.knownFiles().get(0))->date() : 0;
    store.knownFiles().deleteAll();
    // 2 * kPart + 1 bytes give 3 parts and 41 crumbs, so every record copied from the sample
    // carries both hash sets, and hashing is done once.
    makeFile("sample", 2 * kPart + 1, 7);
    FileMeta* sample = hash.hashFile("sample");
    ASSERT_NE(nullptr, sample);
    for (int i = 0; i < kRecords; ++i) {
        FileMeta* m = new FileMeta(*sample);
        m->setFileName(("file " + std::to_string(i)).c_str());
        store.knownFiles().add(m);
    }
    delete sample;
    for (int saves = 1;; ++saves) {
        ++n;
        // One date for all records lets the reader recognise a list mixed from two saves.
        for (int i = 0; i < kRecords; ++i) static_cast<FileMeta*>(store.knownFiles().get(i))->setDate(n);
        ASSERT_TRUE(store.AccessGateway::save());
        printf("saved %d\n", saves);
        // Output that does not go to a terminal is normally held in a buffer, and a kill would
        // lose it. Flushing sends each line out right after its save.
        fflush(stdout);
    }
}

TEST_F(KnownFilesTest, KilledWhileSavingLeavesAFileOrBackupWithAWholeList) {
    vxtest::KillLoopOptions loop;
    loop.argv = vxtest::child_test_argv("KnownFilesSaveChild.DISABLED_SavesInALoop");
    loop.child.env[kSaveFolderVariable] = root();
    loop.rounds = 30;
    uint32_t last = 0;
    vxtest::KillLoopResult result = vxtest::kill_loop(loop, [&](int) -> std::string {
        // A new reader each time sees only what is on disk, through the same load() that can fall
        // back to the backup.
        BCPAccessGateway reader(nullptr, &hash);
        reader.AccessGateway::load();
        FileList& list = reader.knownFiles();
        if (list.count() != kRecords) return "read " + std::to_string(list.count()) + " records";
        uint32_t n = static_cast<FileMeta*>(list.get(0))->date();
        for (int i = 0; i < kRecords; ++i) {
            FileMeta* m = static_cast<FileMeta*>(list.get(i));
            if (m->date() != n) return "records of two saves";
            if (std::string("file ") + std::to_string(i) != m->fileName()) return "record " + std::to_string(i);
            if (!m->hasPartHashes() || !m->hasCrumbHashes()) return "hash sets lost";
        }
        // Every announced save is kept: the list never goes back.
        if (n <= last) return "went back to save " + std::to_string(n);
        last = n;
        return "";
    });
    EXPECT_EQ("", result.failure);
    // Without this check, a loop that ended early with no failure text would pass.
    EXPECT_EQ(loop.rounds, result.rounds);
}

} // namespace
