/*
 * Checks a single file record: its byte forms, its part and crumb hashes, the hashing of a local
 * file, its accessors, and the rewriting of its tags. Expected bytes are packed by Python's struct
 * module and expected digests come from openssl and rhash, so the code is not measured against
 * itself. A sample record with two parts and 21 crumbs is used across the tests because it holds
 * every field of the disk form. Damaged input is run through each reader, which must answer false
 * or load a consistent record. Making the server form compacts the tags of the record itself,
 * which decides the order of some checks.
 */
#include "meta/filemeta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/list.h"
#include "base/md4.h"
#include "app/appui.h"
#include "base/xml.h"
#include "meta/metalist.h"
#include "meta/tag.h"
#include "meta/xmlrecord.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/memory_output.h"
#include "tests/support/reference_digests.h"
#include "tests/support/sandbox.h"
#include "tests/support/serialized_bytes.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

using vxtest::hex;
using vxtest::py_pack_many;

// One part spans exactly twenty crumbs, which is why a file of kPart bytes is expected to have 20
// and one byte more gives 21.
constexpr uint32_t kPart = kPartSize;
constexpr uint32_t kCrumb = kCrumbSize;

// The write position is taken as the length, so the stream must not have been moved back after
// writing.
std::string bytesOf(zuSelfCleaningRamFile& f) { return std::string(f.memory_at(0), f.tell()); }

// Changes the record it is given: toServer compacts the tags in place, so later disk or network
// bytes of the same record differ.
std::string serverBytes(FileMeta& m) {
    zuSelfCleaningRamFile f(1, 4096);
    EXPECT_TRUE(m.toServer(&f));
    return bytesOf(f);
}

// A value whose bytes are seed, seed + 1, ...
Hash128 patternHash(uint8_t seed) {
    Hash128 h;
    for (int i = 0; i < 16; ++i) h.data[i] = static_cast<uint8_t>(seed + i);
    return h;
}

std::string x(const Hash128& h) { return "x:" + h.toHexString(); }

// Writes the value low byte first, as it is stored. The crumb 7 becomes "x:0700000000000000".
std::string x(uint64_t crumb) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(crumb >> (8 * i));
    return "x:" + hex(bytes);
}

// The record most tests start from: Name, Size, date, hash.
void fillSample(FileMeta& m, const char* name, uint32_t size) {
    // Tags are written in the order they were set, so Name has to come before Size to agree with
    // the expected bytes.
    m.setFileName(name);
    m.setSize(size);
    m.setDate(0x11223344);
    m.setFileHash(patternHash(0x10));
}

// The struct format and values of the sample's two tags, full form.
void sampleTags(std::string* format, std::vector<std::string>* values, const std::string& name,
                uint32_t size) {
    *format += "BH1sH" + std::to_string(name.size()) + "sBH1sI";
    // Each tag is a type, a 16-bit name length, the one-byte name and the value; text has a 16-bit
    // length of its own. For "abc.txt" and 1234 that is 02 0100 01 0700 and the text, then 03 0100
    // 02 d2040000.
    values->insert(values->end(), {"2", "1", "x:01", std::to_string(name.size()), "s:" + name, "3", "1",
                                   "x:02", std::to_string(size)});
}

// ---- byte forms against Python's struct module ----

TEST(FileMetaForms, DiskNetworkAndServerFormsMatchStructPack) {
    struct Case {
        const char* name;
        uint32_t size;
        const char* path;
        std::string serverFormat;  // after the hash and the six bytes
        std::vector<std::string> serverValues;
    } cases[] = {
        // Compacted: the name in the short string form, the size in 16 bits.
        {"abc.txt", 1234, "/share/abc.txt", "IBB7sBBH", {"2", "0x97", "1", "s:abc.txt", "0x88", "2", "1234"}},
        // Without a path the six bytes are zero; a small size takes 8 bits.
        {"b", 200, "", "IBB1sBBB", {"2", "0x91", "1", "s:b", "0x89", "2", "200"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileMeta m;
        fillSample(m, c.name, c.size);
        m.setPath(c.path);

        std::string diskFormat = "<BI16sI", netFormat = "<16sIHI";
        std::vector<std::string> disk{diskFormat, "2", "0x11223344", x(m.fileHash()), "2"};
        std::vector<std::string> net{netFormat, x(m.fileHash()), "0", "0", "2"};
        // The format pointer refers to the first element of the vector that receives the values.
        // That works because sampleTags extends the format before it inserts, and the insertion
        // may move the elements.
        sampleTags(&disk[0], &disk, c.name, c.size);
        sampleTags(&net[0], &net, c.name, c.size);
        std::vector<std::string> server{"<16s6s" + c.serverFormat, x(m.fileHash()),
                                        *c.path ? "x:fbfbfbfbfbfb" : "x:000000000000"};
        server.insert(server.end(), c.serverValues.begin(), c.serverValues.end());
        std::vector<std::string> want = py_pack_many({disk, net, server});

        // The disk and network forms are taken before the server form, since serverBytes compacts
        // the tags of m and would change both.
        EXPECT_EQ(hex(want[0]), hex(vxtest::disk_bytes(m)));
        EXPECT_EQ(hex(want[1]), hex(vxtest::network_bytes(m)));
        // byteSize counts the network form, not the disk form.
        EXPECT_EQ(static_cast<int>(want[1].size()), m.byteSize());
        EXPECT_EQ(hex(want[2]), hex(serverBytes(m)));

        FileMeta d, n;
        EXPECT_TRUE(vxtest::read_disk(d, want[0]));
        EXPECT_STREQ(c.name, d.fileName());
        EXPECT_EQ(c.size, d.size());
        EXPECT_EQ(0x11223344u, d.date());
        EXPECT_TRUE(d.fileHash().equals(m.fileHash()));
        EXPECT_TRUE(d.path().is_empty());  // the path never travels
        EXPECT_TRUE(vxtest::read_network(n, want[1]));
        // The network form has zeros after the hash and no date, so the date reads as 0.
        EXPECT_EQ(0u, n.date());
        EXPECT_EQ(hex(want[1]), hex(vxtest::network_bytes(n)));
        // The server form reads back as a network form of compacted tags.
        FileMeta s;
        // The network reader can take the server form because its six bytes fill the same room as
        // the 32-bit and 16-bit fields after the hash.
        EXPECT_TRUE(vxtest::read_network(s, want[2]));
        EXPECT_STREQ(c.name, s.fileName());
        EXPECT_EQ(c.size, s.size());
    }
}

// Records whose hash sets come from struct-built bytes read back whole and
// are written back byte for byte.
TEST(FileMetaForms, HashSetsRoundTripThroughStructBytes) {
    struct Case {
        uint32_t size;
        bool parts;   // part set stored (flag 1) or empty (flag 0)
        bool crumbs;  // the same for the crumb set
    } cases[] = {
        {kCrumb + 1, false, true},   // one part, two crumbs: only the crumb set
        {kCrumb + 1, false, false},  // crumb flag 0
        {kPart, false, true},        // one part, 20 crumbs
        {kPart + 1, true, true},     // two parts, 21 crumbs
        {kPart + 1, false, true},    // part flag 0
        {2 * kPart, true, false},    // exactly two parts, no third
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.parts ? " parts" : "") + (c.crumbs ? " crumbs" : ""));
        // Both counts round up: kPart + 1 bytes give two parts, while exactly 2 * kPart bytes give
        // two and not three.
        int parts = static_cast<int>((c.size + kPart - 1) / kPart);
        int crumbs = static_cast<int>((c.size + kCrumb - 1) / kCrumb);
        std::vector<Hash128> partHashes;
        for (int i = 0; i < parts; ++i) partHashes.push_back(patternHash(static_cast<uint8_t>(0x40 + i)));
        Hash128 fileHash = patternHash(0x10);
        // With two or more parts the file hash is the MD4 over the part hashes in order. The
        // reader checks this, so a made-up file hash would have the part set dropped.
        if (parts >= 2) md4Buffer(&fileHash, partHashes.data(), 16u * parts);

        std::string format = "<BI16sI";
        std::vector<std::string> values{"2", "0x11223344", x(fileHash), "2"};
        sampleTags(&format, &values, "f", c.size);
        // The part flag is present only from two parts on, and the crumb flag only from two crumbs
        // on. A file of one part goes straight from its tags to the crumb flag.
        if (parts >= 2) {
            format += "B";
            values.push_back(c.parts ? "1" : "0");
            if (c.parts)
                for (const Hash128& h : partHashes) format += "16s", values.push_back(x(h));
        }
        std::vector<uint64_t> crumbHashes;
        if (crumbs >= 2) {
            format += "B";
            values.push_back(c.crumbs ? "1" : "0");
            for (int i = 0; c.crumbs && i < crumbs; ++i) {
                // The values are all different and none is zero. A crumb set whose last hash is
                // zero would be dropped on reading.
                crumbHashes.push_back(0x0102030405060708ull * static_cast<uint64_t>(i + 1));
                format += "8s";
                values.push_back(x(crumbHashes.back()));
            }
        }
        // Goes in front only now, when the format has grown to cover every value.
        values.insert(values.begin(), format);
        std::string bytes = py_pack_many({values})[0];

        FileMeta m;
        ASSERT_TRUE(vxtest::read_disk(m, bytes));
        EXPECT_EQ(parts, m.partCount());
        EXPECT_EQ(crumbs, m.crumbCount());
        // A file with fewer than two parts counts as having its part hashes without a stored set,
        // because the file hash serves as the hash of its only part.
        EXPECT_EQ(parts < 2 || c.parts, m.hasPartHashes());
        EXPECT_EQ(c.crumbs, m.hasCrumbHashes());
        for (int i = 0; i < parts && parts >= 2 && c.parts; ++i) {
            ASSERT_NE(nullptr, m.partHash(i));
            EXPECT_TRUE(m.partHash(i)->equals(partHashes[static_cast<size_t>(i)]));
        }
        // Compares addresses: partHash(0) must be the file hash itself and not a copy of it.
        if (parts == 1) { EXPECT_EQ(&m.fileHash(), m.partHash(0)); }
        for (size_t i = 0; i < crumbHashes.size(); ++i) EXPECT_EQ(crumbHashes[i], m.crumbHash(static_cast<int>(i)));
        EXPECT_EQ(hex(bytes), hex(vxtest::disk_bytes(m)));
        // Counts one flag byte for each set plus its hashes when present. For kPart + 1 bytes with
        // both sets that is 1 + 32 + 1 + 168 = 202; a set stored empty still takes its one byte.
        int sets = (parts >= 2 ? 1 + (c.parts ? 16 * parts : 0) : 0) + (crumbs >= 2 ? 1 + (c.crumbs ? 8 * crumbs : 0) : 0);
        EXPECT_EQ(sets, m.hashSetsSize());
    }
}

// The two older layouts are still read.
TEST(FileMetaForms, OlderDiskLayoutsAreRead) {
    Hash128 p0 = patternHash(0x40), p1 = patternHash(0x50);
    Hash128 parts[2] = {p0, p1};
    Hash128 fileHash;
    md4Buffer(&fileHash, parts, sizeof parts);
    const std::string size = std::to_string(kPart + 1);
    // The second layout holds no date, so 0 is expected there. The size is kPart + 1 throughout,
    // which makes two parts, so a part list has a meaning in every row.
    struct Case {
        const char* label;
        std::vector<std::string> pack;
        uint32_t date;
        bool partHashes;  // held after reading
        bool crumbHashes;
    } cases[] = {
        // Second layout: version byte, three unused bytes, hash, an unused
        // u16, then the tags and the hash sets of the current layout.
        {"second layout",
         {"<B3s16sHIBH1sH1sBH1sIBB", "2", "x:aabbcc", x(fileHash), "0x7777", "2", "2", "1", "x:01", "1",
          "s:f", "3", "1", "x:02", size, "0", "0"},
         0, false, false},
        // Oldest layout: no version byte, the part list before the tags.
        {"old layout, part list verifies",
         {"<I16sH16s16sIBH1sH1sBH1sI", "0x55667788", x(fileHash), "2", x(p0), x(p1), "2", "2", "1", "x:01",
          "1", "s:f", "3", "1", "x:02", size},
         0x55667788, true, false},
        {"old layout, part list does not verify",
         {"<I16sH16s16sIBH1sH1sBH1sI", "0x55667788", x(fileHash), "2", x(p1), x(p0), "2", "2", "1", "x:01",
          "1", "s:f", "3", "1", "x:02", size},
         0x55667788, false, false},
        {"old layout, empty part list",
         {"<I16sHIBH1sH1sBH1sI", "0x55667788", x(fileHash), "0", "2", "2", "1", "x:01", "1", "s:f", "3", "1",
          "x:02", size},
         0x55667788, false, false},
    };
    // All rows are packed in one call, and the results come back in the order of the table.
    std::vector<std::vector<std::string>> packs;
    for (const Case& c : cases) packs.push_back(c.pack);
    std::vector<std::string> bytes = py_pack_many(packs);
    for (size_t i = 0; i < packs.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        FileMeta m;
        // Reading succeeds in each row, also where the part hashes are swapped and their MD4 no
        // longer gives the file hash. Only the part list is lost then, while the tags after it are
        // still read.
        ASSERT_TRUE(vxtest::read_disk(m, bytes[i]));
        EXPECT_STREQ("f", m.fileName());
        EXPECT_EQ(kPart + 1, m.size());
        EXPECT_EQ(c.date, m.date());
        EXPECT_TRUE(m.fileHash().equals(fileHash));
        EXPECT_EQ(c.partHashes, m.hasPartHashes());
        if (c.partHashes) { EXPECT_TRUE(m.partHash(1)->equals(p1)); }
        EXPECT_EQ(c.crumbHashes, m.hasCrumbHashes());
    }
}

TEST(FileMetaForms, ShortCurrentRecordIsNotTakenForTheSecondLayout) {
    // 25 bytes: it ends before byte 27, so it is the current layout.
    std::string bytes = vxtest::py_pack("<BI16sI", {"2", "0x01020304", x(patternHash(1)), "0"});
    FileMeta m;
    ASSERT_TRUE(vxtest::read_disk(m, bytes));
    // The second layout would skip three of these bytes as unused and report the date 0.
    EXPECT_EQ(0x01020304u, m.date());
    EXPECT_EQ(0, m.tagCount());
}

// A part set that does not verify is dropped with the crumb set after it,
// the record keeps its tags and the stream stands at the next record; a
// crumb set ending in zero is dropped.
std::string hashedSample(FileMeta& m);

TEST(FileMetaForms, RejectedHashSetsNeverFailTheRecord) {
    FileMeta sample;
    std::string a = hashedSample(sample);
    // The header takes 1 + 4 + 16 + 4 = 25 bytes, the Name tag 7 and the Size tag 8. The part flag
    // is therefore at offset 40 and the first part hash begins at 41.
    a[41] ^= 1;  // the first byte of the first part hash
    FileMeta b;
    fillSample(b, "b", 3 * kCrumb);
    std::string stream = a + vxtest::disk_bytes(b);

    // c's crumb set: stored with its last hash zero.
    std::string zeroCrumbs = vxtest::py_pack("<BI16sIBH1sH1sBH1sIB8s8s8s",
                                             {"2", "0", x(patternHash(3)), "2", "2", "1", "x:01", "1", "s:c",
                                              "3", "1", "x:02", std::to_string(3 * kCrumb), "1", x(7), x(8),
                                              x(0)});
    stream += zeroCrumbs;

    // The three records share one stream, so a rejected set whose bytes were not skipped in full
    // would make the following record unreadable.
    zu_ram_file_class in(&stream[0], static_cast<unsigned>(stream.size()), 0);
    FileMeta ra, rb, rc;
    EXPECT_TRUE(ra.fromDisk(&in));
    EXPECT_STREQ("f", ra.fileName());
    EXPECT_FALSE(ra.hasPartHashes());
    EXPECT_FALSE(ra.hasCrumbHashes());
    EXPECT_TRUE(rb.fromDisk(&in));
    EXPECT_STREQ("b", rb.fileName());
    EXPECT_TRUE(rc.fromDisk(&in));
    EXPECT_STREQ("c", rc.fileName());
    EXPECT_FALSE(rc.hasCrumbHashes());
    // The stored value was 7, but the whole set is dropped because of its last hash, so every
    // index reads as zero.
    EXPECT_EQ(0u, rc.crumbHash(0));
    EXPECT_EQ(stream.size(), in.tell());

    // A part set stored empty (flag 0) leaves the crumb set after it kept.
    std::string emptyParts = hashedSample(sample);
    // Removes the two part hashes, 32 bytes from offset 41, and clears the flag in front of them.
    emptyParts.erase(41, 32);
    emptyParts[40] = 0;
    FileMeta rd;
    EXPECT_TRUE(vxtest::read_disk(rd, emptyParts));
    EXPECT_FALSE(rd.hasPartHashes());
    // An empty part set is a valid one, so the crumbs after it stay. A part set that fails to
    // verify takes them with it.
    EXPECT_TRUE(rd.hasCrumbHashes());
}

// ---- damaged input: the shared table ----

std::string hashedSample(FileMeta& m) {
    // Two parts and 21 crumbs with verified part hashes: every field of
    // the disk form is present.
    std::string bytes;
    // The file hash is computed from these two, so the part set verifies when the bytes are read.
    std::vector<Hash128> parts{patternHash(0x40), patternHash(0x50)};
    Hash128 fileHash;
    md4Buffer(&fileHash, parts.data(), 32);
    std::string format = "<BI16sIBH1sH1sBH1sIB16s16sB";
    std::vector<std::string> values{"2", "7", x(fileHash), "2", "2", "1", "x:01", "1", "s:f", "3", "1", "x:02",
                                    std::to_string(kPart + 1), "1", x(parts[0]), x(parts[1]), "1"};
    // The crumb hashes are 1 to 21. None is zero, so a test can tell an index in range by a
    // crumbHash that is not zero.
    for (int i = 0; i < 21; ++i) format += "8s", values.push_back(x(static_cast<uint64_t>(i + 1)));
    values.insert(values.begin(), format);
    bytes = py_pack_many({values})[0];
    // The record is filled by reading the bytes, so whatever it held before is replaced; the
    // returned string is its disk form.
    EXPECT_TRUE(vxtest::read_disk(m, bytes));
    return bytes;
}

TEST(FileMetaDamaged, DiskReaderRefusesCutRecordsAndNeverCrashes) {
    FileMeta sample;
    std::string full = hashedSample(sample);
    FileMeta small;
    fillSample(small, "abc", 10);
    std::string compact = vxtest::disk_bytes(small);
    // A record cut inside its crumb set is the end of the stream: it loads
    // without crumb hashes. Every other cut is refused.
    size_t crumbsStart = full.size() - 21 * 8;
    vxtest::CaptureUI ui;
    // The full record has 242 bytes and its crumb values begin at 74. A cut to 73 loses the crumb
    // flag and is refused, while a cut to 74 still has the flag but no values and loads without
    // crumb hashes.
    for (size_t n = 0; n < full.size(); ++n) {
        FileMeta m;
        bool ok = vxtest::read_disk(m, full.substr(0, n));
        EXPECT_EQ(n >= crumbsStart, ok) << "cut to " << n;
        if (ok) { EXPECT_FALSE(m.hasCrumbHashes()); }
    }
    vxtest::run_damaged(
        {full, compact},
        [](char* data, unsigned size) {
            zu_ram_file_class in(data, size, 0);
            FileMeta m;
            bool ok = m.fromDisk(&in);
            // Whatever was accepted holds consistent hash sets.
            for (int i = 0; i < m.partCount(); ++i) m.partHash(i);
            // The results are not used. The calls are made so that a count not backed by stored
            // hashes would lead to a bad read here, and they are made for refused records too.
            for (int i = 0; i < m.crumbCount(); ++i) m.crumbHash(i);
            return ok;
        },
        false);
}

TEST(FileMetaDamaged, NetworkReaderRefusesEveryCut) {
    FileMeta m;
    fillSample(m, "abc", 1234);
    m.setOrAddTag("codec", "vorbis", MetaTag::kString);
    std::string full = vxtest::network_bytes(m);
    // Compaction shortens the codec tag's name and narrows the Size value, so the second input
    // reaches tag forms that the first does not contain. The full bytes have to be taken before
    // it.
    m.compactTags();
    std::string compact = vxtest::network_bytes(m);
    vxtest::CaptureUI ui;
    vxtest::run_damaged({full, compact}, [](char* data, unsigned size) {
        zu_ram_file_class in(data, size, 0);
        FileMeta r;
        return r.fromNetwork(&in);
    });
}

// The hash-set readers that peer messages reach: whatever the input, they
// answer; a cut set is refused.
TEST(FileMetaDamaged, PeerHashSetReadersAnswerFalseOnCutInput) {
    std::vector<Hash128> parts{patternHash(0x40), patternHash(0x50)};
    Hash128 fileHash;
    md4Buffer(&fileHash, parts.data(), 32);
    std::string format = "<B16s16sB";
    std::vector<std::string> values{"1", x(parts[0]), x(parts[1]), "1"};
    for (int i = 0; i < 21; ++i) format += "8s", values.push_back(x(static_cast<uint64_t>(i + 1)));
    values.insert(values.begin(), format);
    const std::string sets = py_pack_many({values})[0];
    // The list form starts with a 16-bit count and has 34 bytes, while the hash sets above start
    // with a flag byte.
    const std::string list = vxtest::py_pack("<H16s16s", {"2", x(parts[0]), x(parts[1])});

    struct {
        const char* label;
        std::string valid;
        bool (FileMeta::*read)(zu_file*);
    } readers[] = {
        {"hash sets", sets, &FileMeta::readHashSets},
        {"part hash list", list, &FileMeta::readPartHashList},
    };
    vxtest::CaptureUI ui;
    for (const auto& r : readers) {
        SCOPED_TRACE(r.label);
        auto read = [&](char* data, unsigned size) {
            // Every input gets a new record. Its size and file hash are set first because the
            // readers take the expected number of parts from the size and verify the part hashes
            // against the file hash.
            FileMeta m;
            m.setSize(kPart + 1);
            m.setFileHash(fileHash);
            zu_ram_file_class in(data, size, 0);
            bool ok = false;
            // The answer stays false if the reader throws, and the exception is reported as a
            // failure.
            EXPECT_NO_THROW(ok = (m.*r.read)(&in));
            return ok;
        };
        std::string whole = r.valid;
        // The undamaged input must be accepted first; otherwise a refusal of the damaged ones
        // would prove nothing.
        EXPECT_TRUE(read(&whole[0], static_cast<unsigned>(whole.size())));
        vxtest::run_damaged({r.valid}, read);
    }
}

// A list of file records, as the file list builds it.
class FileRecords : public MetaList {
public:
    ~FileRecords() override { deleteAll(); }
    // The list calls this for each record it reads, so every element is a FileMeta and the casts
    // below hold.
    Meta* newElement() override { return new FileMeta(); }
};

TEST(FileMetaDamaged, ListWithADamagedRecordReportsIt) {
    FileRecords list;
    for (const char* name : {"one", "two", "three"}) {
        auto* m = new FileMeta();
        fillSample(*m, name, kCrumb + 5);
        list.add(m);
    }
    zuSelfCleaningRamFile out(1, 4096);
    ASSERT_TRUE(list.toDisk(&out));
    std::string bytes = bytesOf(out);
    // The second record's tag count blown up: it runs into the third.
    size_t second = 5 + vxtest::disk_bytes(*static_cast<FileMeta*>(list.get(0))).size();
    std::string damaged = bytes;
    // The list header takes 5 bytes, and inside a record the tag count follows 1 + 4 + 16 = 21
    // bytes. The new count is 0x7fffffff, far more tags than the stream can hold.
    damaged.replace(second + 21, 4, "\xff\xff\xff\x7f", 4);

    vxtest::CaptureUI ui;
    FileRecords read;
    zu_ram_file_class in(&damaged[0], static_cast<unsigned>(damaged.size()), 0);
    EXPECT_FALSE(read.fromDisk(&in));
    EXPECT_NE(std::string::npos, ui.errors().find("ERROR: MetaList::fromDisk()\n")) << ui.errors();
    // The record read before the damage is kept, and the half-read one is not added.
    ASSERT_EQ(1, read.count());
    EXPECT_STREQ("one", static_cast<FileMeta*>(read.get(0))->fileName());

    // The same bytes without the change load completely, so the refusal above comes from the tag
    // count alone.
    FileRecords good;
    zu_ram_file_class in2(&bytes[0], static_cast<unsigned>(bytes.size()), 0);
    EXPECT_TRUE(good.fromDisk(&in2));
    ASSERT_EQ(3, good.count());
    EXPECT_STREQ("three", static_cast<FileMeta*>(good.get(2))->fileName());
}

// ---- hashing a local file ----

// Patterned contents, so that equal parts or crumbs cannot hide a mix-up.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // The product wraps at 32 bits, which is defined for unsigned values, and two ranges of
        // its bits are mixed into one byte. For i = 1 it is 0x9E3779B1, so the byte is 0x9E xor
        // 0xEF, that is 0x71.
        uint32_t v = static_cast<uint32_t>(i) * 2654435761u;
        s[i] = static_cast<char>(v >> 24 ^ v >> 11);
    }
    return s;
}

std::string hexBytes(const uint8_t* p, size_t n) {
    return hex(std::string(reinterpret_cast<const char*>(p), n));
}

class FileMetaHashing : public vxtest::SandboxTest {};

TEST_F(FileMetaHashing, HashesMatchOpensslAndRhash) {
    // The sizes lie on and just past the borders where a crumb or a part is added. At 2 * kPart
    // there are two parts and 40 crumbs, with no empty part at the end.
    struct Case {
        uint32_t size;
        int parts;
        int crumbs;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {kCrumb, 1, 1},
        {kCrumb + 1, 1, 2},
        {kPart, 1, 20},
        {kPart + 1, 2, 21},
        {2 * kPart, 2, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        std::string content = pattern(c.size);
        std::string file = path("f" + std::to_string(c.size) + ".bin");
        vxtest::write_file(file, content);

        HashState state;
        FileMeta m(file.c_str(), &state);
        // Starts at 1 to count the call that answers false. That call still hashes the last crumb,
        // so the total equals the number of crumbs, or 1 for an empty file.
        int steps = 1;
        while (m.hashStep(&state)) ++steps;
        EXPECT_FALSE(m.hashStep(&state));  // done stays done
        state.close();
        EXPECT_EQ(c.crumbs > 0 ? c.crumbs : 1, steps);
        EXPECT_STREQ(("f" + std::to_string(c.size) + ".bin").c_str(), m.fileName());
        EXPECT_EQ(c.size, m.size());
        EXPECT_EQ(c.parts, m.partCount());
        EXPECT_EQ(c.crumbs, m.crumbCount());
        // True for the small files as well: with fewer than two parts or crumbs there is no
        // separate set that could be missing.
        EXPECT_TRUE(m.hasPartHashes());
        EXPECT_TRUE(m.hasCrumbHashes());

        // Independent digests: the whole file, each part and each crumb.
        std::vector<std::string> pieces{file};
        // The pieces are listed as the whole file, then the parts, then the crumbs, and the
        // digests are read back in that order. The last piece may be shorter, since substr stops
        // at the end of the content.
        for (int i = 0; c.parts >= 2 && i < c.parts; ++i) {
            pieces.push_back(path("part" + std::to_string(i)));
            vxtest::write_file(pieces.back(), content.substr(static_cast<size_t>(i) * kPart, kPart));
        }
        for (int i = 0; c.crumbs >= 2 && i < c.crumbs; ++i) {
            pieces.push_back(path("crumb" + std::to_string(i)));
            vxtest::write_file(pieces.back(), content.substr(static_cast<size_t>(i) * kCrumb, kCrumb));
        }
        std::vector<std::string> digests = vxtest::openssl_digests("md4", pieces);
        ASSERT_EQ(pieces.size(), digests.size());
        // Index 0 is the digest of the whole file. The index then runs on through both loops and
        // is not reset between parts and crumbs.
        size_t at = 1;
        // From two parts on, the file hash is the MD4 over the raw part digests, so these are
        // turned back from hex and joined before being hashed.
        if (c.parts >= 2) {
            std::string joined;
            for (int i = 0; i < c.parts; ++i, ++at) {
                ASSERT_NE(nullptr, m.partHash(i));
                EXPECT_EQ(digests[at], m.partHash(i)->toHexString()) << "part " << i;
                joined += vxtest::unhex(digests[at]);
            }
            vxtest::write_file(path("joined"), joined);
            EXPECT_EQ(vxtest::openssl_digest("md4", path("joined")), m.fileHash().toHexString());
        } else {
            EXPECT_EQ(digests[0], m.fileHash().toHexString());
            // With one part this is the address of the file hash itself; an empty file has no part
            // and gives null.
            EXPECT_EQ(c.parts == 1 ? &m.fileHash() : nullptr, m.partHash(0));
        }
        for (int i = 0; c.crumbs >= 2 && i < c.crumbs; ++i, ++at) {
            uint8_t stored[8];
            // A crumb hash is the first 8 bytes of the MD4 digest, held with the first byte
            // lowest. Taking it apart low byte first gives the first 16 hex digits of the digest.
            for (int b = 0; b < 8; ++b) stored[b] = static_cast<uint8_t>(m.crumbHash(i) >> (8 * b));
            EXPECT_EQ(digests[at].substr(0, 16), hexBytes(stored, 8)) << "crumb " << i;
        }
        // Whole multiples of kPart, 0 among them, are left to the openssl comparison, since ed2k
        // tools are known to differ over a closing empty part there.
        if (c.size % kPart != 0) { EXPECT_EQ(vxtest::rhash_ed2k(file), m.fileHash().toHexString()); }

        // The disk form carries exactly the sets the file has.
        int sets = (c.parts >= 2 ? 1 + 16 * c.parts : 0) + (c.crumbs >= 2 ? 1 + 8 * c.crumbs : 0);
        EXPECT_EQ(sets, m.hashSetsSize());
        std::string disk = vxtest::disk_bytes(m);
        FileMeta back;
        ASSERT_TRUE(vxtest::read_disk(back, disk));
        EXPECT_TRUE(back.fileHash().equals(m.fileHash()));
        EXPECT_TRUE(back.hasPartHashes());
        // Below two crumbs no set is stored, so the right side must be false. For an empty file
        // the index is -1, which crumbHash answers with 0.
        EXPECT_EQ(c.crumbs >= 2, back.hasCrumbHashes() && back.crumbHash(c.crumbs - 1) != 0);
        EXPECT_EQ(hex(disk), hex(vxtest::disk_bytes(back)));
    }
}

TEST_F(FileMetaHashing, FailuresRaiseTheirTexts) {
    // The same state is used for all the attempts, so each failure has to leave it fit for opening
    // the next file.
    HashState state;
    try {
        FileMeta m(path("missing").c_str(), &state);
        ADD_FAILURE() << "no error";
    } catch (zu_err& e) {
        EXPECT_STREQ("couldn't open", e.message.c_str());
        const char* file;
        int line;
        // The location names the source file that raised the error, without an extension.
        zu_get_error_location(&file, &line);
        EXPECT_STREQ("meta/filemeta", file);
    }

    // 4 GiB and more does not fit the 32-bit size: refused, not hashed short.
    std::string huge = path("huge");
    vxtest::write_file(huge, "");
    // Cut to 32 bits this size would be 10, so a missing check would hash ten bytes and report
    // success.
    std::filesystem::resize_file(huge, (uint64_t{1} << 32) + 10);  // sparse
    try {
        FileMeta m(huge.c_str(), &state);
        ADD_FAILURE() << "no error";
    } catch (zu_err& e) {
        EXPECT_STREQ("file too large", e.message.c_str());
    }
    // The refused file must not stay open in the state.
    EXPECT_EQ(nullptr, state.file);

    // The file shrinks after it was opened: the next step comes up short.
    std::string file = path("shrinking");
    vxtest::write_file(file, pattern(3 * kCrumb));
    FileMeta m(file.c_str(), &state);
    EXPECT_TRUE(m.hashStep(&state));
    // The first crumb has been read by now. The second step expects a full crumb and finds only 10
    // bytes.
    vxtest::write_file(file, pattern(kCrumb + 10));
    try {
        m.hashStep(&state);
        ADD_FAILURE() << "no error";
    } catch (zu_err& e) {
        EXPECT_STREQ("not all read", e.message.c_str());
    }
}

// ---- plain access ----

TEST(FileMetaAccess, TypedReadersCountOtherTypesAsAbsent) {
    FileMeta none;
    EXPECT_STREQ("????", none.fileName());
    ASSERT_NE(nullptr, none.findTag("\x01"));
    EXPECT_EQ(1, none.tagCount());

    // A Name tag of another type is replaced in its place, never read.
    FileMeta wrong;
    int32_t five = 5;
    wrong.setOrAddTag("\x01", &five, MetaTag::kInt);
    EXPECT_STREQ("????", wrong.fileName());
    EXPECT_EQ(1, wrong.tagCount());

    // 40000 and 4000000000 lie above the signed range of their width, so a reader that treated
    // them as signed would return a wrong size.
    struct {
        const char* label;
        int type;
        uint32_t value;
        uint32_t size;
    } sizes[] = {
        {"8-bit", MetaTag::kU8, 200, 200},
        {"16-bit", MetaTag::kU16, 40000, 40000},
        {"32-bit", MetaTag::kInt, 4000000000u, 4000000000u},
        {"string", MetaTag::kString, 0, 0},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.label);
        FileMeta m;
        uint8_t u8 = static_cast<uint8_t>(c.value);
        uint16_t u16 = static_cast<uint16_t>(c.value);
        int32_t i32 = static_cast<int32_t>(c.value);
        // The pointer must lead to a value of the width the type names, because setOrAddTag gets
        // it without a type. The other two locals may hold a cut value but are not used.
        const void* v = c.type == MetaTag::kU8    ? static_cast<const void*>(&u8)
                        : c.type == MetaTag::kU16 ? static_cast<const void*>(&u16)
                        : c.type == MetaTag::kInt ? static_cast<const void*>(&i32)
                                                  : static_cast<const void*>("12345678");
        m.setOrAddTag("\x02", v, c.type);
        EXPECT_EQ(c.size, m.size());
        m.setFileName("n");
        m.setDate(9);
        // A Size tag holding text reads as 0, but asking for size 0 must not match it: a missing
        // size is not a size of zero.
        EXPECT_EQ(c.type != MetaTag::kString, m.matches(c.size, 9, "n"));
    }
}

TEST(FileMetaAccess, MatchesNeedsDateSizeAndExactName) {
    FileMeta m;
    fillSample(m, "Song.ogg", 300);
    struct {
        uint32_t size, date;
        const char* name;
        bool match;
    } cases[] = {
        {300, 0x11223344, "Song.ogg", true},
        {301, 0x11223344, "Song.ogg", false},
        {300, 0x11223345, "Song.ogg", false},
        {300, 0x11223344, "song.ogg", false},
        {300, 0x11223344, nullptr, false},
    };
    // A single difference is enough to refuse, also when it is only the case of one letter; a null
    // name matches nothing.
    for (const auto& c : cases) EXPECT_EQ(c.match, m.matches(c.size, c.date, c.name)) << c.name;
}

TEST(FileMetaAccess, CopyAndSetSizeResetTheCachedCounts) {
    FileMeta big;
    fillSample(big, "big", kPart + 1);
    // Replaces what fillSample put there, so big is the sample with two parts and 21 crumbs and
    // its name is now "f".
    std::string disk = hashedSample(big);
    FileMeta small;
    fillSample(small, "small", 10);
    EXPECT_EQ(1, small.crumbCount());  // caches filled

    small.copyFrom(&big);
    EXPECT_EQ(kPart + 1, small.size());
    // Was 1 before the copy. A count kept from the old size would hide the other 20 crumbs.
    EXPECT_EQ(21, small.crumbCount());
    EXPECT_TRUE(small.hasPartHashes());
    EXPECT_TRUE(small.hasCrumbHashes());
    EXPECT_EQ(big.crumbHash(20), small.crumbHash(20));
    EXPECT_EQ(hex(disk), hex(vxtest::disk_bytes(small)));
    FileMeta copy(big);
    EXPECT_EQ(hex(disk), hex(vxtest::disk_bytes(copy)));

    // A new size makes the held sets no longer the file's.
    small.setSize(3 * kCrumb);
    // The counts follow the new size at once. The 21 crumb hashes held for the old size must not
    // be offered for the three crumbs of the new one, so they read as absent.
    EXPECT_EQ(3, small.crumbCount());
    EXPECT_EQ(1, small.partCount());
    EXPECT_FALSE(small.hasCrumbHashes());
    EXPECT_EQ(0u, small.crumbHash(1));
    EXPECT_EQ(&small.fileHash(), small.partHash(0));

    // A plain Meta gives its tags only.
    Meta tags;
    tags.setOrAddTag("x", "y", MetaTag::kString);
    // The earlier tags are replaced and not merged, so Size is gone and the counts fall to zero
    // with it.
    small.copyFrom(&tags);
    EXPECT_EQ(1, small.tagCount());
    EXPECT_EQ(0u, small.size());
    EXPECT_EQ(0, small.crumbCount());
}

TEST(FileMetaAccess, HashAccessorsRefuseIndexesOutsideTheFile) {
    FileMeta m;
    hashedSample(m);
    // With two parts and 21 crumbs the indexes 2 to 20 are valid for crumbs only. The index 1 <<
    // 30 would overflow an int if it were multiplied by the size of a hash before being checked.
    struct {
        int index;
        bool part, crumb;
    } cases[] = {{-1, false, false}, {0, true, true}, {1, true, true}, {2, false, true},
                 {20, false, true},  {21, false, false}, {1 << 30, false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.part, m.partHash(c.index) != nullptr) << c.index;
        EXPECT_EQ(c.crumb, m.crumbHash(c.index) != 0) << c.index;
    }
    FileMeta empty;
    empty.setSize(0);
    EXPECT_EQ(nullptr, empty.partHash(0));
    EXPECT_EQ(0, empty.hashSetsSize());
    // An empty file lacks no part hash, so the answer is true although partHash(0) is null.
    EXPECT_TRUE(empty.hasPartHashes());
}

TEST(FileMetaAccess, PartHashListsFromPeers) {
    FileMeta source;
    hashedSample(source);
    zuSelfCleaningRamFile list(1, 256);
    ASSERT_TRUE(source.writePartHashList(&list));
    // Two bytes for the count and 16 for each of the two hashes, 34 in all.
    EXPECT_EQ(source.partHashListSize(), static_cast<int>(list.tell()));
    std::string bytes = bytesOf(list);
    EXPECT_EQ(hex(vxtest::py_pack("<H16s16s", {"2", x(*source.partHash(0)), x(*source.partHash(1))})), hex(bytes));

    // With another count the reader stops right after its two bytes and leaves the hashes unread.
    // A list that does not verify is read to its end, and a cut one runs to the end of the stream
    // at 20.
    struct {
        const char* label;
        std::string bytes;
        bool kept;
        unsigned readTo;  // where the stream stands afterwards
    } cases[] = {
        {"verified", bytes, true, 34},
        {"other count", vxtest::py_pack("<H16s", {"1", x(patternHash(1))}), false, 2},
        {"does not verify", vxtest::py_pack("<H16s16s", {"2", x(patternHash(1)), x(patternHash(2))}), false,
         34},
        {"cut", bytes.substr(0, 20), false, 20},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        FileMeta m;
        // Size and hash come first: the size says that two hashes are due, and the hash is what
        // they are verified against.
        m.setSize(kPart + 1);
        m.setFileHash(source.fileHash());
        zu_ram_file_class in(&c.bytes[0], static_cast<unsigned>(c.bytes.size()), 0);
        EXPECT_EQ(c.kept, m.readPartHashes(&in));
        EXPECT_EQ(c.kept, m.hasPartHashes());
        EXPECT_EQ(c.readTo, in.tell());
    }

    FileMeta none;
    none.setSize(kPart + 1);
    zuSelfCleaningRamFile empty(1, 16);
    // Holding no part hashes is not an error; the list is written with the count 0.
    ASSERT_TRUE(none.writePartHashList(&empty));
    EXPECT_EQ("0000", hex(bytesOf(empty)));

    // setPartHashes takes only a list of the right length.
    LL three;
    Hash128 h[3];
    for (Hash128& e : h) three.append(&e);
    // The size calls for two parts, so a list of three is ignored.
    none.setPartHashes(&three);
    EXPECT_FALSE(none.hasPartHashes());
    three.removeAt(2);
    // Only the number is checked here. Two default hashes are taken although no file hash was set
    // for them to agree with.
    none.setPartHashes(&three);
    EXPECT_TRUE(none.hasPartHashes());
}

// ---- tag rewriting ----

TEST(FileMetaTags, CompactionTurnsLengthCodecAndBitrateIntoOneByteTags) {
    // The text is read from the right as seconds, minutes and hours, and empty fields count as
    // zero. "1:02:03" gives 3600 + 120 + 3 = 3723, and "9:1:02:03" gives the same because the 9 is
    // dropped.
    struct {
        const char* length;
        int32_t seconds;
        const char* back;  // the text uncompaction gives
    } cases[] = {
        {"1:02:03", 3723, "01:02:03"}, {"5:07", 307, "00:05:07"},  {"42", 42, "00:00:42"},
        {"100:00:00", 360000, "100:00:00"}, {"9:1:02:03", 3723, "01:02:03"},  // a fourth field is dropped
        {"::", 0, "00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        FileMeta m;
        m.setOrAddTag("length", c.length, MetaTag::kString);
        m.setOrAddTag("codec", "vorbis", MetaTag::kString);
        m.setOrAddTag("Bitrate", "192 kbps", MetaTag::kString);
        // A second tag whose name differs only in case. Compaction removes both, and the value
        // comes from the first: the leading number of "192 kbps".
        m.setOrAddTag("bitrate", "1", MetaTag::kString);
        m.compactTags();
        EXPECT_EQ(nullptr, m.findTag("length"));
        EXPECT_EQ(nullptr, m.findTag("codec"));
        EXPECT_EQ(nullptr, m.findTag("Bitrate"));
        EXPECT_EQ(nullptr, m.findTag("bitrate"));
        EXPECT_EQ(c.seconds, m.intTag("\xD3"));
        EXPECT_EQ(192, m.intTag("\xD4"));
        EXPECT_STREQ("vorbis", static_cast<const char*>(m.tagValue("\xD5", MetaTag::kString)));
        EXPECT_EQ(FileMeta::kLengthId, m.findTag("\xD3")->specialId());

        // Through the wire and back.
        zuSelfCleaningRamFile wire(1, 256);
        ASSERT_TRUE(m.toNetwork(&wire));
        // Writing left the position at the end, so it is moved back before reading.
        wire.seek(0);
        FileMeta r;
        ASSERT_TRUE(r.fromNetwork(&wire));
        r.uncompactTags();
        // Uncompaction does not restore the original text: each field gets at least two digits, so
        // "5:07" comes back as "00:05:07".
        EXPECT_STREQ(c.back, static_cast<const char*>(r.tagValue("length", MetaTag::kString)));
        EXPECT_STREQ("vorbis", static_cast<const char*>(r.tagValue("codec", MetaTag::kString)));
        // The bitrate comes back as an integer, and the unit in the original text is lost.
        EXPECT_EQ(192, r.intTag("bitrate"));
        EXPECT_EQ(nullptr, r.findTag("\xD3"));
        EXPECT_EQ(nullptr, r.findTag("\xD4"));
        EXPECT_EQ(nullptr, r.findTag("\xD5"));
    }
}

TEST(FileMetaTags, ServerFormLeavesTheRecordCompacted) {
    FileMeta m;
    fillSample(m, "a.ogg", 5000);
    m.setOrAddTag("length", "1:02:03", MetaTag::kString);
    m.setPath("/music/a.ogg");
    std::string bytes = serverBytes(m);
    // The length is compacted along with the rest: 3723 does not fit in 8 bits, so it is written
    // as a 16-bit value under the one-byte name D3.
    std::string want = vxtest::py_pack(
        "<16s6sIBB5sBBHBBH", {x(m.fileHash()), "x:fbfbfbfbfbfb", "3", "0x95", "1", "s:a.ogg", "0x88", "2",
                              "5000", "0x88", "0xd3", "3723"});
    EXPECT_EQ(hex(want), hex(bytes));
    // The text tag is gone from the record itself and not only from the bytes that were sent.
    EXPECT_EQ(nullptr, m.findTag("length"));
    ASSERT_NE(nullptr, m.findTag("\xD3"));
    EXPECT_EQ(3723, m.intTag("\xD3"));
    EXPECT_EQ(hex(want), hex(serverBytes(m)));  // compacting again changes nothing
    EXPECT_FALSE(m.toServer(nullptr));
}

TEST(FileMetaForms, FailedWritesLeaveNothingInTheStream) {
    FileMeta m;
    fillSample(m, "a", 10);
    m.setPath("/a");
    // A name beyond the string16 form cannot be written.
    m.setOrAddTag(std::string(70000, 'n').c_str(), "v", MetaTag::kString);
    vxtest::CaptureUI ui;
    zuSelfCleaningRamFile out(0, 64);
    EXPECT_FALSE(m.toDisk(&out));
    EXPECT_FALSE(m.toServer(&out));
    // The hash and the Name and Size tags stand before the bad tag, so a writer that merely
    // stopped there would leave them in the stream. Both calls have to put the position back.
    EXPECT_EQ(0u, out.tell());
}

TEST(FileMetaTags, StripForPublishKeepsOnlyPublicTags) {
    // Names are compared whole, so "dd" goes and "dd2" stays. A first byte of FE or FC also
    // removes a tag, while FD does not. An empty text value is dropped whatever the tag's name.
    struct {
        std::string name;
        int type;
        const char* text;  // string value, or null for an integer tag
        bool kept;
    } cases[] = {
        {"\x01", MetaTag::kString, "song.ogg", true},
        {"\x13", MetaTag::kInt, nullptr, false},  // Priority
        {"# Sent", MetaTag::kInt, nullptr, false},
        {"Last Seen Complete", MetaTag::kInt, nullptr, false},
        {"\x08", MetaTag::kInt, nullptr, false},  // part trans
        {"\x12", MetaTag::kString, "x.part", false},  // tempFileName
        {"ain", MetaTag::kInt, nullptr, false},
        {"dd", MetaTag::kInt, nullptr, false},
        {"\xFE" "vand", MetaTag::kString, "secret", false},
        {"\xFC" "note", MetaTag::kInt, nullptr, false},
        {"\xFD" "sig", MetaTag::kString, "signed", true},
        {"Artist", MetaTag::kString, "", false},
        {"Album", MetaTag::kString, "Blue", true},
        {"Short", MetaTag::kShortString, "", false},
        {"dd2", MetaTag::kInt, nullptr, true},
    };
    FileMeta m;
    int32_t one = 1;
    // addTag appends without looking for the name, which lets the record hold two "ain" tags
    // below.
    for (const auto& c : cases) m.addTag(MetaTag::makeTag(c.type, c.name.c_str(), c.text ? c.text : static_cast<const void*>(&one)));
    // Only the first of each private name goes.
    m.addTag(MetaTag::makeTag(MetaTag::kInt, "ain", &one));
    Meta::stripForPublish(&m);
    std::vector<std::string> kept;
    for (int i = 0; i < m.tagCount(); ++i) kept.push_back(m.tagAt(i)->name().c_str());
    std::vector<std::string> want;
    for (const auto& c : cases)
        if (c.kept) want.push_back(c.name);
    // The first "ain" was removed and the second was added last, so it closes the expected list.
    want.push_back("ain");
    EXPECT_EQ(want, kept);
}

// ---- console and XML ----

TEST(FileMetaPrint, PrintsPathHashAndHashSetsAfterTheTags) {
    FileMeta m;
    hashedSample(m);
    m.setPath("/x/f");
    vxtest::MemoryOutput out;
    AppUI ui;
    AppUI* previous = AppUI::current();
    // print writes to the current AppUI, so the local one is put in its place for the test and the
    // earlier one is kept for putting back.
    AppUI::setCurrent(&ui);
    ui.setOutput(&out);
    m.print(false);
    std::string lines = "Path: /x/f\nHash: " + m.fileHash().toHexString() + "\n";
    // Checked before the subtraction below, which is unsigned and would wrap if the output were
    // shorter than the expected lines.
    ASSERT_GE(out.text.size(), lines.size());
    // Only the end is compared, because the tags are printed in front of these lines.
    EXPECT_EQ(lines, out.text.substr(out.text.size() - lines.size()));
    EXPECT_EQ(0u, out.text.find("Name: f"));
    out.text.clear();
    m.print(true);
    lines += "PartHash: 0) " + patternHash(0x40).toHexString() + "\nPartHash: 1) " +
             patternHash(0x50).toHexString() + "\n";
    // The crumb is printed in stored order, low byte first, so crumb 0 with the value 1 shows as
    // 0100000000000000. The substr call removes the "x:" prefix.
    for (int i = 0; i < 21; ++i)
        lines += "Crumb: " + std::to_string(i) + ") " + x(static_cast<uint64_t>(i + 1)).substr(2) + "\n";
    ASSERT_GE(out.text.size(), lines.size());
    EXPECT_EQ(lines, out.text.substr(out.text.size() - lines.size()));
    // Has to happen before the local AppUI goes out of scope, or the current pointer would be left
    // on a destroyed object.
    AppUI::setCurrent(previous);
    ui.setOutput(nullptr);
}

TEST(FileMetaXml, RecordsSurviveTheirHexText) {
    FileMeta m;
    fillSample(m, "a b", 77);
    XMLNode node("file");
    ASSERT_TRUE(saveToXmlNode(&m, &node));
    std::string text = node.ownText().c_str();
    // The node holds the network form as hex text. The helper writes lower case and the node upper
    // case, so the expected text is converted before comparing.
    std::string upper = hex(vxtest::network_bytes(m));
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(upper, text);
    FileMeta back;
    EXPECT_TRUE(loadFromXmlNode(&back, &node));
    EXPECT_STREQ("a b", back.fileName());
    EXPECT_TRUE(back.fileHash().equals(m.fileHash()));

    // The empty text holds no bytes, "0" is half a byte and "ZZ" is not hex. "0011" decodes well,
    // but its two bytes are too few for a record.
    for (const char* garbled : {"", "0", "ZZ", "0011"}) {
        XMLNode bad("file", garbled);
        FileMeta r;
        EXPECT_FALSE(loadFromXmlNode(&r, &bad)) << garbled;
    }
    EXPECT_FALSE(saveToXmlNode(nullptr, &node));
}

} // namespace
