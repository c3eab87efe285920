#include "transfer/partialfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/filehash.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_state_files.h"
#include "tests/support/download_blocks.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/kill_loop.h"
#include "tests/support/sandbox.h"
#include "transfer/download.h"
#include "transfer/partfolder.h"
#include "transfer/transferprefs.h"
#include "zumin/file/file.h"

namespace {

constexpr uint32_t kPart = kPartSize;
// A part is 20 crumbs, so crumb 20 is the first crumb of the second part; the tests below use that
// index.
constexpr uint32_t kCrumb = kCrumbSize;
// Two whole parts, then three crumbs and a piece: 44 crumbs.
constexpr uint32_t kSize = 2 * kPart + 3 * kCrumb + 12345;

// Deterministic bytes, so a failure repeats. The seed shifts the sequence by 7919 positions per
// step, so two seeds give different contents of the same length.
std::string pattern(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        uint32_t x = static_cast<uint32_t>(i + seed * 7919u) * 2654435761u;
        // The shifts bind tighter than the xor, so two separate bit ranges of x are mixed into one
        // byte.
        s[i] = static_cast<char>(x >> 24 ^ x >> 11);
    }
    return s;
}

// The owning download, as far as the partial file calls it.
class DownloadDouble : public Download {
public:
    void pause() override {}
    void crumbDone(unsigned crumb) override { done.push_back(crumb); }
    bool isPaused() const override { return paused; }
    // Saving stores this value in the record, where the save and load test expects to find the 2
    // again.
    int priority() const override { return 2; }
    std::vector<unsigned> done;
    bool paused = false;
};

// Partial files are reference counted, so the smart pointer gives back its reference instead of
// deleting the object.
struct Release {
    void operator()(PartialFile* p) const { p->release(); }
};
using PartialPtr = std::unique_ptr<PartialFile, Release>;

// Takes the reference that Release later gives back. Without the retain, the release at the end of
// the scope would have no matching reference.
PartialPtr hold(PartialFile* p) {
    p->retain();
    return PartialPtr(p);
}

// The record of a local file as hashing makes it.
FileMeta recordOf(const std::string& path, const char* name) {
    HashState state;
    FileMeta meta(path.c_str(), &state);
    // hashStep does one piece of work per call and returns true while more remains, so the empty
    // loop runs the hashing to its end.
    while (meta.hashStep(&state)) {
    }
    // The name is set apart from the path: the fixture hashes source.bin but the record says
    // film.avi, and that is the name the finished file gets.
    meta.setFileName(name);
    return meta;
}

// The caller owns the returned file object. Callers declare the string before the pointer that
// holds the file, so the buffer is destroyed last.
zu_ram_file_class* ramOf(std::string& bytes) {
    return new zu_ram_file_class(&bytes[0], static_cast<unsigned>(bytes.size()), 0);
}

// Copies the range into a file of its own, so position 0 of the source matches offset start of the
// download. The result is that of write(): true while the download still lacks bytes, false once
// nothing is missing.
bool writeBlock(PartialFile& p, const std::string& data, uint32_t start, uint32_t end) {
    std::string bytes = data.substr(start, end - start);
    std::unique_ptr<zu_ram_file_class> src(ramOf(bytes));
    return p.write(src.get(), start, end);
}

// Returns the exit status of cmp: 0 when the files are identical, 1 when they differ, more when
// one cannot be read.
int cmpFiles(const std::string& a, const std::string& b) {
    return vxtest::run_child({"cmp", a, b}).status;
}

// The partial files are locals of the test bodies, so they are released before the fixture members
// they point to, such as the download, are destroyed.
class PartialFileTest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        temp = path("temp");
        incoming = path("incoming");
        std::filesystem::create_directories(temp);
        std::filesystem::create_directories(incoming);
        // The preferences and the name counter are process-wide, so each test has to point them at
        // its own sandbox before it creates a partial file.
        TransferPrefs::instance().setTempFolder(temp.c_str());
        TransferPrefs::instance().setIncomingFolder(incoming.c_str());
        // With the counter at 0 and an empty temp folder the first file is named 1.part, a name
        // most tests write out in full.
        tempNameCounter().counter = 0;
        data = pattern(kSize);
        source = path("source.bin");
        vxtest::write_file(source, data);
        record = recordOf(source, "film.avi");
    }

    // Uses EXPECT because the ASSERT macros need a function returning void. A test that gets a
    // file whose create() failed therefore still runs on.
    PartialPtr created() {
        PartialPtr p = hold(new PartialFile(&download));
        EXPECT_TRUE(p->create(&record, incoming.c_str(), nullptr));
        return p;
    }

    // The stored record as the pool's loader reads it: format byte, then
    // the disk form, the path the metadata file's.
    bool readMet(const std::string& met, FileMeta& out) {
        std::string bytes = vxtest::read_file(met);
        // The cast matters where char is signed: there the stored byte 0xE0 reads as -32 and would
        // never equal 0xE0.
        if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != 0xE0) return false;
        std::string body = bytes.substr(1);
        std::unique_ptr<zu_ram_file_class> f(ramOf(body));
        if (!out.fromDisk(f.get())) return false;
        // load() takes the name of the data file from this path, so a record read from disk must
        // be told where it came from.
        out.setPath(met.c_str());
        return true;
    }

    // Returns null when load() refuses the record. The partial file made for the attempt is then
    // released on the way out.
    PartialPtr loaded(const std::string& met) {
        FileMeta stored;
        EXPECT_TRUE(readMet(met, stored));
        PartialPtr p = hold(new PartialFile(&download));
        if (!p->load(&stored)) return nullptr;
        return p;
    }

    std::string temp, incoming, source, data;
    FileMeta record;
    DownloadDouble download;
    vxtest::CaptureUI ui;
};

TEST_F(PartialFileTest, BlocksInRandomOrderWithDuplicatesAndOverlapsEndEqualToTheSource) {
    for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        // Brings the second round back to 1.part, which is free again because the first round's
        // completion moved it away.
        tempNameCounter().counter = 0;
        PartialPtr p = created();
        bool more = true;
        // Only the result of the last write is kept. It must be false, since by then each byte has
        // arrived at least once.
        for (auto [s, e] : vxtest::shuffledBlocks(kSize, seed)) more = writeBlock(*p, data, s, e);
        EXPECT_FALSE(more);
        EXPECT_TRUE(p->isEmpty());
        for (unsigned i = 0; i < p->verifiedParts().count(); ++i) EXPECT_TRUE(p->verifiedParts().get(i)) << i;
        // The temporary buffer lives until the end of the full expression, long enough for the 100
        // bytes of [5, 105).
        EXPECT_EQ(0, p->read(&std::string(100, '\0')[0], 5, 105));
        EXPECT_EQ(std::string(temp + "/1.part"), p->meta()->path().c_str());

        p->setState(PartialFile::kCompleting);
        ASSERT_TRUE(p->complete()) << ui.errors();
        // The film.avi of the first round still stands in the incoming folder, so the second
        // round's file gets the next free name, 2_film.avi.
        std::string finished = incoming + (seed == 1 ? "/film.avi" : "/2_film.avi");
        EXPECT_EQ(0, cmpFiles(source, finished));
        EXPECT_FALSE(vxtest::file_exists(temp + "/1.part.met"));
        EXPECT_FALSE(vxtest::file_exists(temp + "/1.part"));
    }
}

// Verified bytes win over later ones. A block that is partly new still has to deliver its new
// part, so the second write lands only from kCrumb onwards.
TEST_F(PartialFileTest, ADuplicateBlockOverVerifiedBytesLeavesTheFileUnchanged) {
    PartialPtr p = created();
    writeBlock(*p, data, 0, kCrumb);
    ASSERT_TRUE(p->verifiedCrumbs().get(0));
    std::string before = vxtest::read_file(temp + "/1.part");
    int64_t transferred = p->transferred();

    // Other bytes for the same range and a range reaching into the gap.
    std::string other = pattern(kSize, 99);
    writeBlock(*p, other, 0, kCrumb);
    // Covers the last 1000 verified bytes of crumb 0 and the first 1000 missing bytes of crumb 1.
    writeBlock(*p, other, kCrumb - 1000, kCrumb + 1000);
    std::string after = vxtest::read_file(temp + "/1.part");
    EXPECT_EQ(before, after.substr(0, before.size()));
    EXPECT_EQ(other.substr(kCrumb, 1000), after.substr(kCrumb, 1000));
    // The counter measures bytes received, not bytes stored: the full kCrumb of the duplicate and
    // all 2000 bytes of the overlapping block are added, though only 1000 of them reached the
    // file.
    EXPECT_EQ(transferred + kCrumb + 2000, p->transferred());
    EXPECT_FALSE(p->corruptSeen());
}

// A refused write returns true, as the download still needs bytes, and is refused before anything
// is read: the source stays at position 0, the single gap remains, and the data file stays empty.
// The short source holds one byte less than its range, and the range past the end crosses it by 10
// bytes.
TEST_F(PartialFileTest, RefusedWritesChangeNothing) {
    struct Case {
        const char* what;
        uint32_t start, end;
        uint32_t sourceBytes;  // bytes the source holds
    };
    const Case cases[] = {
        {"longer than a part", 100, 100 + kPart + 1, kPart + 1},
        {"short source", 0, kCrumb, kCrumb - 1},
        {"past the end", kSize - 10, kSize + 10, 20},
        {"empty", 500, 500, 10},
    };
    PartialPtr p = created();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = data.substr(0, c.sourceBytes);
        std::unique_ptr<zu_ram_file_class> src(ramOf(bytes));
        EXPECT_TRUE(p->write(src.get(), c.start, c.end));
        EXPECT_EQ(0u, src->tell());
        EXPECT_EQ(1, p->count());
        EXPECT_EQ(0, p->transferred());
        EXPECT_EQ(0u, std::filesystem::file_size(temp + "/1.part"));
    }
}

// The second block starts 1000 bytes before the border and ends one crumb after it. It completes
// part 0 and crumb 20 together, so the first remaining gap starts at kPart + kCrumb.
TEST_F(PartialFileTest, ARangeOverAPartBorderIsTwoWritesEachVerified) {
    PartialPtr p = created();
    writeBlock(*p, data, 0, kPart - 1000);
    EXPECT_FALSE(p->verifiedParts().get(0));
    writeBlock(*p, data, kPart - 1000, kPart + kCrumb);
    EXPECT_TRUE(p->verifiedParts().get(0));
    EXPECT_TRUE(p->verifiedCrumbs().get(20));
    EXPECT_EQ(std::vector<uint32_t>({kPart + kCrumb}), std::vector<uint32_t>({p->snapshot()[0].start}));
}

// Damage costs one crumb, not the whole part, when the crumb hashes are known. The record here was
// made by hashing the source, so it can tell which of the 20 crumbs is wrong.
TEST_F(PartialFileTest, ACorruptPartGivesBackExactlyItsRange) {
    std::string bad = data;
    // Offset 5 of the second part lies in crumb 20, so that crumb alone must fail.
    bad[kPart + 5] ^= 1;
    PartialPtr p = hold(new PartialFile(&download));
    ASSERT_TRUE(p->create(&record, incoming.c_str(), nullptr));
    for (uint32_t at = kPart; at < 2 * kPart; at += kCrumb) writeBlock(*p, bad, at, at + kCrumb);
    // The crumb with the flipped byte failed; the rest of the part stands.
    EXPECT_TRUE(p->corruptSeen());
    EXPECT_FALSE(p->verifiedCrumbs().get(20));
    EXPECT_TRUE(p->verifiedCrumbs().get(21));
    EXPECT_TRUE(p->overlaps(kPart, kPart + kCrumb));
    EXPECT_FALSE(p->overlaps(kPart + kCrumb, 2 * kPart));
    // The failed crumb is taken off the counter again: 20 crumbs came in and 19 count.
    EXPECT_EQ(int64_t(kPart) - kCrumb, p->transferred());
}

TEST_F(PartialFileTest, SaveAndLoadKeepGapsTransferredAndSettings) {
    PartialPtr p = created();
    writeBlock(*p, data, 0, kCrumb);
    writeBlock(*p, data, kPart, kPart + 5000);
    download.paused = true;
    ASSERT_TRUE(p->save(&download));
    std::vector<Gap> gaps = p->snapshot();
    int64_t transferred = p->transferred();
    // Releases the first object before its files are opened by a second one. The gaps and the
    // counter were copied above for the comparison.
    p.reset();

    FileMeta stored;
    ASSERT_TRUE(readMet(temp + "/1.part.met", stored));
    EXPECT_EQ(2, stored.intTag("\x18"));
    EXPECT_EQ(1, stored.intTag("\x14"));
    PartialPtr q = hold(new PartialFile(&download));
    ASSERT_TRUE(q->load(&stored)) << ui.printed() << ui.errors();
    std::vector<Gap> back = q->snapshot();
    ASSERT_EQ(gaps.size(), back.size());
    for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_EQ(gaps[i].start, back[i].start);
        EXPECT_EQ(gaps[i].end, back[i].end);
    }
    EXPECT_EQ(transferred, q->transferred());
    // load() moves the transferred count and the data file name into the object and drops their
    // tags, so the record in memory holds no second, ageing copy.
    EXPECT_EQ(nullptr, q->meta()->findTag("\x08"));
    EXPECT_EQ(nullptr, q->meta()->findTag("\x12"));
}

// Tags hold 32-bit signed integers, so a count above 2147483647 is stored as a negative number.
// 3000000000 becomes -1294967296 and must come back as 3000000000.
TEST_F(PartialFileTest, PartTransIsReadBackUnsigned) {
    PartialPtr p = created();
    ASSERT_TRUE(p->save(&download));
    p.reset();
    FileMeta stored;
    ASSERT_TRUE(readMet(temp + "/1.part.met", stored));
    int32_t big = static_cast<int32_t>(3000000000u);
    stored.setOrAddTag("\x08", &big, MetaTag::kInt);
    PartialPtr q = hold(new PartialFile(&download));
    ASSERT_TRUE(q->load(&stored));
    EXPECT_EQ(int64_t(3000000000u), q->transferred());
}

// The metadata file's own name decides: with a 7.part tag and the path 1.part.met, the data file
// is 1.part. The tag serves only when the record has no path. A tag that is not a plain name fails
// the load even when the path alone would do, and so does film.avi.met beside a good tag.
TEST_F(PartialFileTest, TheDataFileIsNamedByTheMetadataFileAndAPlainName) {
    struct Case {
        const char* tempFileName;  // null: no tag
        const char* metName;       // null: the record has no path
        bool loads;
        const char* dataName;
    };
    const Case cases[] = {
        {nullptr, "1.part.met", true, "1.part"},
        {"1.part", "1.part.met", true, "1.part"},
        {"7.part", "1.part.met", true, "1.part"},
        {"../../etc/passwd", "1.part.met", false, nullptr},
        {"1.part/../x", "1.part.met", false, nullptr},
        {"1.part", nullptr, true, "1.part"},
        {nullptr, nullptr, false, nullptr},
        {"1.part", "film.avi.met", false, nullptr},
    };
    PartialPtr p = created();
    ASSERT_TRUE(p->save(&download));
    p.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tempFileName ? c.tempFileName : "-") + " " + (c.metName ? c.metName : "-"));
        FileMeta stored;
        ASSERT_TRUE(readMet(temp + "/1.part.met", stored));
        // Clears the name that save() stored, so a null in the table really means a record without
        // the tag.
        stored.removeTag("\x12");
        if (c.tempFileName) stored.setOrAddTag("\x12", c.tempFileName, MetaTag::kString);
        stored.setPath(c.metName ? (temp + "/" + c.metName).c_str() : "");
        PartialPtr q = hold(new PartialFile(&download));
        EXPECT_EQ(c.loads, q->load(&stored));
        if (c.loads) {
            EXPECT_STREQ(c.dataName, q->dataFileName().c_str());
        }
    }
}

// The stored folder is resolved, then kept only if it lies under the incoming folder. Otherwise
// the load still succeeds and the target falls back to the incoming folder itself, shown by an
// empty relative path. /sub/new/deeper is accepted though only /sub exists, while /link/new is
// refused because the symbolic link leads outside.
TEST_F(PartialFileTest, TheTargetFolderStaysUnderTheIncomingFolder) {
    std::filesystem::create_directories(incoming + "/sub");
    std::filesystem::create_directories(path("outside"));
    std::filesystem::create_directory_symlink(path("outside"), incoming + "/link");
    struct Case {
        const char* dd;
        const char* relative;
    };
    const Case cases[] = {
        {"/sub", "/sub"},
        {"/sub/new/deeper", "/sub/new/deeper"},
        {"/./sub/x/..", "/sub"},
        {"/../outside", ""},
        {"/sub/../../outside", ""},
        {"/link", ""},
        {"/link/new", ""},
        {"sibling", ""},
        {"\\..\\outside", ""},
    };
    PartialPtr p = created();
    ASSERT_TRUE(p->save(&download));
    p.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dd);
        FileMeta stored;
        ASSERT_TRUE(readMet(temp + "/1.part.met", stored));
        stored.setOrAddTag("dd", c.dd, MetaTag::kString);
        PartialPtr q = hold(new PartialFile(&download));
        ASSERT_TRUE(q->load(&stored));
        EXPECT_STREQ(c.relative, q->relativeTargetFolder().c_str());
        EXPECT_EQ(incoming + c.relative, q->targetFolder().c_str());
    }
}

// Two saves come first because the backup holds the state before the latest save. A further block
// then makes the state differ from both files, so a save that touched either of them would show.
TEST_F(PartialFileTest, AFailedSaveLeavesTheMetadataFileAndItsBackupAsTheyWere) {
    PartialPtr p = created();
    ASSERT_TRUE(p->save(&download));
    writeBlock(*p, data, 0, kCrumb);
    ASSERT_TRUE(p->save(&download));
    std::string met = temp + "/1.part.met";
    std::string metBytes = vxtest::read_file(met), bakBytes = vxtest::read_file(met + ".bak");
    ASSERT_FALSE(bakBytes.empty());
    writeBlock(*p, data, kCrumb, 2 * kCrumb);
    ui.clear();
    {
        // The extra block keeps the limit object alive for this one save.
        vxtest::FileSizeLimit limit(10);
        EXPECT_FALSE(p->save(&download));
    }
    EXPECT_NE(std::string::npos, ui.errors().find("ERROR: partial info not saved: " + met)) << ui.errors();
    EXPECT_EQ(metBytes, vxtest::read_file(met));
    EXPECT_EQ(bakBytes, vxtest::read_file(met + ".bak"));
    EXPECT_FALSE(vxtest::file_exists(met + ".tmp"));
}

// A peer's list of part hashes is checked against the file hash before it is taken over. A refused
// list leaves the hashes unknown, and a correct one can still be read afterwards.
TEST_F(PartialFileTest, PartHashesFromAPeerCountOnlyWhenTheyMatchTheFileHash) {
    // A record that knows the file hash but not yet its part hashes.
    FileMeta bare;
    bare.setFileName("film.avi");
    bare.setSize(kSize);
    bare.setFileHash(record.fileHash());
    PartialPtr p = hold(new PartialFile(&download));
    ASSERT_TRUE(p->create(&bare, incoming.c_str(), nullptr));
    ASSERT_FALSE(p->hashesKnown());

    zuSelfCleaningRamFile good;
    ASSERT_TRUE(record.writePartHashList(&good));
    std::string bad(good.memory_at(0), good.size());
    bad[5] ^= 0x40;  // inside the first part hash
    std::unique_ptr<zu_ram_file_class> badFile(ramOf(bad));
    EXPECT_FALSE(p->readPartHashes(badFile.get()));
    EXPECT_FALSE(p->hashesKnown());
    // Writing the list left the position at its end, and reading starts from the current position.
    good.seek(0);
    EXPECT_TRUE(p->readPartHashes(&good));
    EXPECT_TRUE(p->hashesKnown());
}

// Tries the plain name first, then the prefixes 2_ to 99_, and never overwrites. Only the last
// component of the wanted name counts, so dir/x.avi becomes x.avi.
TEST_F(PartialFileTest, MoveToFolderNeverReplacesAFile) {
    struct Case {
        std::vector<std::string> present;
        std::string expected;  // empty: the move fails
    };
    const std::vector<Case> cases = {
        {{}, "x.avi"},
        {{"x.avi", "2_x.avi"}, "3_x.avi"},
        {[] {
             std::vector<std::string> all = {"x.avi"};
             for (int k = 2; k <= 99; ++k) all.push_back(std::to_string(k) + "_x.avi");
             return all;
         }(),
         ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string folder = path("target" + std::to_string(n++));
        std::filesystem::create_directories(folder);
        for (const std::string& name : c.present) vxtest::write_file(folder + "/" + name, "old " + name);
        std::string from = path("moving");
        vxtest::write_file(from, "new");
        zu_str out;
        bool moved = moveToFolder(from.c_str(), "dir/x.avi", folder.c_str(), out);
        EXPECT_EQ(!c.expected.empty(), moved);
        for (const std::string& name : c.present) EXPECT_EQ("old " + name, vxtest::read_file(folder + "/" + name));
        if (moved) {
            EXPECT_EQ(folder + "/" + c.expected, out.c_str());
            EXPECT_EQ("new", vxtest::read_file(out.c_str()));
        } else {
            // After a failed move the output names the old path, so the caller still knows where
            // the data is.
            EXPECT_EQ(from, out.c_str());
            EXPECT_EQ("new", vxtest::read_file(from));
        }
    }
}

// The name is cut to its last component, control characters are dropped, the dots of a bare ..
// become underscores, and an empty result becomes a single underscore. 300 characters shrink to
// 255, the usual limit for one name on Linux file systems.
TEST_F(PartialFileTest, FinishedFileNamesAreOneBoundedComponent) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"..", "__"},
        {"a/../..", "__"},
        {"bad\x01\x1f\x7fname", "badname"},
        {"", "_"},
        {std::string(300, 'n'), std::string(255, 'n')},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string folder = path("names" + std::to_string(n++));
        std::filesystem::create_directories(folder);
        std::string from = path("moving");
        vxtest::write_file(from, "x");
        zu_str out;
        ASSERT_TRUE(moveToFolder(from.c_str(), c.name.c_str(), folder.c_str(), out));
        EXPECT_EQ(folder + "/" + c.expected, out.c_str());
    }
}

// A metadata file without its data file can mean that the download finished but the deletion did
// not. It is removed only when a finished file of the recorded size is there; otherwise it is
// kept, because it may be all that is left of the download.
TEST_F(PartialFileTest, AMetadataFileOfAFinishedDownloadIsRemovedAtLoad) {
    PartialPtr p = created();
    for (uint32_t at = 0; at < kSize; at += kCrumb) writeBlock(*p, data, at, std::min(kSize, at + kCrumb));
    ASSERT_TRUE(p->save(&download));
    std::string met = temp + "/1.part.met";
    std::string metBytes = vxtest::read_file(met);
    p->setState(PartialFile::kCompleting);
    ASSERT_TRUE(p->complete());
    p.reset();
    EXPECT_FALSE(vxtest::file_exists(met));

    // As after a stop between the move and the deletion.
    vxtest::write_file(met, metBytes);
    EXPECT_EQ(nullptr, loaded(met));
    EXPECT_FALSE(vxtest::file_exists(met));

    // Data gone and no finished file of its size: kept and reported.
    vxtest::write_file(met, metBytes);
    // Five bytes instead of kSize, so this file cannot pass for the finished download though the
    // name fits.
    vxtest::write_file(incoming + "/film.avi", "other");
    ui.clear();
    EXPECT_EQ(nullptr, loaded(met));
    EXPECT_TRUE(vxtest::file_exists(met));
    EXPECT_NE(std::string::npos, ui.printed().find("not found.")) << ui.printed();
}

// With film.avi and all its numbered names taken, complete() has to fail without losing anything:
// the whole data file stays in the temp folder and the metadata file stays beside it.
TEST_F(PartialFileTest, AFileThatCannotBeMovedKeepsItsDataAndMetadata) {
    vxtest::write_file(incoming + "/film.avi", "old");
    for (int k = 2; k <= 99; ++k) vxtest::write_file(incoming + "/" + std::to_string(k) + "_film.avi", "old");
    PartialPtr p = created();
    for (uint32_t at = 0; at < kSize; at += kCrumb) writeBlock(*p, data, at, std::min(kSize, at + kCrumb));
    ASSERT_TRUE(p->save(&download));
    p->setState(PartialFile::kCompleting);
    EXPECT_FALSE(p->complete());
    EXPECT_NE(std::string::npos, ui.errors().find("could not be moved to")) << ui.errors();
    EXPECT_TRUE(vxtest::file_exists(temp + "/1.part.met"));
    EXPECT_EQ(0, cmpFiles(source, temp + "/1.part"));
    EXPECT_EQ("old", vxtest::read_file(incoming + "/99_film.avi"));
}

// The counter starts at 0 in each run, so names left by an earlier run must be skipped by looking
// in the folder.
TEST_F(PartialFileTest, TheFirstDownloadOfARunTakesTheLowestFreeNumber) {
    vxtest::write_file(temp + "/1.part", "");
    vxtest::write_file(temp + "/2.part", "");
    PartialPtr p = created();
    EXPECT_STREQ("3.part", p->dataFileName().c_str());
    ASSERT_TRUE(p->save(&download));
    EXPECT_TRUE(vxtest::file_exists(temp + "/3.part.met"));
}

// A range is readable only if no gap touches it: [100, 2100) lies within crumb 0, while the second
// range runs 1000 bytes into the gap. Once the file is completing, even the range that was
// readable before is refused.
TEST_F(PartialFileTest, ReadsAnswerByGapsAndState) {
    PartialPtr p = created();
    writeBlock(*p, data, 0, kCrumb);
    std::string buffer(2000, '\0');
    EXPECT_EQ(PartialFile::kReadDone, p->read(&buffer[0], 100, 2100));
    EXPECT_EQ(data.substr(100, 2000), buffer);
    EXPECT_EQ(PartialFile::kReadUnavailable, p->read(&buffer[0], kCrumb - 1000, kCrumb + 1000));
    p->setState(PartialFile::kCompleting);
    EXPECT_EQ(1, p->read(&buffer[0], 100, 2100));
}

// A late save must fail; otherwise it would recreate a metadata file for data that has already
// left the temp folder.
TEST_F(PartialFileTest, ASaveAfterCompletionWritesNothing) {
    PartialPtr p = created();
    for (uint32_t at = 0; at < kSize; at += kCrumb) writeBlock(*p, data, at, std::min(kSize, at + kCrumb));
    p->setState(PartialFile::kCompleting);
    ASSERT_TRUE(p->complete());
    EXPECT_FALSE(p->save(&download));
    EXPECT_FALSE(vxtest::file_exists(temp + "/1.part.met"));
}

}  // namespace

namespace {

using vxtest::gapText;

// Writes every missing range of p from data.
void fillGaps(PartialFile& p, const std::string& data) {
    // The qualified name picks the shared helper; the unqualified one would mean this function.
    vxtest::fillGaps(p, [&](uint32_t start, uint32_t end) { writeBlock(p, data, start, end); });
}

} // namespace

// The metadata file can promise more than the disk holds. load() compares it with the real length
// of the data file and marks everything past that length as missing, beside the gap that was
// stored.
TEST_F(PartialFileTest, AfterAPowerLossTheLostRangesAreMissingAndTheFileCompletes) {
    PartialPtr p = created();
    for (uint32_t at = 0; at < kSize; at += kCrumb)
        if (at != kCrumb) writeBlock(*p, data, at, std::min(kSize, at + kCrumb));
    ASSERT_TRUE(p->save(&download));
    p.reset();
    // The data file lost its tail: the metadata file claims bytes it lacks.
    const uint32_t held = kPart + 1000;
    ASSERT_EQ(0, truncate((temp + "/1.part").c_str(), held));
    PartialPtr q = loaded(temp + "/1.part.met");
    ASSERT_TRUE(q);
    // Crumb 1 was never written, and the data file now ends 1000 bytes into the second part, so
    // two gaps are expected.
    EXPECT_EQ("[" + std::to_string(kCrumb) + "," + std::to_string(2 * kCrumb) + ")[" + std::to_string(held) + "," +
                  std::to_string(kSize) + ")",
              gapText(*q));
    // Checks the loaded bytes again before the gaps are filled, as the tail of the file was lost
    // after the save.
    q->verifyParts();
    fillGaps(*q, data);
    ASSERT_TRUE(q->isEmpty());
    q->setState(PartialFile::kCompleting);
    ASSERT_TRUE(q->complete()) << ui.errors();
    EXPECT_EQ(0, cmpFiles(source, incoming + "/film.avi"));
}

TEST_F(PartialFileTest, ADataFileLongerThanTheRecordIsCutAndCompletes) {
    PartialPtr p = created();
    writeBlock(*p, data, 0, kCrumb);
    ASSERT_TRUE(p->save(&download));
    p.reset();
    {
        FILE* f = fopen((temp + "/1.part").c_str(), "r+b");
        ASSERT_TRUE(f);
        // Seeking past the end and writing makes the file grow to 14 bytes beyond kSize + 5000,
        // with a hole before the text.
        fseek(f, kSize + 5000, SEEK_SET);
        fputs("not the file's", f);
        fclose(f);
    }
    PartialPtr q = loaded(temp + "/1.part.met");
    ASSERT_TRUE(q);
    // The surplus is cut during the load. Left in place, it would end up in the finished file and
    // make it differ from the source.
    EXPECT_EQ(kSize, std::filesystem::file_size(temp + "/1.part"));
    fillGaps(*q, data);
    q->setState(PartialFile::kCompleting);
    ASSERT_TRUE(q->complete()) << ui.printed() << ui.errors();
    EXPECT_EQ(0, cmpFiles(source, incoming + "/film.avi"));
}

// Gap tags come from disk, so load() cannot rely on their ranges. A gap wholly past the end is
// dropped, one reaching over the end is cut at kSize, and empty or reversed ones such as {900,
// 300} vanish without harming the valid gap beside them.
TEST_F(PartialFileTest, StoredGapsAreClippedToTheFileAndEmptyOnesDropped) {
    struct {
        const char* label;
        std::vector<std::pair<uint32_t, uint32_t>> stored;
        std::string gaps;
    } cases[] = {
        {"the whole range", {{0, 0xFFFFFFFFu}}, "[0," + std::to_string(kSize) + ")"},
        {"past the end", {{kSize + 10, kSize + 20}, {100, 200}}, "[100,200)"},
        {"over the end", {{kSize - 10, kSize + 20}}, "[" + std::to_string(kSize - 10) + "," + std::to_string(kSize) + ")"},
        {"empty and reversed", {{5, 5}, {900, 300}, {7, 9}}, "[7,9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A data file that holds every byte: only the tags say what is missing.
        vxtest::write_file(temp + "/9.part", data);
        FileMeta stored(record);
        for (size_t k = 0; k < c.stored.size(); ++k) {
            // The tags are signed, so 0xFFFFFFFF is stored as -1 and has to be read back as the
            // unsigned value.
            int32_t s = static_cast<int32_t>(c.stored[k].first), e = static_cast<int32_t>(c.stored[k].second);
            // Gap k is a pair of tags sharing the number k: the byte 0x09 and the number hold its
            // start, 0x0A and the same number its end.
            stored.addTag(MetaTag::makeTag(MetaTag::kInt, ("\x09" + std::to_string(k)).c_str(), &s));
            stored.addTag(MetaTag::makeTag(MetaTag::kInt, ("\x0A" + std::to_string(k)).c_str(), &e));
        }
        stored.setPath((temp + "/9.part.met").c_str());
        PartialPtr q = hold(new PartialFile(&download));
        ASSERT_TRUE(q->load(&stored));
        EXPECT_EQ(c.gaps, gapText(*q));
        fillGaps(*q, data);
        EXPECT_TRUE(q->isEmpty());
    }
}

// The record must use up the body to its last byte. Bytes after it would mean that the length
// written and the length read disagree.
TEST_F(PartialFileTest, TheMetadataFileIsExactlyItsRecord) {
    PartialPtr p = created();
    ASSERT_TRUE(p->save(&download));
    const std::string bytes = vxtest::read_file(temp + "/1.part.met");
    ASSERT_GT(bytes.size(), 1u);
    std::string body = bytes.substr(1);
    std::unique_ptr<zu_ram_file_class> f(ramOf(body));
    FileMeta stored;
    ASSERT_TRUE(stored.fromDisk(f.get()));
    EXPECT_EQ(body.size(), f->tell()) << "bytes after the record";
    FileMeta back;
    EXPECT_TRUE(PartialFile::readMetFile((temp + "/1.part.met").c_str(), 0xE0, back));
}

// A failed read says nothing about the bytes received, so the crumb goes back to missing and the
// peer's data is not called corrupt.
TEST_F(PartialFileTest, ACrumbThatCannotBeReadBackIsMissingNotCorrupt) {
    PartialPtr p = created();
    const uint32_t cs = 3 * kCrumb, ce = 4 * kCrumb;
    writeBlock(*p, data, cs + 100, ce);
    // The bytes written so far are gone from the file (cut under it).
    ASSERT_EQ(0, truncate((temp + "/1.part").c_str(), cs + 50));
    // This closes the crumb's last gap and starts the check, but the file now ends at cs + 100, so
    // the crumb cannot be read in full.
    writeBlock(*p, data, cs, cs + 100);
    EXPECT_FALSE(p->verifiedCrumbs().get(3));
    EXPECT_FALSE(p->corruptSeen());
    // The whole crumb is missing again, not just the lost tail, so one full write repairs it.
    EXPECT_EQ(p->missingBytes(cs, ce), ce - cs) << gapText(*p);
    writeBlock(*p, data, cs, ce);
    EXPECT_TRUE(p->verifiedCrumbs().get(3));
}

// For each damaged form there are three accepted ends: the file is reported, the load is refused,
// or the backup's state is loaded. A mixture of old and new gaps is a failure. The backup must
// stay as it was, since it may be the last good copy.
TEST_F(PartialFileTest, DamagedMetadataFilesLoadTheirBackupOrAreReported) {
    PartialPtr p = created();
    writeBlock(*p, data, 0, kCrumb);
    ASSERT_TRUE(p->save(&download));
    const std::string backupGaps = gapText(*p);
    const std::string backup = vxtest::read_file(temp + "/1.part.met");
    writeBlock(*p, data, kPart, kPart + kCrumb);
    ASSERT_TRUE(p->save(&download));
    const std::string good = vxtest::read_file(temp + "/1.part.met");
    const std::string goodGaps = gapText(*p);
    p.reset();
    const std::string met = temp + "/1.part.met";
    // The record's tag count follows the format, layout, date and hash.
    for (const vxtest::DamagedStateFile& d : vxtest::damaged_state_files(good, 1 + 1 + 4 + 16)) {
        SCOPED_TRACE(d.label);
        vxtest::write_file(met, d.bytes);
        vxtest::write_file(met + ".bak", backup);
        FileMeta stored;
        if (!PartialFile::readMetFile(met.c_str(), 0xE0, stored)) continue;  // reported
        PartialPtr q = hold(new PartialFile(&download));
        if (!q->load(&stored)) continue;
        const std::string gaps = gapText(*q);
        // The set may include the undamaged bytes, and those must load their own gaps and not the
        // older ones of the backup.
        if (d.bytes != good) EXPECT_EQ(backupGaps, gaps);
        else EXPECT_EQ(goodGaps, gaps);
        EXPECT_EQ(backup, vxtest::read_file(met + ".bak"));
    }
}

// A rename cannot cross file systems, so the bytes are copied through a work file in the target
// folder. That file must not take over a user's file with a similar name, and must be gone after
// success and failure alike.
TEST_F(PartialFileTest, AMoveAcrossFileSystemsKeepsAUsersFilesAndLeavesNoWorkFile) {
    const std::string other = "/dev/shm";
    struct stat a {}, b {};
    if (stat(other.c_str(), &a) != 0 || stat(root().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at " << other;
    // The process id keeps test runs going on at the same time apart, as this path lies outside
    // the sandbox.
    std::string from = other + "/vx-move-" + std::to_string(getpid());
    vxtest::write_file(from, "moved bytes");
    vxtest::write_file(incoming + "/x.avi.vxmove", "the user's own file");
    zu_str out;
    ASSERT_TRUE(moveToFolder(from.c_str(), "x.avi", incoming.c_str(), out));
    EXPECT_EQ(incoming + "/x.avi", out.c_str());
    EXPECT_EQ("moved bytes", vxtest::read_file(incoming + "/x.avi"));
    EXPECT_EQ("the user's own file", vxtest::read_file(incoming + "/x.avi.vxmove"));
    EXPECT_FALSE(vxtest::file_exists(from));
    // Every name taken: the move fails, and leaves nothing behind.
    for (int k = 2; k <= 99; ++k) vxtest::write_file(incoming + "/" + std::to_string(k) + "_x.avi", "taken");
    vxtest::write_file(from, "second");
    EXPECT_FALSE(moveToFolder(from.c_str(), "x.avi", incoming.c_str(), out));
    EXPECT_EQ("second", vxtest::read_file(from));
    // The failed move rightly left this file in place, and the sandbox does not cover it, so it is
    // deleted by hand.
    unlink(from.c_str());
    // The pattern ends in a hyphen, so the user's x.avi.vxmove does not match it.
    for (const auto& entry : std::filesystem::directory_iterator(incoming))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".vxmove-")) << entry.path();
}

// Run under strace by the test below: one save in each layout, in the
// folder VX_SYNC_DIR names.
TEST(PartialFileSyncChild, DISABLED_SavesInBothLayouts) {
    const char* dir = getenv("VX_SYNC_DIR");
    ASSERT_TRUE(dir);
    const std::string root = dir;
    TransferPrefs::instance().setTempFolder((root + "/temp").c_str());
    TransferPrefs::instance().setIncomingFolder((root + "/incoming").c_str());
    const std::string data = pattern(2 * kCrumb + 10);
    vxtest::write_file(root + "/source.bin", data);
    FileMeta record = recordOf(root + "/source.bin", "film.avi");
    DownloadDouble download;
    PartialPtr single = hold(new PartialFile(&download));
    ASSERT_TRUE(single->create(&record, (root + "/incoming").c_str(), nullptr));
    writeBlock(*single, data, 0, kCrumb);
    ASSERT_TRUE(single->save(&download));
    // The second layout keeps its files in a folder named after the download, here temp/film.avi
    // with 1.1.part and 1.part.met.
    PartialPtr folder = hold(new CompPartialFile(&download));
    ASSERT_TRUE(folder->create(&record, (root + "/incoming").c_str(), nullptr));
    writeBlock(*folder, data, 0, kCrumb);
    ASSERT_TRUE(folder->save(&download));
}

// Once the new metadata file is in place it vouches for the data, so the data has to reach the
// disk first. In the folder layout the folder is synced too, because syncing a file does not
// guarantee that its directory entry survives a crash.
TEST_F(PartialFileTest, DataAndPartFilesAndTheirFolderAreSyncedBeforeTheMetadataFileIsRenamed) {
    const std::string log = path("strace.log");
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", log, "-e",
                                     "trace=openat,open,fsync,fdatasync,rename,renameat,renameat2,close"};
    for (const std::string& a : vxtest::child_test_argv("PartialFileSyncChild.DISABLED_SavesInBothLayouts"))
        argv.push_back(a);
    vxtest::ChildOptions options;
    options.env["VX_SYNC_DIR"] = root();
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under a tracer
    vxtest::ChildResult run = vxtest::run_child(argv, options);
    // Status 127 is the usual sign of a command that was not found.
    if (run.status == 127 || !vxtest::file_exists(log)) GTEST_SKIP() << "strace cannot run here: " << run.err;
    ASSERT_EQ(0, run.status) << run.out << run.err;

    // The order of syncs (by the path the descriptor was opened with) and
    // of renames (by their new name).
    std::map<std::string, std::map<int, std::string>> open;  // pid -> fd -> path
    std::vector<std::string> events;
    std::istringstream lines(vxtest::read_file(log));
    std::string line;
    while (std::getline(lines, line)) {
        // "<pid> <call>(<arguments>)<blanks> = <result>"
        std::istringstream fields(line);
        std::string pid;
        fields >> pid;
        size_t callAt = line.find_first_not_of(' ', pid.size());
        size_t paren = line.find('(', callAt);
        // The last " = " is the one before the result. A failed call adds text in brackets after
        // it, as in "= -1 ENOENT (No such file or directory)", so the closing bracket of the call
        // is searched backwards from here.
        size_t equals = line.rfind(" = ");
        size_t closing = equals == std::string::npos ? equals : line.rfind(')', equals);
        // Skips lines that are not complete calls, such as notes about signals and exits.
        if (callAt == std::string::npos || paren == std::string::npos || closing == std::string::npos ||
            closing < paren)
            continue;
        const std::string call = line.substr(callAt, paren - callAt);
        const std::string args = line.substr(paren + 1, closing - paren - 1);
        const long result = strtol(line.c_str() + equals + 3, nullptr, 10);
        std::vector<std::string> quoted;
        // Collects the quoted paths in order. A leading AT_FDCWD has no quotes, so an openat has
        // its path at index 0 and a rename has its new name at index 1.
        for (size_t q = args.find('"'); q != std::string::npos; q = args.find('"', q + 1)) {
            size_t close = args.find('"', q + 1);
            if (close == std::string::npos) break;
            quoted.push_back(args.substr(q + 1, close - q - 1));
            q = close;
        }
        // Only calls that succeeded count. A descriptor number that is used again overwrites its
        // old path, so a sync is matched to the file opened last under that number.
        if ((call == "openat" || call == "open") && !quoted.empty() && result >= 0)
            open[pid][static_cast<int>(result)] = quoted[0];
        else if ((call == "fsync" || call == "fdatasync") && result == 0)
            events.push_back("sync " + open[pid][atoi(args.c_str())]);
        else if (call.compare(0, 6, "rename") == 0 && quoted.size() >= 2 && result == 0)
            events.push_back("rename " + quoted[1]);
    }
    // Position of the first such event, or -1 if there is none.
    auto at = [&](const std::string& event) {
        auto it = std::find(events.begin(), events.end(), event);
        return it == events.end() ? -1 : static_cast<int>(it - events.begin());
    };
    std::string all;
    for (const std::string& e : events) all += e + "\n";
    const std::string t = root() + "/temp";
    const int singleMet = at("rename " + t + "/1.part.met");
    ASSERT_GE(singleMet, 0) << all;
    // Needed beside the next check: a missing sync gives -1, which would pass as earlier than the
    // rename.
    EXPECT_GE(at("sync " + t + "/1.part"), 0) << all;
    EXPECT_LT(at("sync " + t + "/1.part"), singleMet) << all;
    const int folderMet = at("rename " + t + "/film.avi/1.part.met");
    ASSERT_GE(folderMet, 0) << all;
    EXPECT_GE(at("sync " + t + "/film.avi/1.1.part"), 0) << all;
    EXPECT_LT(at("sync " + t + "/film.avi/1.1.part"), folderMet) << all;
    EXPECT_GE(at("sync " + t + "/film.avi"), 0) << all;
    EXPECT_LT(at("sync " + t + "/film.avi"), folderMet) << all;
}
