/*
 * Exercises a partial download kept on disk as one file per part plus a metadata file, from the
 * first block to the joined file in the incoming folder. The fixture generates the source bytes
 * and hashes them into a record; the tests write ranges of those bytes into a CompPartialFile,
 * save or reload it, and run completion on a separate thread. The download double links the two
 * sides: make() points it at the current partial file, and it stores the outcome that the test
 * reads once the thread has ended. Several tests damage the files between these steps, as a kill,
 * a full disk or a power loss would, and then require a finished file equal to the source.
 */
#include "transfer/partfolder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "tests/support/kill_loop.h"
#include "tests/support/sandbox.h"
#include "transfer/completionthread.h"
#include "transfer/download.h"
#include "transfer/transferprefs.h"
#include "zumin/file/file.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kPart = kPartSize;
constexpr uint32_t kCrumb = kCrumbSize;
// Parts 1 and 2 are full and part 3 is short, so its last block is shorter than a crumb step. The
// tests count 20 crumbs to a part across the whole file: 0 to 19 belong to part 1, 20 to 39 to
// part 2, and 40 onwards to part 3.
constexpr uint32_t kSize = 2 * kPart + 3 * kCrumb + 12345;  // three parts

// Depends on nothing but n, so a child process can rebuild the same bytes as its parent. The
// product wraps modulo 2^32 and the cast keeps the low eight bits of the xor. For i = 0, x is
// 3668339987; the shifts give 218 and 1791181, whose low byte is 205, and 218 ^ 205 is 23.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        uint32_t x = static_cast<uint32_t>(i + 3) * 2654435761u;
        s[i] = static_cast<char>(x >> 24 ^ x >> 11);
    }
    return s;
}

// The partial file is reference counted, so the smart pointer gives back the reference taken by
// retain() in make() instead of deleting the object.
struct Release {
    void operator()(PartialFile* p) const { p->release(); }
};
using CompPtr = std::unique_ptr<CompPartialFile, Release>;

// The owning download: its completion runs the partial file's.
class DownloadDouble : public Download {
public:
    void pause() override {}
    void finishCompletion() override {
        // The state is set before complete() runs. A join that fails has to bring it back to
        // kActive, which the tests check.
        partial->setState(PartialFile::kCompleting);
        result = partial->complete();
    }
    // Not owning: a CompPtr in the test must keep the file alive for as long as a completion may
    // run.
    CompPartialFile* partial = nullptr;
    bool result = false;
};

// Builds the reference metadata by hashing the file at path step by step until hashStep() returns
// false. The name is set afterwards, so the record can describe source.bin's bytes under the name
// film.avi.
FileMeta recordOf(const std::string& path, const char* name) {
    HashState state;
    FileMeta meta(path.c_str(), &state);
    while (meta.hashStep(&state)) {
    }
    meta.setFileName(name);
    return meta;
}

// Hands p the half-open range [start, end) of data, copied into a memory file that lives until
// write() returns. Offsets in data are offsets in the download, so data must reach at least to
// end.
void writeBlock(PartialFile& p, const std::string& data, uint32_t start, uint32_t end) {
    std::string bytes = data.substr(start, end - start);
    zu_ram_file_class src(&bytes[0], static_cast<unsigned>(bytes.size()), 0);
    p.write(&src, start, end);
}

// Writes the download in crumb steps; std::min cuts the last block at kSize. Ranges that are
// already present are written again, which the resume tests rely on being harmless.
void writeAll(PartialFile& p, const std::string& data) {
    for (uint32_t at = 0; at < kSize; at += kCrumb) writeBlock(p, data, at, std::min(kSize, at + kCrumb));
}

// Checks and strips the leading 0xE1 byte, then parses the rest. The cast matters where char is
// signed, as the byte would otherwise compare as -31. The path is set after parsing because load()
// judges the metadata file's name by it.
bool readMet(const std::string& met, FileMeta& out) {
    std::string bytes = vxtest::read_file(met);
    if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != 0xE1) return false;
    std::string body = bytes.substr(1);
    zu_ram_file_class f(&body[0], static_cast<unsigned>(body.size()), 0);
    if (!out.fromDisk(&f)) return false;
    out.setPath(met.c_str());
    return true;
}

int cmpFiles(const std::string& a, const std::string& b) { return vxtest::run_child({"cmp", a, b}).status; }

// Changes the process-wide preferences as well as the disk, so a test that deletes or moves its
// folders calls this again before creating a download.
void useFolders(const std::string& root) {
    fs::create_directories(root + "/temp");
    fs::create_directories(root + "/incoming");
    TransferPrefs::instance().setTempFolder((root + "/temp").c_str());
    TransferPrefs::instance().setIncomingFolder((root + "/incoming").c_str());
}

// Gives each test its own sandbox with a source file, its record and one download double. The
// members are filled in order of need: data, then the file made from it, then the record hashed
// from that file.
class PartFolderTest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        useFolders(root());
        temp = path("temp");
        incoming = path("incoming");
        data = pattern(kSize);
        source = path("source.bin");
        vxtest::write_file(source, data);
        record = recordOf(source, "film.avi");
    }

    // Takes the reference that CompPtr later releases, and redirects the double to the new file.
    // Completion therefore acts on the file made last, even if an older one is still held.
    CompPtr make() {
        CompPartialFile* p = new CompPartialFile(&download);
        p->retain();
        download.partial = p;
        return CompPtr(p);
    }

    CompPtr created() {
        CompPtr p = make();
        EXPECT_TRUE(p->create(&record, incoming.c_str(), nullptr));
        return p;
    }

    // Returns null when load() refuses the metadata. An unreadable metadata file is recorded as a
    // test failure, but the load is still attempted.
    CompPtr loaded(const std::string& met) {
        FileMeta stored;
        EXPECT_TRUE(readMet(met, stored)) << met;
        CompPtr p = make();
        if (!p->load(&stored, 1)) return nullptr;
        return p;
    }

    // Completion on its own thread, as the download starts it.
    bool completeOnThread() {
        // stopAndWait() returns once the thread is done, so result can be read here without a
        // lock. Each completion overwrites it, which lets a test call this again after a failure.
        CompleteFileThread thread(&download);
        thread.start();
        thread.stopAndWait();
        return download.result;
    }

    std::string temp, incoming, source, data;
    FileMeta record;
    DownloadDouble download;
    vxtest::CaptureUI ui;
};

TEST_F(PartFolderTest, BlocksInRandomOrderWithDuplicatesAndOverlapsEndEqualToTheSource) {
    CompPtr p = created();
    std::string folder = temp + "/film.avi";
    EXPECT_STREQ(folder.c_str(), p->downloadFolder().c_str());
    for (auto [s, e] : vxtest::shuffledBlocks(kSize, 5)) writeBlock(*p, data, s, e);
    // isEmpty() refers to the list of gaps: true means that no range is missing, not that nothing
    // has been written.
    ASSERT_TRUE(p->isEmpty());
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(folder + "/1." + std::to_string(i) + ".part"));
    ASSERT_TRUE(p->save(&download));
    EXPECT_TRUE(fs::exists(folder + "/1.part.met"));

    ASSERT_TRUE(completeOnThread()) << ui.errors();
    EXPECT_EQ(0, cmpFiles(source, incoming + "/film.avi"));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(PartialFile::kCompleted, p->state());
}

TEST_F(PartFolderTest, DownloadFoldersAreOneSafeComponent) {
    struct Case {
        std::string name;
        std::string folder;
    };
    // The order counts, because the folders of earlier cases stay in place: the second film.avi
    // meets the first one's folder and gets the suffix .1, and so does the second long name.
    // Control bytes are dropped, and of a path the last component remains. The long name is cut to
    // 251 characters, so with .1 it has 253, within the usual Linux limit of 255.
    const Case cases[] = {
        {"film.avi", "film.avi"},
        {"film.avi", "film.avi.1"},
        {"..", "__"},
        {"a/../../b", "b"},
        {"c\x01\x1b[2Jd", "c[2Jd"},
        {std::string(300, 'x'), std::string(251, 'x')},
        {std::string(300, 'x'), std::string(251, 'x') + ".1"},
    };
    std::vector<CompPtr> keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.substr(0, 20));
        FileMeta meta(record);
        meta.setFileName(c.name.c_str());
        keep.push_back(make());
        ASSERT_TRUE(keep.back()->create(&meta, incoming.c_str(), nullptr));
        EXPECT_EQ(temp + "/" + c.folder, keep.back()->downloadFolder().c_str());
        EXPECT_TRUE(fs::is_directory(temp + "/" + c.folder));
    }
}

TEST_F(PartFolderTest, ADuplicateBlockOverVerifiedBytesLeavesThePartUnchanged) {
    CompPtr p = created();
    writeBlock(*p, data, kPart, kPart + kCrumb);
    std::string part2 = temp + "/film.avi/1.2.part";
    std::string before = vxtest::read_file(part2);
    // Full length, because writeBlock() cuts its block out at the same offset as in the download.
    std::string other(kSize, 'z');
    writeBlock(*p, other, kPart, kPart + kCrumb);
    EXPECT_EQ(before, vxtest::read_file(part2));
    // Crumb 20 is the first of part 2, the one just written. It must stay verified after the block
    // of z bytes was turned away.
    EXPECT_TRUE(p->verifiedCrumbs().get(20));
}

// A stop in the middle of a join, as a kill leaves it.
TEST_F(PartFolderTest, AnInterruptedJoinIsUndoneAtLoad) {
    struct Case {
        const char* what;
        uint32_t firstBytes;  // bytes of the joined file the kill left
        bool ownFileOf2;      // part file 2 still there
    };
    // The join appends parts 2 and 3 to 1.1.part and deletes each part's own file after its
    // append. The cases stop it at different points between those steps; 1.3.part is still there
    // in each of them.
    const Case cases[] = {
        {"two parts joined, file 2 deleted", 2 * kPart, false},
        {"two parts joined, file 2 not yet deleted", 2 * kPart, true},
        {"part 2 half appended", kPart + kPart / 2, true},
        {"part 3 appended, file 3 not yet deleted", kSize, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With the old folder gone, the next download gets the name film.avi again and not
        // film.avi.1.
        fs::remove_all(temp);
        fs::remove_all(incoming);
        useFolders(root());
        CompPtr p = created();
        writeAll(*p, data);
        ASSERT_TRUE(p->save(&download));
        // Closed before the part files are changed behind its back; the metadata saved above still
        // describes the state before the join.
        p->close();
        std::string folder = temp + "/film.avi";
        vxtest::write_file(folder + "/1.1.part", data.substr(0, c.firstBytes));
        if (!c.ownFileOf2 && c.firstBytes >= 2 * kPart) fs::remove(folder + "/1.2.part");
        // Part 3 is appended after file 2 has been deleted, so a joined file of kSize bytes means
        // that file 2 is gone, whatever the flag says.
        if (c.firstBytes == kSize) fs::remove(folder + "/1.2.part");
        p.reset();

        CompPtr q = loaded(folder + "/1.part.met");
        ASSERT_TRUE(q);
        // Load has to cut the joined file back to one part. In the first case the appended tail
        // holds the sole copy of part 2, so it must be written back to its own file before the
        // cut.
        EXPECT_EQ(kPart, fs::file_size(folder + "/1.1.part"));
        EXPECT_TRUE(q->allPartsPresent());
        ASSERT_TRUE(completeOnThread()) << ui.errors();
        EXPECT_EQ(0, cmpFiles(source, incoming + "/film.avi"));
    }
}

TEST_F(PartFolderTest, AJoinThatRunsOutOfRoomKeepsEveryByteAndIsTriedAgain) {
    CompPtr p = created();
    writeAll(*p, data);
    ASSERT_TRUE(p->isEmpty());
    std::string folder = temp + "/film.avi";
    {
        // Room for two parts in one file: appending the third fails.
        vxtest::FileSizeLimit limit(2 * kPart + kCrumb);
        EXPECT_FALSE(completeOnThread());
    }
    EXPECT_TRUE(p->joinFailed());
    EXPECT_NE(std::string::npos, ui.errors().find("Error assembling complete file")) << ui.errors();
    EXPECT_EQ(PartialFile::kActive, p->state());
    EXPECT_TRUE(p->isEmpty());
    // A lack of room must not count as corruption, or good parts would be marked missing and
    // downloaded again.
    EXPECT_FALSE(p->corruptSeen());
    EXPECT_TRUE(p->allPartsPresent());
    // Part 2 had already been appended when the join failed, so its own file must hold its bytes
    // again.
    EXPECT_EQ(std::string(data.substr(kPart, kPart)), vxtest::read_file(folder + "/1.2.part"));
    EXPECT_TRUE(fs::exists(folder + "/1.part.met"));

    // The download asks again once there is room.
    ASSERT_TRUE(completeOnThread()) << ui.errors();
    EXPECT_EQ(0, cmpFiles(source, incoming + "/film.avi"));
}

// A real full file system: a small tmpfs filled up by another file.
TEST_F(PartFolderTest, AJoinOnAFullFileSystemLosesNoByteAndCompletesOnceThereIsRoom) {
    std::string mnt = path("small");
    fs::create_directories(mnt);
    // Room for the whole download, one further part and 1 MiB. The filler below then uses up what
    // the download leaves.
    std::string options = "size=" + std::to_string(kSize + kPart + (1u << 20));
    // The user is checked first, so mount() is not tried without root. The skip leaves the test
    // before the guard below exists, when nothing has been mounted.
    if (geteuid() != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "needs root and a tmpfs mount";
    // Declared before the partial file, so it is destroyed after it. It also runs when an ASSERT
    // leaves the test early, and MNT_DETACH lets the unmount succeed even with files still open.
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    useFolders(mnt);
    temp = mnt + "/temp";
    incoming = mnt + "/incoming";
    CompPtr p = created();
    writeAll(*p, data);
    ASSERT_TRUE(p->isEmpty());
    // Whatever room is left goes to another file.
    std::string filler = mnt + "/filler";
    {
        std::string block(1 << 16, 'f');
        FILE* f = fopen(filler.c_str(), "w");
        ASSERT_NE(nullptr, f);
        // A short count from fwrite is the sign that the file system is full.
        while (fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        fclose(f);
    }
    EXPECT_FALSE(completeOnThread());
    EXPECT_TRUE(p->joinFailed());
    EXPECT_TRUE(p->isEmpty());
    EXPECT_FALSE(p->corruptSeen());
    std::string joined;
    for (int i = 1; i <= 3; ++i) joined += vxtest::read_file(temp + "/film.avi/1." + std::to_string(i) + ".part");
    // Compared inside EXPECT_TRUE so that a failure does not print both strings in full.
    EXPECT_TRUE(joined == data) << "bytes lost in the failed join";

    fs::remove(filler);
    ASSERT_TRUE(completeOnThread()) << ui.errors();
    EXPECT_EQ(0, cmpFiles(source, incoming + "/film.avi"));
}

TEST_F(PartFolderTest, ACorruptThirdPartIsFetchedAgainAlone) {
    CompPtr p = created();
    writeAll(*p, data);
    std::string part3 = temp + "/film.avi/1.3.part";
    std::string bytes = vxtest::read_file(part3);
    // One flipped bit, at offset 2 * kPart + 100 of the download, is enough to make part 3 fail
    // its hash.
    bytes[100] ^= 1;
    p->close();
    vxtest::write_file(part3, bytes);
    EXPECT_FALSE(completeOnThread());
    EXPECT_NE(std::string::npos, ui.printed().find("Corrupted Download: film.avi")) << ui.printed();
    EXPECT_EQ(PartialFile::kActive, p->state());
    // The damage costs the whole of part 3: a single gap from 2 * kPart to kSize. Crumbs 0 to 39
    // stay verified, and 1.1.part keeps its size of one part, with nothing left appended.
    std::vector<Gap> gaps = p->snapshot();
    ASSERT_EQ(1u, gaps.size());
    EXPECT_EQ(2 * kPart, gaps[0].start);
    EXPECT_EQ(kSize, gaps[0].end);
    for (unsigned c = 0; c < p->verifiedCrumbs().count(); ++c) EXPECT_EQ(c < 40, p->verifiedCrumbs().get(c)) << c;
    EXPECT_EQ(kPart, fs::file_size(temp + "/film.avi/1.1.part"));

    writeAll(*p, data);
    ASSERT_TRUE(completeOnThread()) << ui.errors();
    EXPECT_EQ(0, cmpFiles(source, incoming + "/film.avi"));
}

TEST_F(PartFolderTest, LoadsReadPartTransUnsignedAndRefuseBadNames) {
    CompPtr p = created();
    writeBlock(*p, data, 0, kCrumb);
    ASSERT_TRUE(p->save(&download));
    p.reset();
    std::string met = temp + "/film.avi/1.part.met";
    struct Case {
        const char* tempFileName;  // null: no tag
        const char* metName;
        bool loads;
    };
    // The first two load: the name tag may be absent or may match the metadata file's name. The
    // third is refused for a tag that leads out of the folder, the fourth for a metadata file name
    // of the wrong form.
    const Case cases[] = {
        {nullptr, "1.part.met", true},
        {"1.part", "1.part.met", true},
        {"../../x.part", "1.part.met", false},
        {"1.part", "x.met", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metName);
        FileMeta stored;
        ASSERT_TRUE(readMet(met, stored));
        stored.removeTag("\x12");
        if (c.tempFileName) stored.setOrAddTag("\x12", c.tempFileName, MetaTag::kString);
        // As an int32_t this is -294967296. Load must take the stored bits as unsigned and report
        // 4000000000 again.
        int32_t big = static_cast<int32_t>(4000000000u);
        stored.setOrAddTag("\x08", &big, MetaTag::kInt);
        stored.setPath((temp + "/film.avi/" + c.metName).c_str());
        CompPtr q = make();
        EXPECT_EQ(c.loads, q->load(&stored, 1));
        if (c.loads) {
            EXPECT_EQ(int64_t(4000000000u), q->transferred());
            EXPECT_TRUE(q->verifiedCrumbs().get(0));
        }
    }
}

TEST_F(PartFolderTest, AFinishedDownloadsMetadataFileIsRemovedAtLoad) {
    CompPtr p = created();
    writeAll(*p, data);
    ASSERT_TRUE(p->save(&download));
    std::string met = temp + "/film.avi/1.part.met";
    // Read before completion, which removes the download folder together with this file.
    std::string metBytes = vxtest::read_file(met);
    ASSERT_TRUE(completeOnThread());
    // As after a kill between the move and the deletion.
    fs::create_directories(temp + "/film.avi");
    vxtest::write_file(met, metBytes);
    // The folder now holds metadata but no part files. Load must refuse it and delete the metadata
    // file, and leave the finished file in incoming alone.
    EXPECT_EQ(nullptr, loaded(met));
    EXPECT_FALSE(fs::exists(met));
    EXPECT_EQ(0, cmpFiles(source, incoming + "/film.avi"));
}

// ---- kills during writes, saves, joins and moves ----

// The child: resumes (or starts) the download in VX_KILL_ROOT, writes it in
// steps with a save after each, completes it, announcing every step.
TEST(PartFolderKillChild, DISABLED_WritesSavesAndCompletes) {
    // The DISABLED_ prefix keeps this out of ordinary runs; the kill loop below starts it by name
    // as a child process and passes its own sandbox here. The source file it hashes was written by
    // the parent's SetUp().
    const char* root = getenv("VX_KILL_ROOT");
    ASSERT_NE(nullptr, root);
    useFolders(root);
    std::string data = pattern(kSize);
    std::string src = std::string(root) + "/source.bin";
    FileMeta record = recordOf(src, "film.avi");
    DownloadDouble download;
    CompPartialFile* p = new CompPartialFile(&download);
    p->retain();
    std::string met = std::string(root) + "/temp/film.avi/1.part.met";
    FileMeta stored;
    if (!(readMet(met, stored) && p->load(&stored, 1))) {
        ASSERT_TRUE(p->create(&record, (std::string(root) + "/incoming").c_str(), nullptr));
    }
    int n = 0;
    auto blocks = vxtest::shuffledBlocks(kSize, static_cast<unsigned>(getpid()));
    // Gives at most three rounds of writes and saves. Ten blocks, for example, make a step of 4
    // and rounds of 4, 4 and 2.
    size_t step = blocks.size() / 3 + 1;
    for (size_t i = 0; i < blocks.size(); i += step) {
        for (size_t j = i; j < std::min(blocks.size(), i + step); ++j)
            writeBlock(*p, data, blocks[j].first, blocks[j].second);
        p->save(&download);
        printf("saved %d\n", ++n);
        // Output to a pipe is buffered, so without the flush the parent would not see the line at
        // the time of the save.
        fflush(stdout);
    }
    writeAll(*p, data);
    // The same two calls as in DownloadDouble::finishCompletion(), made directly on this thread.
    p->setState(PartialFile::kCompleting);
    p->complete();
    // Nothing left to do: announced until the loop has its count.
    while (n < 10) {
        printf("saved %d\n", ++n);
        fflush(stdout);
    }
    // Waits to be killed, as a normal exit would end the round without a kill.
    for (;;) pause();
}

TEST_F(PartFolderTest, EachLoadAfterAKillResumesOrCompletesTheDownload) {
    vxtest::KillLoopOptions options;
    options.argv = vxtest::child_test_argv("PartFolderKillChild.DISABLED_WritesSavesAndCompletes");
    options.child.env["VX_KILL_ROOT"] = root();
    options.rounds = 30;
    options.max_saves = 5;
    int resumed = 0, finished = 0;
    // Runs after a kill and returns an empty string if the state on disk is acceptable, otherwise
    // the reason. Metadata that loads must lead to a completed download; metadata that is refused
    // must have been deleted. Either way, and also when no metadata is found, the finished file
    // must equal the source.
    auto check = [&](int) -> std::string {
        std::string met = temp + "/film.avi/1.part.met";
        std::string finishedPath = incoming + "/film.avi";
        if (fs::exists(met)) {
            FileMeta stored;
            if (!readMet(met, stored)) return "unreadable metadata file";
            CompPtr p = make();
            if (p->load(&stored, 1)) {
                ++resumed;
                writeAll(*p, data);
                if (!completeOnThread()) return "no completion after a resume: " + ui.errors();
            } else if (fs::exists(met)) {
                return "metadata file neither loaded nor removed: " + ui.printed() + ui.errors();
            }
        } else {
            ++finished;
        }
        if (cmpFiles(source, finishedPath) != 0) return "finished file differs from the source";
        // Each round starts from empty folders, so a finished file from one round cannot pass for
        // the result of the next.
        fs::remove_all(temp);
        fs::remove_all(incoming);
        useFolders(root());
        return "";
    };
    vxtest::KillLoopResult result = vxtest::kill_loop(options, check);
    EXPECT_EQ("", result.failure);
    EXPECT_EQ(30, result.rounds);
    // Without at least one resumed download the loop would have tested finished ones alone.
    EXPECT_GT(resumed, 0);
}

}  // namespace

namespace {

using vxtest::gapText;

// Writes every missing range of p from data.
void fillGaps(PartialFile& p, const std::string& data) {
    // The helper from vxtest finds the gaps and calls back with the bounds of each, so ranges
    // already present are not written.
    vxtest::fillGaps(p, [&](uint32_t start, uint32_t end) { writeBlock(p, data, start, end); });
}

} // namespace

TEST_F(PartFolderTest, AfterAPowerLossTheLostRangesAreMissingAndTheFileCompletes) {
    struct {
        const char* label;
        int part;       // index from 0
        long keep;      // bytes the part file keeps; -1: the file is gone
    } cases[] = {
        {"second part cut short", 1, 1000},
        {"last part file gone", 2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(temp);
        fs::create_directories(temp);
        fs::remove(incoming + "/film.avi");
        CompPtr p = created();
        // Crumb 1 is left out so that an ordinary gap exists beside the one caused by the loss.
        // Load must report both.
        for (uint32_t at = 0; at < kSize; at += kCrumb)
            if (at != kCrumb) writeBlock(*p, data, at, std::min(kSize, at + kCrumb));
        ASSERT_TRUE(p->save(&download));
        p.reset();
        const std::string part = temp + "/film.avi/1." + std::to_string(c.part + 1) + ".part";
        if (c.keep < 0)
            fs::remove(part);
        else
            ASSERT_EQ(0, truncate(part.c_str(), c.keep));
        CompPtr q = loaded(temp + "/film.avi/1.part.met");
        ASSERT_TRUE(q);
        // Lost bytes count from the exact end of the file, not from a crumb boundary. A second
        // part cut to 1000 bytes lacks [kPart + 1000, 2 * kPart); a missing third file lacks [2 *
        // kPart, kSize), since the minimum stops at the end of the download.
        const uint32_t lostFrom = c.part * kPart + static_cast<uint32_t>(c.keep < 0 ? 0 : c.keep);
        const uint32_t lostTo = std::min(kSize, (c.part + 1) * kPart);
        EXPECT_EQ("[" + std::to_string(kCrumb) + "," + std::to_string(2 * kCrumb) + ")[" + std::to_string(lostFrom) +
                      "," + std::to_string(lostTo) + ")",
                  gapText(*q));
        q->verifyParts();
        fillGaps(*q, data);
        ASSERT_TRUE(q->isEmpty());
        download.partial = q.get();
        ASSERT_TRUE(completeOnThread()) << ui.errors();
        EXPECT_EQ(0, cmpFiles(source, incoming + "/film.avi"));
    }
}

TEST_F(PartFolderTest, APartFileCutWhileRunningIsFetchedAgainNotStuck) {
    CompPtr p = created();
    // The condition leaves out the last block, so the download still has a gap when part 2 is cut.
    for (uint32_t at = 0; at + kCrumb < kSize; at += kCrumb) writeBlock(*p, data, at, std::min(kSize, at + kCrumb));
    const std::string part = temp + "/film.avi/1.2.part";
    ASSERT_EQ(0, truncate(part.c_str(), 5000));
    fillGaps(*p, data);
    // The gap list does not yet know of the cut, so the download looks finished. Completion must
    // notice the short file, fail, and turn the lost tail into a gap that can be fetched.
    ASSERT_TRUE(p->isEmpty());
    EXPECT_FALSE(completeOnThread());
    EXPECT_EQ(PartialFile::kActive, p->state());
    EXPECT_EQ("[" + std::to_string(kPart + 5000) + "," + std::to_string(2 * kPart) + ")", gapText(*p));
    fillGaps(*p, data);
    ASSERT_TRUE(completeOnThread()) << ui.errors();
    EXPECT_EQ(0, cmpFiles(source, incoming + "/film.avi"));
}
