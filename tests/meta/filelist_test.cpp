/*
 * Checks a list of file records that can be searched by hash, by name, or by size, date and name
 * together, and that can be copied, filtered, offered to a server and stored on disk. A plain list
 * shares its records, so most tests use a subclass that deletes what it still holds, and a record
 * unlinked by a test must be deleted by hand. Byte forms are compared with bytes packed by Python.
 * The last tests damage stored files and change records behind the list's lookups to see that the
 * answers stay right.
 */
#include "meta/filelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meta/search.h"
#include "meta/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_state_files.h"
#include "tests/support/sandbox.h"
#include "tests/support/serialized_bytes.h"
#include "zumin/file/file.h"

namespace {

using vxtest::hex;
using vxtest::py_pack_many;

Hash128 patternHash(uint8_t seed) {
    Hash128 h;
    for (int i = 0; i < 16; ++i) h.data[i] = static_cast<uint8_t>(seed + i);
    return h;
}

// The "x:" prefix marks a value written as hex text for the packing helper, as "s:" marks plain
// text; numbers go without a prefix.
std::string x(const Hash128& h) { return "x:" + h.toHexString(); }

// The record is allocated with new. It belongs to the caller until it is added to an OwningFiles
// list, which deletes it.
FileMeta* file(const char* name, uint8_t hashSeed, uint32_t size = 100, uint32_t date = 0) {
    auto* f = new FileMeta();
    f->setFileName(name);
    f->setSize(size);
    f->setDate(date);
    f->setFileHash(patternHash(hashSeed));
    return f;
}

// Owns its records for the test's sake.
struct OwningFiles : FileList {
    // Deletes whatever is still linked. A record must therefore not sit in two such lists at once,
    // and one that was unlinked is no longer covered.
    ~OwningFiles() override { deleteAll(); }
};

// Joins the names in list order with single spaces, so one string comparison checks content, order
// and count together.
std::string namesOf(MetaList& l) {
    std::string out;
    for (int i = 0; i < l.count(); ++i) {
        if (!out.empty()) out += ' ';
        out += static_cast<FileMeta*>(l.get(i))->fileName();
    }
    return out;
}

class FileListTest : public vxtest::SandboxTest {
protected:
    void SetUp() override {
        vxtest::SandboxTest::SetUp();
        TagIdTable::build();
        MetaTagNameMap::fill();
    }
    vxtest::CaptureUI ui;
};

TEST_F(FileListTest, AddIfNewKeepsOneRecordPerHash) {
    OwningFiles list;
    FileMeta* a = file("a", 1);
    // Null means the record was added and now belongs to the list. A non-null answer is the record
    // already there with the same hash, and the given one was not taken.
    EXPECT_EQ(nullptr, list.addIfNew(a));
    FileMeta* again = file("a copy", 1);
    EXPECT_EQ(a, list.addIfNew(again));
    EXPECT_EQ(1, list.count());
    delete again;  // still the caller's
    // Null is also the answer for a null argument, so the return value alone does not prove that
    // something was added.
    EXPECT_EQ(nullptr, list.addIfNew(nullptr));
}

TEST_F(FileListTest, Lookups) {
    OwningFiles list;
    // The two records agree in size and date and differ in name only by the case of one letter, so
    // a lookup that ignored case would find the first for both names.
    FileMeta* a = file("song.ogg", 1, 500, 77);
    FileMeta* b = file("Song.ogg", 2, 500, 77);
    auto* unnamed = new FileMeta();
    unnamed->setFileHash(patternHash(3));
    list.add(a);
    list.add(b);
    list.add(unnamed);
    struct Case {
        const char* label;
        FileMeta* found;
        FileMeta* want;
    } cases[] = {
        {"hash 2", list.findByHash(patternHash(2)), b},
        {"unknown hash", list.findByHash(patternHash(9)), nullptr},
        {"size, date, name", list.findMatching(500, 77, "Song.ogg"), b},
        {"other date", list.findMatching(500, 78, "song.ogg"), nullptr},
        {"other size", list.findMatching(501, 77, "song.ogg"), nullptr},
        {"name, case kept", list.findByName("song.ogg"), a},
        {"absent name", list.findByName("SONG.OGG"), nullptr},
        // A record without a Name tag is named "????" on the way.
        {"no Name tag", list.findByName("????"), unnamed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.want, c.found);
    }
}

// A count of 0 or less means no limit. Of the seven names five contain "beta", so a limit of 3
// stops at "three beta" and a limit of 9 gives all five.
TEST_F(FileListTest, CollectMatchesInOrderUpToTheCount) {
    OwningFiles list;
    const char* names[] = {"one beta", "alpha", "two beta", "three beta", "gamma", "four beta", "five beta"};
    for (int i = 0; i < 7; ++i) list.add(file(names[i], static_cast<uint8_t>(i)));
    struct Case {
        bool rooted;
        int maxCount;
        const char* want;
    } cases[] = {
        {true, 3, "one beta two beta three beta"},
        {true, 0, "one beta two beta three beta four beta five beta"},
        {true, -1, "one beta two beta three beta four beta five beta"},
        {true, 9, "one beta two beta three beta four beta five beta"},
        {false, 0, "one beta alpha two beta three beta gamma four beta five beta"},
        {false, 2, "one beta alpha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rooted ? "beta" : "no root") + " max " + std::to_string(c.maxCount));
        Search search;
        if (c.rooted) search.addNode(new SN_FindStr("beta"), SN_Compound::kAnd);
        // A plain FileList, because the records still belong to the source list; an owning target
        // would delete them a second time.
        FileList target;          // shares the records
        // The limit counts only what the call appends. Without a root and with limit 2 the target
        // reads "alpha one beta alpha": the record already in front neither uses up the limit nor
        // keeps its second mention out.
        target.add(list.get(1));  // what the target held stays in front
        list.collectMatches(&search, &target, c.maxCount);
        EXPECT_EQ(std::string("alpha ") + c.want, namesOf(target));
    }
    // A null search appends nothing, unlike a search without a root, which matches every record.
    FileList target;
    list.collectMatches(nullptr, &target, 0);
    EXPECT_EQ(0, target.count());
}

TEST_F(FileListTest, ServerFormMatchesStructPack) {
    OwningFiles list;
    // Size 200 fits in 8 bits and is written with type 0x89, while 300 needs 16 bits and gets
    // 0x88. The type byte of a short name includes its length: 0x91 for "a", 0x92 for "bc".
    FileMeta* a = file("a", 0x10, 200);
    a->setPath("/share/a");
    list.add(a);
    list.add(file("bc", 0x20, 300));
    // Each record: hash, six 0xFB for a local file (else zeros), then its
    // compacted tags (short string names, integers to 8 or 16 bits).
    std::vector<std::string> want = py_pack_many({
        {"<I", "2"},
        {"<16s6sIBB1sBBB", x(patternHash(0x10)), "x:fbfbfbfbfbfb", "2", "0x91", "1", "s:a", "0x89", "2", "200"},
        {"<16s6sIBB2sBBH", x(patternHash(0x20)), "x:000000000000", "2", "0x92", "1", "s:bc", "0x88", "2", "300"},
    });
    zuSelfCleaningRamFile out(0, 256);
    ASSERT_TRUE(list.toServer(&out));
    EXPECT_EQ(hex(want[0] + want[1] + want[2]), hex(std::string(out.memory_at(0), out.tell())));
    EXPECT_FALSE(list.toServer(nullptr));

    OwningFiles empty;
    zuSelfCleaningRamFile none(0, 16);
    ASSERT_TRUE(empty.toServer(&none));
    // An empty list is not a failure: the 32-bit count is still written, as zero.
    EXPECT_EQ("00000000", hex(std::string(none.memory_at(0), none.tell())));
}

// A record without a server form (a tag name too long for any form) ends the
// offer; the count in front says how many records follow, so that a server
// never reads the next bytes as a record that was not sent.
TEST_F(FileListTest, ServerFormCountsOnlyTheRecordsWritten) {
    OwningFiles list;
    list.add(file("a", 0x10, 200));
    FileMeta* bad = file("b", 0x20, 300);
    const int32_t one = 1;
    // 70000 characters exceed 65535, the most a 16-bit length can express.
    bad->setOrAddTag(std::string(70000, 'n').c_str(), &one, MetaTag::kInt);
    list.add(bad);
    // This record could be written, but it stands behind the bad one and is not sent either.
    list.add(file("c", 0x30, 400));

    zuSelfCleaningRamFile out(0, 256);
    // The call answers false, yet the stream holds a complete shorter offer: the count 1 and the
    // first record.
    EXPECT_FALSE(list.toServer(&out));
    EXPECT_NE(std::string::npos, ui.errors().find("ERROR: FileMeta::toServer()\n")) << ui.errors();
    std::string bytes(out.memory_at(0), out.tell());
    std::vector<std::string> want = py_pack_many({
        {"<I", "1"},
        {"<16s6sIBB1sBBB", x(patternHash(0x10)), "x:000000000000", "2", "0x91", "1", "s:a", "0x89", "2", "200"},
    });
    EXPECT_EQ(hex(want[0] + want[1]), hex(bytes));

    // Read as a server would: the count, then that many records.
    zu_ram_file_class in(&bytes[0], static_cast<unsigned>(bytes.size()), 0);
    uint32_t count = in.read_32();
    for (uint32_t i = 0; i < count; ++i) {
        FileMeta r;
        ASSERT_TRUE(r.fromNetwork(&in)) << "record " << i;
    }
    // Nothing may be left after the counted records; a partly written second record would show
    // here.
    EXPECT_EQ(in.size(), in.tell());
}

TEST_F(FileListTest, RemoveByHashUnlinksOnly) {
    OwningFiles list;
    FileMeta* a = file("a", 1);
    list.add(a);
    list.add(file("b", 2));
    // A separate record with only the hash set, so the removal must go by hash and not by address.
    FileMeta probe;
    probe.setFileHash(patternHash(1));
    list.removeByHash(&probe);
    EXPECT_EQ("b", namesOf(list));
    // The hash is gone by now, so this call and the one with null must leave the list as it is.
    list.removeByHash(&probe);
    list.removeByHash(nullptr);
    EXPECT_EQ(1, list.count());
    delete a;
}

// Three records cover the three outcomes: a path with a file behind it is kept, while a path
// without a file and an empty path are both dropped.
TEST_F(FileListTest, DropMissingDeletesRecordsWithoutAFile) {
    vxtest::write_file(path("here"), "x");
    OwningFiles list;
    FileMeta* present = file("here", 1);
    present->setPath(path("here").c_str());
    FileMeta* gone = file("gone", 2);
    gone->setPath(path("gone").c_str());
    list.add(present);
    list.add(gone);
    list.add(file("no path", 3));
    list.dropMissing();  // the sanitizer sees the two deletions
    EXPECT_EQ("here", namesOf(list));
}

// The target starts with a record of hash 1. With unique set, "a" and "a again" share that hash
// and are skipped, so only "b" is added; without it all three are. The return value is the number
// added.
TEST_F(FileListTest, AddCopiesWithAndWithoutUnique) {
    OwningFiles source;
    source.add(file("a", 1));
    source.add(file("b", 2));
    source.add(file("a again", 1));
    struct Case {
        bool unique;
        int added;
        const char* names;
    } cases[] = {
        {false, 3, "x a b a again"},
        {true, 1, "x b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unique ? "unique" : "all");
        OwningFiles target;
        target.add(file("x", 1));
        EXPECT_EQ(c.added, target.addCopies(&source, c.unique));
        EXPECT_EQ(c.names, namesOf(target));
        for (int i = 1; i < target.count(); ++i) EXPECT_NE(source.get(0), target.get(i));  // copies
    }
    // A list copied into itself gains one copy of each record it held.
    EXPECT_EQ(3, source.addCopies(&source, false));
    // The copying must stop at the three records held at the start. A loop that ran up to the
    // growing count would go on copying its own copies.
    EXPECT_EQ("a b a again a b a again", namesOf(source));
    EXPECT_EQ(0, source.addCopies(nullptr, false));
}

TEST_F(FileListTest, ListFormsReadBackFileRecords) {
    OwningFiles list;
    FileMeta* a = file("a", 1, 1234, 99);
    list.add(a);
    std::string disk = vxtest::disk_bytes(list);
    OwningFiles back;
    ASSERT_TRUE(vxtest::read_disk(back, disk));
    ASSERT_EQ(1, back.count());
    auto* r = static_cast<FileMeta*>(back.get(0));
    EXPECT_TRUE(r->fileHash().equals(patternHash(1)));
    EXPECT_EQ(99u, r->date());
    EXPECT_EQ(1234u, r->size());
    // Writing the loaded list again must give the same bytes, which also covers whatever the
    // accessors above do not look at.
    EXPECT_EQ(hex(disk), hex(vxtest::disk_bytes(back)));
}

} // namespace

namespace {

// A record as the hash thread makes it: hashed, with its crumb hashes.
FileMeta* hashed(const std::string& path, size_t size, char fill) {
    vxtest::write_file(path, std::string(size, fill));
    HashState state;
    auto* meta = new FileMeta(path.c_str(), &state);
    // Each step hashes a piece of the file and answers true while more remains, so all the work is
    // done in the condition.
    while (meta->hashStep(&state)) {
    }
    // A fixed date, so that the bytes stored for the record do not depend on when the test runs.
    meta->setDate(1700000000);
    return meta;
}

// Takes over the given records: the local list deletes them on return, so the caller must not use
// the pointers afterwards.
std::string knownMetOf(const std::vector<FileMeta*>& files) {
    OwningFiles list;
    for (FileMeta* f : files) list.add(f);
    std::string bytes;
    zuSelfCleaningRamFile out(0, 4096);
    EXPECT_TRUE(list.toDisk(&out));
    return std::string(out.memory_at(0), out.tell());
}

} // namespace

TEST_F(FileListTest, DamagedKnownFilesLoadWholeOrTheirBackup) {
    const std::string good = knownMetOf({hashed(path("a.bin"), 10, 'a'), hashed(path("b.bin"), 600000, 'b'),
                                         hashed(path("c.bin"), 1000, 'c')});
    // The backup holds a single record that is not in the good file, so the two sets of bytes
    // cannot be confused when the result is compared.
    const std::string backup = knownMetOf({hashed(path("d.bin"), 20, 'd')});
    vxtest::check_damaged_state_files(path("known.met"), good, backup, vxtest::damaged_state_files(good, 1),
                                      [](const std::string& file) {
                                          // The loaded list is judged by the bytes it writes
                                          // again, so a partly loaded list matches neither the
                                          // good file nor the backup.
                                          OwningFiles list;
                                          list.loadFile(file.c_str());
                                          zuSelfCleaningRamFile out(0, 4096);
                                          EXPECT_TRUE(list.toDisk(&out));
                                          return std::string(out.memory_at(0), out.tell());
                                      });
}

TEST_F(FileListTest, IndexedLookupsAnswerWhatAWalkFinds) {
    OwningFiles list;
    // Two records share a hash, two share size, date and name: the first in
    // list order is found.
    FileMeta* a = file("a.ogg", 1, 100, 7);
    FileMeta* b = file("b.ogg", 1, 200, 7);
    FileMeta* c = file("c.ogg", 3, 300, 7);
    FileMeta* d = file("c.ogg", 4, 300, 7);
    // The order of adding decides the answers: a stands before b for hash 1, and c before d for
    // size 300, date 7 and "c.ogg".
    for (FileMeta* f : {a, b, c, d}) list.add(f);
    EXPECT_EQ(a, list.findByHash(patternHash(1)));
    EXPECT_EQ(c, list.findMatching(300, 7, "c.ogg"));
    EXPECT_EQ(nullptr, list.findMatching(300, 8, "c.ogg"));
    EXPECT_EQ(nullptr, list.findMatching(300, 7, "C.ogg"));
    EXPECT_EQ(nullptr, list.findMatching(300, 7, nullptr));

    // Removed through the list: the next one is found.
    list.removeByHash(a);
    // Hash 1 was shared by a and b, and the call unlinked only the first of them. The list no
    // longer owns a, so it is deleted here.
    delete a;
    EXPECT_EQ(b, list.findByHash(patternHash(1)));
    // Unlinked through elements(), with the change noted.
    list.elements()->remove(static_cast<Meta*>(c));
    // A removal through elements() goes past the list's own methods, so the list has to be told.
    // Without this a later lookup could still lead to c, which is deleted below.
    list.noteChanged();
    EXPECT_EQ(d, list.findMatching(300, 7, "c.ogg"));
    delete c;

    // A merge moves the record under its new size, date and name.
    FileMeta renamed(*d);
    // The copy keeps d's hash, so addOrMerge recognises d and changes it in place. The count stays
    // at 2, and d must answer to "d.ogg" with date 9 and no longer to its old key.
    renamed.setFileName("d.ogg");
    renamed.setDate(9);
    list.addOrMerge(&renamed);
    EXPECT_EQ(2, list.count());
    EXPECT_EQ(nullptr, list.findMatching(300, 7, "c.ogg"));
    EXPECT_EQ(d, list.findMatching(300, 9, "d.ogg"));
    // A record changed from outside and reported.
    b->setFileHash(patternHash(9));
    // The list cannot see a hash set directly on the record; this call lets it file b under the
    // new one.
    list.keysChanged(b);
    EXPECT_EQ(nullptr, list.findByHash(patternHash(1)));
    EXPECT_EQ(b, list.findByHash(patternHash(9)));
    // One changed without a word is found again by its new hash once the
    // old one is asked for.
    d->setFileHash(patternHash(11));
    // Must come before the lookup by the new hash, since asking for the old one is what makes the
    // list notice the change. The answer is null because d no longer has that hash.
    EXPECT_EQ(nullptr, list.findByHash(patternHash(4)));
    EXPECT_EQ(d, list.findByHash(patternHash(11)));

    // A record without a Name or Size tag matches nothing.
    auto* bare = new FileMeta();
    bare->setDate(5);
    list.add(bare);
    EXPECT_EQ(nullptr, list.findMatching(0, 5, "????"));
    list.deleteAll();
    // After deleteAll no lookup may hand out a pointer to a deleted record.
    EXPECT_EQ(nullptr, list.findByHash(patternHash(9)));
}
