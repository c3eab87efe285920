/*
 * Runs parts of a partial file through writes, reads and hashes over real files in a sandbox, in
 * two layouts: plain parts that borrow one shared data file, and parts that open a file of their
 * own. Offsets are those of the whole file in both layouts, and ranges exclude their end. Most
 * tests build a Parts helper over patterned bytes, act on single parts, then read the whole file
 * back and compare. Hashes are compared with digests made by outside tools. A part with a borrowed
 * file must be closed before the owner of that file frees it, and the helper and the tests keep to
 * that order.
 */
#include "transfer/fileparts.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/filehash.h"
#include "meta/filemeta.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/sandbox.h"
#include "tests/support/split_digests.h"
#include "transfer/gaplist.h"
#include "zumin/file/file.h"
#include "zumin/file/linux/open.h"

namespace {

// 9,728,000 bytes, as the expected error lines below spell out. It is exactly 20 crumbs of 486,400
// bytes, so a crumb that starts in a part also ends in it.
constexpr uint32_t kPart = kPartSize;
constexpr uint32_t kCrumb = kCrumbSize;
// Two whole parts and a third of three whole crumbs and a piece: 44 crumbs.
constexpr uint32_t kSize = 2 * kPart + 3 * kCrumb + 12345;

// Patterned bytes, so that no two crumbs are alike.
std::string pattern(size_t n, size_t offset = 0) {
    // The product wraps modulo 2^32, which is well defined for unsigned values. Two shifted copies
    // are mixed, and the cast keeps the low eight bits. With a nonzero offset the result is what a
    // longer pattern would hold from that position on.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        uint32_t x = static_cast<uint32_t>(i + offset) * 2654435761u;
        s[i] = static_cast<char>(x >> 24 ^ x >> 11);
    }
    return s;
}

// Exclusive end of part i. The last one is cut at the file's size: for part 2 the full end would
// be 29,184,000, so the result is 20,927,545.
uint32_t partEnd(uint32_t i) { return std::min(kSize, (i + 1) * kPart); }
uint32_t crumbEnd(uint32_t j) { return std::min(kSize, (j + 1) * kCrumb); }
// Rounds up, so that a short last part is counted: (20,927,545 + 9,727,999) / 9,728,000 gives 3.
// The crumb count below does the same and gives 44.
uint32_t partCount() { return (kSize + kPart - 1) / kPart; }
uint32_t crumbCount() { return (kSize + kCrumb - 1) / kCrumb; }

// Taking a reference to an array of eight makes the compiler refuse a buffer of another size. The
// bytes go through a string with an explicit length, since a hash may contain zero bytes.
std::string crumbHex(const uint8_t (&h)[8]) { return vxtest::hex(std::string(reinterpret_cast<const char*>(h), 8)); }

// Sets access and modification time alike, in whole seconds. A failed ASSERT returns from this
// helper alone; the calling test is marked failed but carries on.
void setMtime(const std::string& path, time_t when) {
    struct utimbuf times = {when, when};
    ASSERT_EQ(0, utime(path.c_str(), &times));
}

enum Layout { single, perPart };
const char* layoutName(Layout l) { return l == single ? "one data file" : "one file per part"; }

// The parts of a partial file over the bytes in data, in either layout: one
// data file with every part attached to it, or one file per part.
class Parts {
public:
    // The data may be empty in the one-file-per-part layout, which then starts with no files on
    // disk. In the other layout the shared file is created at the size of the data, and the tests
    // pass all kSize bytes so that each part can be read back.
    Parts(Layout layout, const std::string& folder, const std::string& data) {
        if (layout == single) {
            std::string path = folder + "/1.part";
            vxtest::write_file(path, data);
            // Opened once for reading and writing and lent to all the parts; this object stays the
            // owner.
            dataFile_.reset(zu_open(path.c_str(), ZU_OPEN_READ | ZU_OPEN_WRITE));
        }
        for (uint32_t i = 0; i < partCount(); ++i) {
            std::string path = folder + "/1." + std::to_string(i + 1) + ".part";
            if (layout == single) {
                parts_.emplace_back(new FilePart(path.c_str(), i * kPart, partEnd(i), 0));
                parts_.back()->setFile(dataFile_.get());
            } else {
                // Skips parts that the data does not reach, so empty data creates no file at all.
                // The check also keeps substr from being asked for a position past the end, which
                // would throw.
                if (data.size() > i * kPart)
                    vxtest::write_file(path, data.substr(i * kPart, partEnd(i) - i * kPart));
                parts_.emplace_back(new CompFilePart(path.c_str(), i * kPart, partEnd(i), 0));
            }
        }
    }
    // Closing first makes the parts let go of the shared file while it is still open. Members are
    // destroyed after this body has run.
    ~Parts() {
        for (auto& p : parts_) p->close();
    }

    FilePart& operator[](uint32_t i) { return *parts_[i]; }
    // Picks the part that holds the byte at this offset. For a range, that is the part of its
    // first byte, so a caller whose range crosses a border has to cut it first.
    FilePart& of(uint32_t offset) { return *parts_[offset / kPart]; }

    // The file's bytes as the parts hold them.
    std::string bytes() {
        std::string out(kSize, '\0');
        // Each part fills its own stretch of the buffer at the same whole-file offset. A failed
        // read is reported but does not stop the loop, and its stretch may then be left as zeros.
        for (uint32_t i = 0; i < partCount(); ++i)
            EXPECT_TRUE(parts_[i]->read(&out[i * kPart], i * kPart, partEnd(i) - i * kPart));
        return out;
    }

private:
    // Declared before the parts, so it is destroyed after them: members go in reverse order of
    // declaration.
    std::unique_ptr<zu_file> dataFile_;
    std::vector<std::unique_ptr<FilePart>> parts_;
};

class FilePartTest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        // The base fixture comes first because path() belongs to it and is used two lines below.
        vxtest::SandboxTest::SetUp();
        data_ = pattern(kSize);
        vxtest::write_file(path("source"), data_);
    }

    // Part and crumb hashes of the source by split and openssl.
    vxtest::SplitDigests digestsOfSource() {
        std::filesystem::create_directory(path("pieces"));
        return vxtest::split_digests(path("source"), path("pieces"));
    }

    std::string data_;
};

// ---- hashes against split and openssl ----

TEST_F(FilePartTest, CrumbAndPartHashesMatchTheOracleOverSplitPieces) {
    // Computed once and compared with both layouts, since the stored bytes are the same in each.
    // The two counts are asserted before the loops because the loops index these vectors without a
    // bounds check.
    const vxtest::SplitDigests oracle = digestsOfSource();
    const std::vector<std::string>& crumbs = oracle.crumbs;
    const std::vector<std::string>& parts = oracle.parts;
    ASSERT_EQ(crumbCount(), crumbs.size());
    ASSERT_EQ(partCount(), parts.size());
    for (Layout layout : {single, perPart}) {
        SCOPED_TRACE(layoutName(layout));
        // Each layout gets a folder of its own, so files left by the first cannot be picked up by
        // the second.
        std::filesystem::create_directory(path(layoutName(layout)));
        Parts p(layout, path(layoutName(layout)), data_);
        for (uint32_t j = 0; j < crumbCount(); ++j) {
            uint8_t h[8];
            // The range excludes its end, and the last crumb is cut at the file's size: crumb 43
            // runs from 20,915,200 to 20,927,545.
            ASSERT_TRUE(p.of(j * kCrumb).hash(j * kCrumb, crumbEnd(j), h)) << "crumb " << j;
            EXPECT_EQ(crumbs[j], crumbHex(h)) << "crumb " << j;
        }
        for (uint32_t i = 0; i < partCount(); ++i) {
            Hash128 h;
            ASSERT_TRUE(p[i].hashPart(h)) << "part " << i;
            EXPECT_EQ(parts[i], h.toHexString()) << "part " << i;
        }
    }
}

// A corrupt byte in the second part: that part alone fails its hash, its
// range alone goes back to the gap list, and its crumbs are exactly the ones
// needed again; only the crumb that holds the byte fails its crumb hash.
TEST_F(FilePartTest, ACorruptPartGivesBackExactlyItsRangeAndItsCrumbs) {
    const vxtest::SplitDigests oracle = digestsOfSource();
    const std::vector<std::string>& crumbs = oracle.crumbs;
    const std::vector<std::string>& parts = oracle.parts;
    ASSERT_EQ(crumbCount(), crumbs.size());
    // 9,728,000 + 2,432,000 + 777 is 12,160,777, which lies 777 bytes into crumb 25, whose first
    // byte is 12,160,000.
    const uint32_t bad = kPart + 5 * kCrumb + 777;  // crumb 25, in part 1
    std::string corrupt = data_;
    // The complement differs from the old value whatever that was, so the byte is certain to
    // change.
    corrupt[bad] = static_cast<char>(~corrupt[bad]);
    for (Layout layout : {single, perPart}) {
        SCOPED_TRACE(layoutName(layout));
        std::filesystem::create_directory(path(layoutName(layout)));
        Parts p(layout, path(layoutName(layout)), corrupt);

        GapList gaps;
        for (uint32_t i = 0; i < partCount(); ++i) {
            Hash128 h;
            ASSERT_TRUE(p[i].hashPart(h));
            // A part that fails its hash is given back whole, because the part hash does not tell
            // which of its bytes are bad.
            if (h.toHexString() != parts[i]) gaps.add(p[i].start(), p[i].end());
        }
        std::vector<Gap> back = gaps.snapshot();
        ASSERT_EQ(1u, back.size());
        EXPECT_EQ(kPart, back[0].start);
        EXPECT_EQ(2 * kPart, back[0].end);

        // Two separate answers: the crumbs that the gap list asks for again, and the crumbs whose
        // own hash differs. The first should cover the whole failed part, the second just the
        // damaged crumb.
        std::vector<uint32_t> needed, failed;
        for (uint32_t j = 0; j < crumbCount(); ++j) {
            LL pieces;
            // The records in pieces are new ones that belong to the caller, not the list's own
            // gaps. As the gap covers the whole part, a crumb in it must come back as one uncut
            // piece.
            if (gaps.intersect(j * kCrumb, crumbEnd(j), pieces) > 0) {
                needed.push_back(j);
                Gap* whole = static_cast<Gap*>(pieces.get(0));
                EXPECT_EQ(1, pieces.count());
                EXPECT_EQ(j * kCrumb, whole->start);
                EXPECT_EQ(crumbEnd(j), whole->end);
            }
            // Run for each crumb, as the loop would otherwise leak the records it was given.
            deleteGapRecords(&pieces);
            uint8_t h[8];
            ASSERT_TRUE(p.of(j * kCrumb).hash(j * kCrumb, crumbEnd(j), h));
            if (crumbHex(h) != crumbs[j]) failed.push_back(j);
        }
        std::vector<uint32_t> partOne;
        // Part 1 starts at crumb 9,728,000 / 486,400 = 20 and has 20 crumbs, so 20 to 39 are
        // expected.
        for (uint32_t j = 20; j < 40; ++j) partOne.push_back(j);
        EXPECT_EQ(partOne, needed);
        EXPECT_EQ(std::vector<uint32_t>{25}, failed);
    }
}

// ---- writes and reads ----

// Blocks in random order, cut at part borders as the partial file cuts
// them, and written from one in-memory source: the parts end up holding
// the source's bytes exactly.
TEST_F(FilePartTest, BlocksCutAtPartBordersStoreTheSourceExactly) {
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    // A fixed seed makes a failing run repeatable.
    std::mt19937 rng(7);
    for (uint32_t at = 0; at < kSize;) {
        // Lengths run from 1 to 184,320 bytes, cut at the end of the file, so the blocks tile it
        // without holes. A block is far shorter than a part and can therefore cross one border at
        // most, which the single cut below relies on.
        uint32_t len = std::min<uint32_t>(kSize - at, 1 + rng() % 184320);
        blocks.emplace_back(at, at + len);
        at += len;
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (Layout layout : {single, perPart}) {
        SCOPED_TRACE(layoutName(layout));
        std::filesystem::create_directory(path(layoutName(layout)));
        // The shared file starts full of 'z', so stretches that no write reached show up in the
        // comparison. The other layout starts with no files and relies on the writes to create
        // them.
        Parts p(layout, path(layoutName(layout)), std::string(layout == single ? kSize : 0, 'z'));
        zu_ram_file_class source(&data_[0], kSize, 0);
        int crossing = 0;
        for (auto [start, end] : blocks) {
            // A write takes its bytes from the source's current position, and the shuffled blocks
            // are not in sequence.
            source.seek(start);
            // First part border after start. A block starting exactly at 9,728,000 gets 19,456,000
            // here, not its own start. A block that ends on the border is not cut, since its end
            // is exclusive.
            uint32_t border = (start / kPart + 1) * kPart;
            if (end > border) {
                ++crossing;
                ASSERT_TRUE(p.of(start).write(&source, start, border - start));
                // The first write leaves the source exactly at the border, so the second half can
                // follow without another seek.
                EXPECT_EQ(border, source.tell());
                ASSERT_TRUE(p.of(border).write(&source, border, end - border));
            } else {
                ASSERT_TRUE(p.of(start).write(&source, start, end - start));
            }
            EXPECT_EQ(end, source.tell());
        }
        // The file has two inner borders. This also proves that the cutting branch above ran,
        // which a different seed or length limit could change.
        EXPECT_EQ(2, crossing);
        EXPECT_TRUE(p.bytes() == data_);
        if (layout == perPart) {
            // A part's own file holds just that part, starting at offset 0 in the file, so its
            // size is the part's length and not its end in the whole file.
            for (uint32_t i = 0; i < partCount(); ++i)
                EXPECT_EQ(partEnd(i) - i * kPart,
                          std::filesystem::file_size(path(layoutName(layout)) + "/1." + std::to_string(i + 1) + ".part"));
        }
    }
}

// A write that would leave its part, or whose source holds fewer bytes
// than asked, writes nothing, and the source stays where it was.
TEST_F(FilePartTest, WritesOutsideThePartOrBeyondTheSourceChangeNothing) {
    struct Case {
        const char* what;
        // Whole-file offsets, all given to part 1, whatever part they fall in. The wrapping length
        // is the subtle case: 9,728,100 + 4,294,967,040 gives 9,727,844 in 32 bits, which is below
        // the part's end, so comparing a 32-bit sum with the end would let it through.
        uint32_t offset, length;
        unsigned sourceBytes;  // after the source's position
        bool diskSource;
        bool accepted;
        const char* error;  // start of the error line
    } cases[] = {
        {"inside the part", kPart + 100, 200, 200, false, true, ""},
        {"inside, from a disk file", kPart + 100, 200, 300, true, true, ""},
        {"the whole part", kPart, kPart, kPart, false, true, ""},
        {"starting in the part before", kPart - 10, 20, 20, false, false, "ERROR in FilePart::write(9727990+20)"},
        {"ending in the part after", 2 * kPart - 10, 20, 20, false, false, "ERROR in FilePart::write(19455990+20)"},
        {"longer than a part", kPart, kPart + 1, kPart + 1, false, false, "ERROR in FilePart::write(9728000+9728001)"},
        {"past the top of the offsets", 0xFFFFFFF0u, 0x20, 0x20, false, false, "ERROR in FilePart::write"},
        {"a length that wraps the offsets", kPart + 100, 0xFFFFFF00u, 200, false, false,
         "ERROR in FilePart::write(9728100+4294967040)[9728000,19456000]"},
        {"a source too short", kPart + 100, 200, 199, false, false,
         "ERROR in FilePart::write(9728100+200): the source holds 199 bytes"},
        {"a disk source too short", kPart + 100, 200, 150, true, false,
         "ERROR in FilePart::write(9728100+200): the source holds 150 bytes"},
    };
    const std::string before(kPart, 'a');
    for (Layout layout : {single, perPart}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(layoutName(layout)) + ", " + c.what);
            // A fresh folder and fresh parts for each case, so an accepted write cannot influence
            // the next one.
            vxtest::TempDir dir;
            // Every part holds 'a' bytes; the source has 'b' bytes after 5
            // leading bytes.
            Parts p(layout, dir.path(), std::string(2 * kPart, 'a').append(kSize - 2 * kPart, 'c'));
            // With the source placed after the five 'x' bytes, a write that started from its
            // beginning would store an 'x', and one that counted its whole size would accept the
            // cases that are too short.
            std::string bytes = std::string(5, 'x') + std::string(c.sourceBytes, 'b');
            // These two own whichever source is made; the plain pointer below just refers to it.
            std::unique_ptr<zu_file> disk;
            std::unique_ptr<zu_ram_file_class> ram;
            zu_file* source;
            if (c.diskSource) {
                vxtest::write_file(dir.file("src"), bytes);
                disk.reset(zu_open(dir.file("src").c_str(), ZU_OPEN_READ));
                source = disk.get();
            } else {
                ram.reset(new zu_ram_file_class(&bytes[0], static_cast<unsigned>(bytes.size()), 0));
                source = ram.get();
            }
            source->seek(5);
            vxtest::CaptureUI ui;
            EXPECT_EQ(c.accepted, p[1].write(source, c.offset, c.length));
            // Read back while the messages are still captured, so the empty error text expected
            // for an accepted write covers these reads too.
            std::string got = p.bytes();
            if (c.accepted) {
                EXPECT_EQ("", ui.errors());
                EXPECT_EQ(5 + c.length, source->tell());
                std::string expected = std::string(2 * kPart, 'a').append(kSize - 2 * kPart, 'c');
                expected.replace(c.offset, c.length, std::string(c.length, 'b'));
                EXPECT_TRUE(got == expected);
            } else {
                // Zero means the text starts with the expected line. Comparing the start alone
                // leaves room for whatever follows it.
                EXPECT_EQ(0u, ui.errors().find(c.error)) << ui.errors();
                EXPECT_EQ(5u, source->tell());
                EXPECT_TRUE(got == std::string(2 * kPart, 'a').append(kSize - 2 * kPart, 'c'));
                // Reading back covers just the part's own range, so bytes appended behind it would
                // go unseen. A write of ten bytes past the end would show in the file's size.
                if (layout == perPart) {
                    EXPECT_EQ(kPart, std::filesystem::file_size(dir.file("1.2.part")));
                }
            }
        }
    }
}

TEST_F(FilePartTest, ReadsAndHashesStayInsideThePart) {
    Parts p(perPart, root(), data_);
    vxtest::CaptureUI ui;
    char buffer[64];
    struct Case {
        // A hash takes start and end, whereas a read takes offset and length, as the differing
        // error lines show. The third row is refused although both offsets are inside the part,
        // because its end comes first.
        uint32_t start, end;
        const char* error;
    } hashes[] = {
        {kPart + 1, kPart + 2, "ERROR in FilePart::hash(9728001,9728002)[0,9728000]\n"},
        {kPart - 1, kPart + 1, "ERROR in FilePart::hash(9727999,9728001)[0,9728000]\n"},
        {20, 10, "ERROR in FilePart::hash(20,10)[0,9728000]\n"},
    };
    for (const Case& c : hashes) {
        // Error text accumulates, so it is cleared to compare the message of one call at a time.
        ui.clear();
        uint8_t h[8];
        EXPECT_FALSE(p[0].hash(c.start, c.end, h));
        EXPECT_EQ(c.error, ui.errors());
    }
    ui.clear();
    EXPECT_FALSE(p[1].read(buffer, kPart - 8, 16));
    EXPECT_EQ("ERROR in FilePart::read(9727992+16)[9728000,19456000]\n", ui.errors());
    EXPECT_TRUE(p[1].read(buffer, kPart, 16));
    EXPECT_EQ(data_.substr(kPart, 16), std::string(buffer, 16));
}

// ---- what each layout does with its file ----

TEST_F(FilePartTest, APartOfOneDataFileWithoutTheFileFailsAndNeverReusesAClosedOne) {
    vxtest::CaptureUI ui;
    // A plain part that has been given no file. The path names nothing on disk here, and the part
    // is expected to fail instead of creating it.
    FilePart part(path("1.1.part").c_str(), 0, kPart, 0);
    char buffer[16];
    EXPECT_FALSE(part.read(buffer, 0, 16));
    EXPECT_EQ(0u, ui.errors().find("ERROR: makeTempFile\nCouldn't create Temp File ")) << ui.errors();
    uint8_t h[8];
    Hash128 whole;
    ui.clear();
    // The longer text about the temp file is expected with the first failure above; these two
    // later failures give one line each.
    EXPECT_FALSE(part.hash(0, 16, h));
    EXPECT_FALSE(part.hashPart(whole));
    EXPECT_EQ("ERROR: makeTempFile\nERROR: makeTempFile\n", ui.errors());

    // The partial file closes (deletes) its data file after the parts'
    // close: the part must not keep the pointer.
    zu_file* data = zu_open(path("source").c_str(), ZU_OPEN_READ | ZU_OPEN_WRITE);
    // Lends the file without giving it away: the test deletes it itself after the part's close.
    part.setFile(data);
    EXPECT_TRUE(part.read(buffer, 0, 16));
    // False because the part had no file of its own to close. The call still matters, as it clears
    // the borrowed pointer.
    EXPECT_FALSE(part.close());
    delete data;
    EXPECT_EQ(nullptr, part.file());
    ui.clear();
    // Must fail in the same way as before any file was attached. Had the pointer been kept, this
    // would read through a deleted object.
    EXPECT_FALSE(part.read(buffer, 0, 16));
    EXPECT_EQ(0u, ui.errors().find("ERROR: makeTempFile\n"));

    // Nothing of the data file is the part's to remove or record.
    FileMeta record;
    // Called with no file attached. Neither call may touch the source file on disk or add a tag to
    // the record.
    part.removeFile();
    part.saveTag(&record, 0);
    EXPECT_TRUE(vxtest::file_exists(path("source")));
    EXPECT_EQ(0, record.tagCount());
}

TEST_F(FilePartTest, ModifiedUnlessThePartFileHasTheRecordedTime) {
    vxtest::write_file(path("1.1.part"), "x");
    setMtime(path("1.1.part"), 1234567890);
    struct Case {
        const char* name;
        // Compared for equality, not for age: one second off already counts as modified. An absent
        // file is modified even with a recorded date of 0.
        uint32_t date;
        bool modified;
    } cases[] = {
        {"1.1.part", 1234567890, false},
        {"1.1.part", 1234567891, true},
        {"1.2.part", 0, true},  // absent
    };
    for (const Case& c : cases) {
        FilePart plain(path(c.name).c_str(), 0, kPart, c.date);
        CompFilePart own(path(c.name).c_str(), 0, kPart, c.date);
        EXPECT_EQ(c.modified, plain.modified()) << c.name << " " << c.date;
        EXPECT_EQ(c.modified, own.modified()) << c.name << " " << c.date;
    }
}

TEST_F(FilePartTest, APartWithAFileOfItsOwnOpensRecordsAndRemovesIt) {
    const std::string file = path("1.3.part");
    // The third part, index 2: its file name counts from 1, while the tag name "2mod" uses the
    // index passed to saveTag. Constructing it must not create the file.
    CompFilePart part(file.c_str(), 2 * kPart, kSize, 0);
    EXPECT_FALSE(vxtest::file_exists(file));

    // No file yet: the record gets no tag.
    FileMeta record;
    part.saveTag(&record, 2);
    EXPECT_EQ(nullptr, record.findTag("2mod"));

    // The first write creates the file; the bytes sit at its own offsets.
    zu_ram_file_class source(&data_[2 * kPart], 100, 0);
    // The offset is 10 bytes into the part, so the new file gets ten zero bytes and then the 100
    // written ones, 110 in total.
    ASSERT_TRUE(part.write(&source, 2 * kPart + 10, 100));
    EXPECT_EQ(std::string(10, '\0') + data_.substr(2 * kPart, 100), vxtest::read_file(file));

    // A read past what the file holds is short.
    vxtest::CaptureUI ui;
    char buffer[200];
    // Asks for 200 bytes of the 110 in the file. The range is inside the part, so this is no range
    // error; the shortfall is reported as a verbose message with both numbers.
    EXPECT_FALSE(part.read(buffer, 2 * kPart, 200));
    EXPECT_EQ("Not all readc: 19456000 + (110/200) " + file + "\n", ui.verbose());

    setMtime(file, 1500000000);
    // Saved twice with different times: the second save must replace the first tag, so the count
    // stays 1 and the later time is found.
    part.saveTag(&record, 2);
    setMtime(file, 1600000000);
    part.saveTag(&record, 2);
    int32_t when = 0;
    ASSERT_TRUE(record.getIntTag("2mod", &when));
    EXPECT_EQ(1600000000, when);
    EXPECT_EQ(1, record.tagCount());

    // True the first time because the part had its file open, false the second because nothing was
    // left to close. The read that follows opens the file again by itself.
    EXPECT_TRUE(part.close());
    EXPECT_FALSE(part.close());
    EXPECT_TRUE(part.read(buffer, 2 * kPart + 10, 100));  // opened again
    part.removeFile();
    EXPECT_FALSE(vxtest::file_exists(file));
    EXPECT_EQ(nullptr, part.file());
}

TEST_F(FilePartTest, AShortWriteIsReportedAndTheSourceMovesOnlyByWhatWasWritten) {
    // On Linux, writing to this device fails with "No space left on device", which gives a failed
    // write without filling a real disk.
    std::unique_ptr<zu_file> full(zu_open("/dev/full", ZU_OPEN_READ | ZU_OPEN_WRITE));
    ASSERT_NE(nullptr, full);
    FilePart part(path("1.1.part").c_str(), 0, kPart, 0);
    part.setFile(full.get());
    zu_ram_file_class source(&data_[0], 1000, 0);
    vxtest::CaptureUI ui;
    EXPECT_FALSE(part.write(&source, 0, 100));
    EXPECT_EQ("Not all written(0,100) No space left on device\n", ui.errors());
    // The source follows the bytes that were stored, here none, so the same block could be written
    // again from the same place.
    EXPECT_EQ(0u, source.tell());
    // Gives the borrowed file back while its owner still exists.
    part.close();
}

} // namespace
