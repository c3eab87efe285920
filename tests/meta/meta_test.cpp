/*
 * Tests how a Meta record keeps, edits and serializes its list of tags. Records are filled through
 * the setters, written to disk or network bytes, and compared with bytes packed independently; the
 * reverse path feeds bytes to the readers and compares the resulting tags as text. Other tests
 * cover typed access, replacing values, removal, copying, merging, printing and damaged input. The
 * ui member captures messages, so tests can check what was reported as well as what was returned.
 */
#include "meta/meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/serialized_bytes.h"
#include "tests/support/tag_tables.h"
#include "zumin/file/file.h"

namespace {

using vxtest::disk_bytes;
using vxtest::network_bytes;
using vxtest::read_disk;
using vxtest::read_network;

// "name=text" of every tag, in order.
std::string tagsOf(const Meta& m) {
    // The separator goes in before every tag but the first, so an empty record gives "" and two
    // tags give "a=1 b=2".
    std::string out;
    for (int i = 0; i < m.tagCount(); ++i) {
        char text[300];
        MetaTag* tag = m.tagAt(i);
        if (!out.empty()) out += ' ';
        out += std::string(tag->name().c_str()) + "=" + tag->toText(text, sizeof text);
    }
    return out;
}

class MetaTest : public vxtest::TagTablesTest {
protected:
    void SetUp() override {
        TagTablesTest::SetUp();
        // Failed network reads are expected in the verbose output, which the damaged-record test
        // compares, so it is switched on for every test.
        ui.setVerbose(true);
    }
};

// A record of a name, a size and a codec, as a file record holds them.
void fillSample(Meta& m) {
    // The order of these calls matters: the expected bytes and printed lines below list the tags
    // in this order.
    const int32_t size = 200, bitrate = 128;
    m.setSpecialTag(1, "song.ogg");
    m.setSpecialTag(2, &size);
    m.setOrAddTag("bitrate", &bitrate, MetaTag::kInt);
}

TEST_F(MetaTest, EmptyRecordIsFourZeroBytes) {
    Meta m;
    EXPECT_EQ("00000000", vxtest::hex(disk_bytes(m)));
    EXPECT_EQ("00000000", vxtest::hex(network_bytes(m)));
    // With no tags, only the 32-bit tag count is written.
    EXPECT_EQ(4, m.byteSize());
}

TEST_F(MetaTest, RecordFormsMatchStructAndRoundTrip) {
    Meta m;
    fillSample(m);
    // Entries 0 to 3 are the full form: the count, then for each tag a type byte, a 16-bit name
    // length, the name and the value, with a 16-bit length before string text. That is 4 + 14 + 8
    // + 14 = 40 bytes. Entries 4 to 7 are the compact form, 4 + 10 + 3 + 11 = 28 bytes. There a
    // one-byte name sets the type's high bit and drops the name length (9 becomes 0x89), and a
    // short string's length sits in the type byte (0x90 + 8 = 0x98).
    std::vector<std::string> full = vxtest::py_pack_many({
        {"<I", "3"},
        {"<BH1sH8s", "2", "1", "x:01", "8", "s:song.ogg"},
        {"<BH1si", "3", "1", "x:02", "200"},
        {"<BH7si", "3", "7", "s:bitrate", "128"},
        {"<I", "3"},
        {"<BB8s", "0x98", "1", "s:song.ogg"},
        {"<BBB", "0x89", "2", "200"},
        {"<BH7sB", "9", "7", "s:bitrate", "128"},
    });
    std::string expected = full[0] + full[1] + full[2] + full[3];
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(disk_bytes(m)));
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(network_bytes(m)));
    EXPECT_EQ(static_cast<int>(expected.size()), m.byteSize());

    Meta back;
    ASSERT_TRUE(read_disk(back, expected));
    EXPECT_EQ(tagsOf(m), tagsOf(back));
    // The id is written as a one-byte name, so reading must turn that name back into a special id.
    EXPECT_EQ(1, back.tagAt(0)->specialId());
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(disk_bytes(back)));

    // Compacted: one-byte ids, short strings and one-byte integers.
    m.compactTags();
    std::string compact = full[4] + full[5] + full[6] + full[7];
    EXPECT_EQ(vxtest::hex(compact), vxtest::hex(network_bytes(m)));
    // After compaction byteSize is held only to a lower limit: it may exceed the bytes written,
    // but must not fall below them.
    EXPECT_GE(m.byteSize(), static_cast<int>(compact.size()));
    Meta received;
    ASSERT_TRUE(read_network(received, compact));
    EXPECT_EQ(200, received.intTag("\x02"));
    // Expanding must restore the types and lengths exactly, so that the record writes the same 40
    // bytes as before compaction.
    received.uncompactTags();
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(network_bytes(received)));
    EXPECT_EQ("", ui.errors());
}

TEST_F(MetaTest, DamagedRecordsKeepWhatWasRead) {
    // Entry 0 claims three tags, so a case that adds fewer, or a bad third one, fails partway.
    // Entries 1 and 2 are sound tags of 8 bytes, and entry 3 has a type the tag reader rejects.
    // Entries 6 and 7 differ only in the count: the 2 bytes after it can hold one tag, while two
    // would need 4.
    std::vector<std::string> p = vxtest::py_pack_many({
        {"<I", "3"},
        {"<BH1si", "3", "1", "s:a", "1"},
        {"<BH1si", "3", "1", "s:b", "2"},
        {"<BH1si", "12", "1", "s:c", "3"},
        {"<I", "0x80000000"},
        {"<I", "0xFFFFFFFF"},
        {"<IBB", "1", "0x90", "1"},
        {"<IBB", "2", "0x90", "1"},
    });
    struct {
        const char* label;
        std::string bytes;
        bool ok;
        const char* tags;
        const char* errors;  // on the error output, for the disk reader
        const char* alsoBefore;  // the tag reader's own lines
    } cases[] = {
        {"count says 3, two tags", p[0] + p[1] + p[2], false, "a=1 b=2", "ERROR: Meta::fromDisk()\n", ""},
        {"cut inside the count", p[0].substr(0, 3), false, "", "", ""},
        {"unknown third tag", p[0] + p[1] + p[2] + p[3], false, "a=1 b=2", "ERROR: Meta::fromDisk()\n",
         "ERROR: unknown type MetaTag::makeTag() 12\nerror in tag from bytes\n"},
        // A count must fit the bytes left at 2 bytes a tag, and be below
        // 2^31: both sides of each bound.
        {"count of 2^31 is refused", p[4], false, "", "ERROR: Meta::fromDisk()\n", ""},
        {"count of 2^32 - 1 is refused", p[5], false, "", "ERROR: Meta::fromDisk()\n", ""},
        {"one shortest tag in 2 bytes", p[6], true, "\x01=", "", ""},
        {"two tags in 2 bytes are refused", p[7], false, "", "ERROR: Meta::fromDisk()\n", ""},
        {"count of 2^31 - 1 past the bytes", std::string("\xFF\xFF\xFF\x7F", 4), false, "",
         "ERROR: Meta::fromDisk()\n", ""},
        {"cut in the second tag", p[0] + p[1] + p[2].substr(0, 5), false, "a=1",
         "ERROR: Meta::fromDisk()\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Meta disk, net;
        const int32_t old = 9;
        // A tag already present must be gone after the read, even a failed one: the case cut
        // inside the count expects no tags at all.
        disk.setOrAddTag("old", &old, MetaTag::kInt);
        ui.clear();
        EXPECT_EQ(c.ok, read_disk(disk, c.bytes));
        EXPECT_EQ(c.tags, tagsOf(disk));
        // The tag reader reports first, then the record reader, so the lines are joined in that
        // order.
        EXPECT_EQ(std::string(c.alsoBefore) + c.errors, ui.errors());
        EXPECT_EQ("", ui.verbose());
        ui.clear();
        EXPECT_EQ(c.ok, read_network(net, c.bytes));
        EXPECT_EQ(c.tags, tagsOf(net));
        EXPECT_EQ(c.alsoBefore, ui.errors());
        // The network reader puts its own failure line in the verbose output, while the tag
        // reader's lines still go to the errors. An empty errors field, as for the cut count,
        // means neither record reader prints anything.
        EXPECT_EQ(*c.errors ? "ERROR: Meta::fromNetwork()\n" : "", ui.verbose());
    }
    Meta m;
    EXPECT_FALSE(m.fromDisk(nullptr));
    EXPECT_FALSE(m.toDisk(nullptr));
    EXPECT_FALSE(m.toNetwork(nullptr));
}

TEST_F(MetaTest, TypedReadersTakeOnlyTheirTypes) {
    const int32_t i = -3;
    const uint16_t u16 = 60000;
    const uint8_t u8 = 200;
    const float f = 2.5f;
    const int64_t big = 5;
    Meta m;
    m.setOrAddTag("int", &i, MetaTag::kInt);
    m.setOrAddTag("u16", &u16, MetaTag::kU16);
    m.setOrAddTag("u8", &u8, MetaTag::kU8);
    m.setOrAddTag("float", &f, MetaTag::kFloat);
    m.setOrAddTag("str", "text", MetaTag::kString);
    m.setOrAddTag("64", &big, MetaTag::kInt64);
    struct {
        const char* name;
        bool isInt;
        int32_t intValue;
        float floatValue;
    } cases[] = {
        {"int", true, -3, 0},   {"u16", true, 60000, 0}, {"u8", true, 200, 0},
        {"float", false, 0, 2.5f}, {"str", false, 0, 0}, {"64", false, 0, 0},
        {"none", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting value 77 shows that a failed getIntTag leaves the output untouched, whereas
        // intTag returns 0 for a missing or unsuitable tag. The 64-bit tag is refused even though
        // its value, 5, would fit.
        int32_t out = 77;
        EXPECT_EQ(c.isInt, m.getIntTag(c.name, &out));
        EXPECT_EQ(c.isInt ? c.intValue : 77, out);
        EXPECT_EQ(c.intValue, m.intTag(c.name));
        EXPECT_EQ(c.floatValue, m.floatTag(c.name));
    }
    EXPECT_STREQ("text", static_cast<const char*>(m.tagValue("str", MetaTag::kString)));
    // A type mismatch gives null just as a missing name does, so callers cannot tell the two apart
    // from the result.
    EXPECT_EQ(nullptr, m.tagValue("int", MetaTag::kString));
    EXPECT_EQ(nullptr, m.tagValue("str", MetaTag::kInt));
    EXPECT_EQ(nullptr, m.tagValue("none", MetaTag::kInt));
    char text[16];
    EXPECT_STREQ("", m.tagText("none", text, sizeof text));
    EXPECT_STREQ("60000", m.tagText("u16", text, sizeof text));

    // A compacted size of 200 still reads as 200.
    const int32_t size = 200;
    Meta file;
    file.setSpecialTag(2, &size);
    file.compactTags();
    EXPECT_EQ(MetaTag::kU8, file.tagAt(0)->type());
    EXPECT_EQ(200, file.intTag("\x02"));
    EXPECT_STREQ("200", file.specialTagText(2, text, sizeof text));
}

TEST_F(MetaTest, SettersNeverWriteThroughAnotherType) {
    // A peer's record may carry a name with any type.
    Meta m;
    const int32_t n = 4;
    m.setOrAddTag("nick", &n, MetaTag::kInt);
    m.setOrAddTag("after", "x", MetaTag::kString);
    // The string replaces the integer in place: the tag changes type but stays ahead of "after",
    // and no second "nick" appears.
    m.setOrAddTag("nick", "alice", MetaTag::kString);
    EXPECT_EQ("nick=alice after=x", tagsOf(m));
    EXPECT_EQ(MetaTag::kString, m.tagAt(0)->type());

    // A compacted size given a large value becomes a full integer again.
    const int32_t small = 7, large = 100000;
    Meta f;
    f.setSpecialTag(2, &small);
    f.compactTags();
    // 100000 does not fit the single byte that compaction left for 7, so the tag has to widen
    // while keeping its id and remaining the only one.
    f.setSpecialTag(2, &large);
    EXPECT_EQ(MetaTag::kInt, f.tagAt(0)->type());
    EXPECT_EQ(2, f.tagAt(0)->specialId());
    EXPECT_EQ(100000, f.intTag("\x02"));
    EXPECT_EQ(1, f.tagCount());

    // Unlike setOrAddTag, setTagValue changes existing tags and reports false for an absent name.
    EXPECT_FALSE(f.setTagValue("absent", &small, MetaTag::kInt));
    EXPECT_TRUE(f.setTagValue("\x02", &small, MetaTag::kInt));
    EXPECT_EQ(7, f.intTag("\x02"));
}

TEST_F(MetaTest, EditingTags) {
    const int32_t one = 1, two = 2;
    Meta m;
    m.setOrAddTag("a", &one, MetaTag::kInt);
    m.setOrAddTag("b", &one, MetaTag::kInt);
    // addTag appends without looking for the same name, so duplicates build up; a null tag is
    // ignored.
    m.addTag(MetaTag::makeTag(3, "a", &two));
    m.addTag(nullptr);
    m.addTag(MetaTag::makeTag(3, "a", &one));
    EXPECT_EQ("a=1 b=1 a=2 a=1", tagsOf(m));
    // Both tags equal to 1 go, though they are not adjacent, and a=2 stays. The next call names
    // the right value with the wrong type and removes nothing.
    m.removeTagsWithValue("a", &one, MetaTag::kInt);
    EXPECT_EQ("b=1 a=2", tagsOf(m));
    m.removeTagsWithValue("a", &two, MetaTag::kString);
    EXPECT_EQ("b=1 a=2", tagsOf(m));
    m.removeTag("zzz");
    m.removeTag("b");
    EXPECT_EQ("a=2", tagsOf(m));
    // createTag refuses a name already in use; a new string tag starts out empty.
    EXPECT_FALSE(m.createTag("a", MetaTag::kInt));
    EXPECT_TRUE(m.createTag("c", MetaTag::kString));
    EXPECT_EQ("a=2 c=", tagsOf(m));
    EXPECT_EQ(m.tagAt(0), m.findTag("a"));
    EXPECT_EQ(nullptr, m.findTag("A"));
    m.clearTags();
    EXPECT_EQ(0, m.tagCount());
}

TEST_F(MetaTest, CopyAndMerge) {
    const int32_t one = 1, two = 2, three = 3;
    Meta a, b;
    a.setOrAddTag("x", &one, MetaTag::kInt);
    a.setOrAddTag("y", &two, MetaTag::kInt);
    b.setOrAddTag("y", &three, MetaTag::kInt);
    b.setOrAddTag("z", &three, MetaTag::kInt);

    // Copying from itself must leave the tags alone; clearing the target first would destroy the
    // source.
    a.copyFrom(&a);
    a.copyFrom(nullptr);
    EXPECT_EQ("x=1 y=2", tagsOf(a));

    Meta merged(a);
    // Merging overwrites y where it stands and appends z, while x, absent from b, is kept.
    // copyFrom below replaces the whole list instead.
    merged.mergeTags(&b);
    EXPECT_EQ("x=1 y=3 z=3", tagsOf(merged));
    merged.mergeTags(&merged);
    EXPECT_EQ("x=1 y=3 z=3", tagsOf(merged));

    Meta copy;
    copy = b;
    EXPECT_EQ("y=3 z=3", tagsOf(copy));
    EXPECT_NE(copy.tagAt(0), b.tagAt(0));  // clones, not shared tags
    copy.copyFrom(&a);
    EXPECT_EQ("x=1 y=2", tagsOf(copy));
}

TEST_F(MetaTest, PrintTagsShowsDisplayNames) {
    Meta m;
    fillSample(m);
    // The 0xFE mark is part of the stored name but is left out of the printed one.
    m.setOrAddTag(makeMarkedTagName(0xFE, "vand").c_str(), "secret", MetaTag::kString);
    m.printTags();
    EXPECT_EQ("Name: song.ogg\nSize: 200\nBitrate: 128\nvand: secret\n", ui.printed());
}

TEST_F(MetaTest, DamagedInputsNeverCrashTheReaders) {
    Meta m;
    fillSample(m);
    uint8_t bytes[] = {1, 2, 3, 4, 5};
    BlobValue blob{5, bytes};
    m.setOrAddTag("blob", &blob, MetaTag::kBlob);
    // The full bytes are taken before compactTags changes the record, so both forms serve as
    // starting material for damage.
    std::string full = disk_bytes(m);
    m.compactTags();
    std::string compact = network_bytes(m);
    for (bool network : {false, true}) {
        vxtest::run_damaged({full, compact}, [network](char* data, unsigned size) {
            zu_ram_file_class in(data, size, 0);
            // A fresh record for each input keeps one damaged read from affecting the next.
            Meta r;
            return network ? r.fromNetwork(&in) : r.fromDisk(&in);
        });
    }
}

} // namespace
