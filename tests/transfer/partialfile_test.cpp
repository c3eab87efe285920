#include "transfer/partialfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/filehash.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "tests/support/capture_ui.h"
#include "tests/support/download_blocks.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/sandbox.h"
#include "transfer/download.h"
#include "transfer/transferprefs.h"
#include "zumin/file/file.h"

namespace {

constexpr uint32_t kPart = kPartSize;
constexpr uint32_t kCrumb = kCrumbSize;
// Two whole parts, then three crumbs and a piece: 44 crumbs.
constexpr uint32_t kSize = 2 * kPart + 3 * kCrumb + 12345;

std::string pattern(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        uint32_t x = static_cast<uint32_t>(i + seed * 7919u) * 2654435761u;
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
    int priority() const override { return 2; }
    std::vector<unsigned> done;
    bool paused = false;
};

struct Release {
    void operator()(PartialFile* p) const { p->release(); }
};
using PartialPtr = std::unique_ptr<PartialFile, Release>;

PartialPtr hold(PartialFile* p) {
    p->retain();
    return PartialPtr(p);
}

// The record of a local file as hashing makes it.
FileMeta recordOf(const std::string& path, const char* name) {
    HashState state;
    FileMeta meta(path.c_str(), &state);
    while (meta.hashStep(&state)) {
    }
    meta.setFileName(name);
    return meta;
}

zu_ram_file_class* ramOf(std::string& bytes) {
    return new zu_ram_file_class(&bytes[0], static_cast<unsigned>(bytes.size()), 0);
}

bool writeBlock(PartialFile& p, const std::string& data, uint32_t start, uint32_t end) {
    std::string bytes = data.substr(start, end - start);
    std::unique_ptr<zu_ram_file_class> src(ramOf(bytes));
    return p.write(src.get(), start, end);
}

int cmpFiles(const std::string& a, const std::string& b) {
    return vxtest::run_child({"cmp", a, b}).status;
}

class PartialFileTest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        temp = path("temp");
        incoming = path("incoming");
        std::filesystem::create_directories(temp);
        std::filesystem::create_directories(incoming);
        TransferPrefs::instance().setTempFolder(temp.c_str());
        TransferPrefs::instance().setIncomingFolder(incoming.c_str());
        tempNameCounter().counter = 0;
        data = pattern(kSize);
        source = path("source.bin");
        vxtest::write_file(source, data);
        record = recordOf(source, "film.avi");
    }

    PartialPtr created() {
        PartialPtr p = hold(new PartialFile(&download));
        EXPECT_TRUE(p->create(&record, incoming.c_str(), nullptr));
        return p;
    }

    // The stored record as the pool's loader reads it: format byte, then
    // the disk form, the path the metadata file's.
    bool readMet(const std::string& met, FileMeta& out) {
        std::string bytes = vxtest::read_file(met);
        if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != 0xE0) return false;
        std::string body = bytes.substr(1);
        std::unique_ptr<zu_ram_file_class> f(ramOf(body));
        if (!out.fromDisk(f.get())) return false;
        out.setPath(met.c_str());
        return true;
    }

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
        tempNameCounter().counter = 0;
        PartialPtr p = created();
        bool more = true;
        for (auto [s, e] : vxtest::shuffledBlocks(kSize, seed)) more = writeBlock(*p, data, s, e);
        EXPECT_FALSE(more);
        EXPECT_TRUE(p->isEmpty());
        for (unsigned i = 0; i < p->verifiedParts().count(); ++i) EXPECT_TRUE(p->verifiedParts().get(i)) << i;
        EXPECT_EQ(0, p->read(&std::string(100, '\0')[0], 5, 105));
        EXPECT_EQ(std::string(temp + "/1.part"), p->meta()->path().c_str());

        p->setState(PartialFile::kCompleting);
        ASSERT_TRUE(p->complete()) << ui.errors();
        std::string finished = incoming + (seed == 1 ? "/film.avi" : "/2_film.avi");
        EXPECT_EQ(0, cmpFiles(source, finished));
        EXPECT_FALSE(vxtest::file_exists(temp + "/1.part.met"));
        EXPECT_FALSE(vxtest::file_exists(temp + "/1.part"));
    }
}

TEST_F(PartialFileTest, ADuplicateBlockOverVerifiedBytesLeavesTheFileUnchanged) {
    PartialPtr p = created();
    writeBlock(*p, data, 0, kCrumb);
    ASSERT_TRUE(p->verifiedCrumbs().get(0));
    std::string before = vxtest::read_file(temp + "/1.part");
    int64_t transferred = p->transferred();

    // Other bytes for the same range and a range reaching into the gap.
    std::string other = pattern(kSize, 99);
    writeBlock(*p, other, 0, kCrumb);
    writeBlock(*p, other, kCrumb - 1000, kCrumb + 1000);
    std::string after = vxtest::read_file(temp + "/1.part");
    EXPECT_EQ(before, after.substr(0, before.size()));
    EXPECT_EQ(other.substr(kCrumb, 1000), after.substr(kCrumb, 1000));
    EXPECT_EQ(transferred + kCrumb + 2000, p->transferred());
    EXPECT_FALSE(p->corruptSeen());
}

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

TEST_F(PartialFileTest, ARangeOverAPartBorderIsTwoWritesEachVerified) {
    PartialPtr p = created();
    writeBlock(*p, data, 0, kPart - 1000);
    EXPECT_FALSE(p->verifiedParts().get(0));
    writeBlock(*p, data, kPart - 1000, kPart + kCrumb);
    EXPECT_TRUE(p->verifiedParts().get(0));
    EXPECT_TRUE(p->verifiedCrumbs().get(20));
    EXPECT_EQ(std::vector<uint32_t>({kPart + kCrumb}), std::vector<uint32_t>({p->snapshot()[0].start}));
}

TEST_F(PartialFileTest, ACorruptPartGivesBackExactlyItsRange) {
    std::string bad = data;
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
    EXPECT_EQ(nullptr, q->meta()->findTag("\x08"));
    EXPECT_EQ(nullptr, q->meta()->findTag("\x12"));
}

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
        vxtest::FileSizeLimit limit(10);
        EXPECT_FALSE(p->save(&download));
    }
    EXPECT_NE(std::string::npos, ui.errors().find("ERROR: partial info not saved: " + met)) << ui.errors();
    EXPECT_EQ(metBytes, vxtest::read_file(met));
    EXPECT_EQ(bakBytes, vxtest::read_file(met + ".bak"));
    EXPECT_FALSE(vxtest::file_exists(met + ".tmp"));
}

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
    good.seek(0);
    EXPECT_TRUE(p->readPartHashes(&good));
    EXPECT_TRUE(p->hashesKnown());
}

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
            EXPECT_EQ(from, out.c_str());
            EXPECT_EQ("new", vxtest::read_file(from));
        }
    }
}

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
    vxtest::write_file(incoming + "/film.avi", "other");
    ui.clear();
    EXPECT_EQ(nullptr, loaded(met));
    EXPECT_TRUE(vxtest::file_exists(met));
    EXPECT_NE(std::string::npos, ui.printed().find("not found.")) << ui.printed();
}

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

TEST_F(PartialFileTest, TheFirstDownloadOfARunTakesTheLowestFreeNumber) {
    vxtest::write_file(temp + "/1.part", "");
    vxtest::write_file(temp + "/2.part", "");
    PartialPtr p = created();
    EXPECT_STREQ("3.part", p->dataFileName().c_str());
    ASSERT_TRUE(p->save(&download));
    EXPECT_TRUE(vxtest::file_exists(temp + "/3.part.met"));
}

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

TEST_F(PartialFileTest, ASaveAfterCompletionWritesNothing) {
    PartialPtr p = created();
    for (uint32_t at = 0; at < kSize; at += kCrumb) writeBlock(*p, data, at, std::min(kSize, at + kCrumb));
    p->setState(PartialFile::kCompleting);
    ASSERT_TRUE(p->complete());
    EXPECT_FALSE(p->save(&download));
    EXPECT_FALSE(vxtest::file_exists(temp + "/1.part.met"));
}

}  // namespace
