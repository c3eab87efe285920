/*
 * Pins down how MetaTag objects turn into bytes and text and back. One table of tags, byteCases(),
 * feeds two tests: its expected bytes come from Python's struct, the reader is run on those bytes,
 * and the written forms later serve as seeds for damaged input. The other tests cover compaction,
 * names and their markers, display texts, cloning, and failed reads and writes. The factories
 * return raw pointers that the caller must free, so tags are wrapped in TagPtr. Error lines are
 * collected in ui, and the id table and name map are static state shared between tests.
 */
#include "meta/tag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/stringtable.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/sandbox.h"
#include "tests/support/serialized_bytes.h"
#include "tests/support/tag_tables.h"
#include "zumin/file/file.h"

namespace {

using TagPtr = std::unique_ptr<MetaTag>;

// A byte string from a literal, NUL bytes included.
template <size_t N>
std::string B(const char (&s)[N]) {
    // N counts the literal's closing NUL, hence N - 1. Taking the size from the array keeps inner
    // zero bytes, where a plain C string would end at the first one.
    return std::string(s, N - 1);
}

// The byte form (toDisk is toBytes).
std::string written(MetaTag* tag) { return vxtest::disk_bytes(*tag); }

// The tag read from the bytes, and where the stream stood afterwards.
TagPtr readBack(const std::string& bytes, unsigned* end = nullptr) {
    // The stream wants a writable buffer, so it gets a copy. That copy is gone on return, and the
    // tag must not point into it. The position is taken after readTag, also when the read failed.
    std::string copy = bytes;
    zu_ram_file_class in(copy.empty() ? nullptr : &copy[0], static_cast<unsigned>(copy.size()), 0);
    TagPtr tag(MetaTag::readTag(&in));
    if (end) *end = in.tell();
    return tag;
}

// The length is the whole buffer, closing NUL included. A null answer from toText becomes a
// visible word, since building a std::string from null is undefined.
std::string text(const MetaTag* tag, int length = 300) {
    std::vector<char> buffer(static_cast<size_t>(length));
    const char* t = tag->toText(buffer.data(), length);
    return t ? t : "(null)";
}

// Takes over the tag and hands back the one to use. compact(true) answers null when the tag itself
// stays in use; otherwise the old tag is deleted here, so the caller owns exactly one in both
// cases.
MetaTag* compacted(MetaTag* tag) {
    if (MetaTag* replacement = tag->compact(true)) {
        delete tag;
        return replacement;
    }
    return tag;
}

// Returns the same pointer, so the call can sit inside an expression; ownership stays with the
// caller.
MetaTag* special(MetaTag* tag, int id) {
    tag->setSpecialId(id);
    return tag;
}

class TagTest : public vxtest::TagTablesTest {};

// Sixteen different bytes in rising order, so a swapped or reversed byte shows up in both the
// stored form and the text.
const Hash128 kHash = Hash128::fromHex("000102030405060708090a0b0c0d0e0f");

struct ByteCase {
    const char* label;
    // Builds a new tag on each call, owned by the caller. Two tests call it, so it must not hand
    // out the same tag twice.
    std::function<MetaTag*()> make;
    std::vector<std::string> pack;  // the expected bytes, for pack.py
    // Shorter than the name built where compaction keeps one byte: d3 followed by abc comes back
    // as d3 alone.
    std::string readName;           // the raw name read back
    int readSpecial;
    // May differ from the type given to make: a compacted int of 200 reads back as 9, one of 300
    // as 8.
    int readType;
    std::string text;  // the value's text read back
};

// Lets a Python script store the bits, so the expected bytes do not come from the code under test.
// The first output line is used, with x: in front to mark it as hex for the packer. The status is
// checked with EXPECT because ASSERT cannot be used in a function that returns a value.
std::string bitsStored(const std::string& bits) {
    vxtest::ChildResult r = vxtest::run_python("bitfield.py", {bits});
    EXPECT_EQ(0, r.status) << r.err;
    return "x:" + r.out.substr(0, r.out.find('\n'));
}

// A full header is the type byte, a 16-bit name length and the name. With an id name the type gets
// 0x80 and one byte replaces length and name. A compact string of up to 16 bytes also drops its
// length field and adds the length to 0x10: abc gives 0x80 + 0x10 + 3 = 0x93, 16 bytes give 0xa0,
// and 17 bytes fall back to type 2.
std::vector<ByteCase> byteCases() {
    // The values are static because the lambdas capture nothing and run after this function has
    // returned; locals would be gone by then.
    static const int32_t five = 5, minus7 = -7, big = 70000, i200 = 200, i300 = 300, one = 1,
                         zero = 0;
    static const float f15 = 1.5f;
    static const uint8_t yes = 1, u200 = 200;
    static const uint16_t u300 = 300;
    static const int64_t minus5 = -5;
    static const zu_time t15{1, 500000};
    static uint8_t blobBytes[] = {0xAB, 0xCD, 0xEF};
    static const BlobValue blob{3, blobBytes}, noBlob{0, nullptr};
    // Being static, this starts Python on the first call only. Nine bits take a 16-bit count and
    // two bytes, which is the 4s in the row below.
    static const std::string nineBits = bitsStored("101000001");
    // The length is passed because the literal holds zero bytes.
    static const BoolArray bits("\1\0\1\0\0\0\0\0\1", 9);
    static const BoolArray noBits;
    return {
        {"hash", [] { return MetaTag::makeTag(1, "h", &kHash); },
         {"<BH1s16s", "1", "1", "s:h", "x:000102030405060708090a0b0c0d0e0f"}, "h", 0, 1,
         "000102030405060708090a0b0c0d0e0f"},
        {"string", [] { return MetaTag::makeTag(2, "x", "abc"); },
         {"<BH1sH3s", "2", "1", "s:x", "3", "s:abc"}, "x", 0, 2, "abc"},
        {"string, compact name tag",
         [] { return compacted(MetaTag::makeSpecialTag(1, "abc")); },
         {"<BB3s", "0x93", "1", "s:abc"}, "\x01", 1, 2, "abc"},
        {"string, name tag in full", [] { return MetaTag::makeSpecialTag(1, "abc"); },
         {"<BH1sH3s", "2", "1", "x:01", "3", "s:abc"}, "\x01", 1, 2, "abc"},
        {"string, compact empty value without id",
         [] { return compacted(MetaTag::makeTag(2, "x", "")); }, {"<BH1s", "0x10", "1", "s:x"},
         "x", 0, 2, ""},
        {"string, compact 16 bytes",
         [] { return compacted(MetaTag::makeSpecialTag(1, "abcdefghijklmnop")); },
         {"<BB16s", "0xa0", "1", "s:abcdefghijklmnop"}, "\x01", 1, 2, "abcdefghijklmnop"},
        {"string, compact 17 bytes",
         [] { return compacted(MetaTag::makeTag(2, "x", "abcdefghijklmnopq")); },
         {"<BH1sH17s", "2", "1", "s:x", "17", "s:abcdefghijklmnopq"}, "x", 0, 2,
         "abcdefghijklmnopq"},
        {"int", [] { return MetaTag::makeTag(3, "x", &five); },
         {"<BH1si", "3", "1", "s:x", "5"}, "x", 0, 3, "5"},
        {"int, negative", [] { return MetaTag::makeTag(3, "count", &minus7); },
         {"<BH5si", "3", "5", "s:count", "-7"}, "count", 0, 3, "-7"},
        {"float", [] { return MetaTag::makeTag(4, "x", &f15); },
         {"<BH1sf", "4", "1", "s:x", "1.5"}, "x", 0, 4, "1.500000"},
        {"bool", [] { return MetaTag::makeTag(5, "x", &yes); }, {"<BH1sB", "5", "1", "s:x", "1"},
         "x", 0, 5, "true"},
        {"bit array of 9 bits", [] { return MetaTag::makeTag(6, "x", &bits); },
         {"<BH1s4s", "6", "1", "s:x", nineBits}, "x", 0, 6, "101000001"},
        {"bit array of 0 bits", [] { return MetaTag::makeTag(6, "x", &noBits); },
         {"<BH1sH", "6", "1", "s:x", "0"}, "x", 0, 6, ""},
        {"blob", [] { return MetaTag::makeTag(7, "x", &blob); },
         {"<BH1sI3s", "7", "1", "s:x", "3", "x:abcdef"}, "x", 0, 7, "ABCDEF"},
        {"empty blob", [] { return MetaTag::makeTag(7, "x", &noBlob); },
         {"<BH1sI", "7", "1", "s:x", "0"}, "x", 0, 7, ""},
        {"u16", [] { return MetaTag::makeTag(8, "x", &u300); }, {"<BH1sH", "8", "1", "s:x", "300"},
         "x", 0, 8, "300"},
        {"u8", [] { return MetaTag::makeTag(9, "x", &u200); }, {"<BH1sB", "9", "1", "s:x", "200"},
         "x", 0, 9, "200"},
        {"64-bit", [] { return MetaTag::makeTag(10, "x", &minus5); },
         {"<BH1sq", "10", "1", "s:x", "-5"}, "x", 0, 10, "-5"},
        {"time", [] { return MetaTag::makeTag(11, "x", &t15); },
         {"<BH1sii", "11", "1", "s:x", "1", "500000"}, "x", 0, 11, "1500"},
        {"compact tag named 0", [] { return compacted(MetaTag::makeTag(3, "0", &big)); },
         {"<BBi", "0x83", "0x30", "70000"}, "0", 0x30, 3, "70000"},
        {"compact long name starting with d3",
         [] { return compacted(MetaTag::makeTag(2, "\xd3" "abc", "q")); },
         {"<BB1s", "0x91", "0xd3", "s:q"}, "\xd3", 0xd3, 2, "q"},
        {"name with the private marker",
         [] { return MetaTag::makeTag(3, makeMarkedTagName(0xFE, "vand").c_str(), &one); },
         {"<BH5si", "3", "5", "x:fe76616e64", "1"}, "\xfe" "vand", 0, 3, "1"},
        {"empty name without id", [] { return MetaTag::makeTag(3, nullptr, &zero); },
         {"<BHi", "3", "0", "0"}, "", 0, 3, "0"},
        {"size 200 compacted to one byte",
         [] { return compacted(MetaTag::makeSpecialTag(2, &i200)); }, {"<BBB", "0x89", "2", "200"},
         "\x02", 2, 9, "200"},
        {"size 300 compacted to two bytes",
         [] { return compacted(MetaTag::makeSpecialTag(2, &i300)); },
         {"<BBH", "0x88", "2", "300"}, "\x02", 2, 8, "300"},
        {"size 70000 stays four bytes",
         [] { return compacted(MetaTag::makeSpecialTag(2, &big)); },
         {"<BBi", "0x83", "2", "70000"}, "\x02", 2, 3, "70000"},
        {"priority tag in full", [] { return MetaTag::makeSpecialTag(19, &one); },
         {"<BH1si", "3", "1", "x:13", "1"}, "\x13", 19, 3, "1"},
        {"special id kept by a clone",
         [] {
             // The original is destroyed when the lambda returns, so the clone needs its own
             // value, name and id.
             TagPtr original(special(MetaTag::makeTag(3, "\x13", &one), 19));
             return original->clone();
         },
         {"<BH1si", "3", "1", "x:13", "1"}, "\x13", 19, 3, "1"},
    };
}

TEST_F(TagTest, ByteFormsMatchStructAndReadBack) {
    std::vector<ByteCase> cases = byteCases();
    std::vector<std::vector<std::string>> packs;
    for (const ByteCase& c : cases) packs.push_back(c.pack);
    // Packs all rows in one call and relies on the results coming back in row order, since
    // expected[i] is matched with cases[i].
    std::vector<std::string> expected = vxtest::py_pack_many(packs);
    for (size_t i = 0; i < cases.size(); ++i) {
        const ByteCase& c = cases[i];
        SCOPED_TRACE(c.label);
        TagPtr tag(c.make());
        ASSERT_TRUE(tag);
        std::string bytes = written(tag.get());
        EXPECT_EQ(vxtest::hex(expected[i]), vxtest::hex(bytes));
        // byteSize bounds the written form; without an id byte it is exact.
        // (An empty bit array counts the byte of a one-bit array.)
        int slack = c.readType == 6 && c.text.empty() ? 1 : 0;
        // An id byte takes the place of length and name, so such a tag may come out shorter than
        // byteSize. The row for an empty compact string starts with 0x10: it is compact but has no
        // high bit, and must still match exactly, 1 + 2 + 1 = 4 bytes.
        if (!(tag->isCompact() && (static_cast<uint8_t>(expected[i][0]) & 0x80))) {
            EXPECT_EQ(static_cast<int>(bytes.size()) + slack, tag->byteSize());
        }
        EXPECT_GE(tag->byteSize(), static_cast<int>(bytes.size()));

        unsigned end = 0;
        // Reads the bytes from Python, not those written above, so an error shared by writer and
        // reader cannot cancel itself out.
        TagPtr back = readBack(expected[i], &end);
        ASSERT_TRUE(back);
        EXPECT_EQ(expected[i].size(), end);
        EXPECT_EQ(vxtest::hex(c.readName), vxtest::hex(back->name().c_str()));
        EXPECT_EQ(c.readSpecial, back->specialId());
        EXPECT_EQ(c.readType, back->type());
        EXPECT_EQ(c.text, text(back.get()));
        // Written again with the same compaction, the bytes come back.
        MetaTag* again = back.release();
        // The tag had to be released first: compacted() may delete it and return another, and a
        // TagPtr still holding it would delete it a second time.
        if (tag->isCompact()) again = compacted(again);
        TagPtr rewritten(again);
        EXPECT_EQ(vxtest::hex(expected[i]), vxtest::hex(written(rewritten.get())));
    }
    EXPECT_EQ("", ui.errors());
}

TEST_F(TagTest, NamesAndValuesAreCutOnReading) {
    struct {
        const char* label;
        std::vector<std::string> pack;
        std::string name;
        // In a full header a one-byte name gives a special id only up to 32: 0x20 yields 32, while
        // 0x21 yields 0.
        int special;
        std::string value;
    } cases[] = {
        {"name n becomes empty", {"<BH1sH1s", "2", "1", "s:n", "1", "s:v"}, "", 0, "v"},
        {"name byte 20 is special 32", {"<BH1si", "3", "1", "x:20", "9"}, "\x20", 32, "9"},
        {"name byte 21 is no special id", {"<BH1si", "3", "1", "x:21", "9"}, "\x21", 0, "9"},
        {"150-byte name keeps 100", {"<BH150si", "3", "150", "s:" + std::string(150, 'a'), "1"},
         std::string(100, 'a'), 0, "1"},
        {"300-byte value keeps 256", {"<BH1sH300s", "2", "1", "s:x", "300", "s:" + std::string(300, 'b')},
         "x", 0, std::string(256, 'b')},
        {"bool 07 reads true", {"<BH1sB", "5", "1", "s:x", "7"}, "x", 0, "true"},
        {"id name 0 is the empty name", {"<BBi", "0x83", "0", "4"}, "", 0, "4"},
    };
    std::vector<std::vector<std::string>> packs;
    for (const auto& c : cases) packs.push_back(c.pack);
    std::vector<std::string> bytes = vxtest::py_pack_many(packs);
    for (size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        unsigned end = 0;
        TagPtr tag = readBack(bytes[i], &end);
        ASSERT_TRUE(tag);
        // What the reader cuts off must still be consumed, or the next tag would start in the
        // wrong place: of the 300-byte value 256 are kept, and the other 44 are skipped.
        EXPECT_EQ(bytes[i].size(), end);
        EXPECT_EQ(cases[i].name, tag->name().c_str());
        EXPECT_EQ(cases[i].special, tag->specialId());
        EXPECT_EQ(cases[i].value, text(tag.get()));
    }
    // A bool read from 07 is written back as 01.
    TagPtr b = readBack(bytes[5]);
    // Type 05, name length 0100, name 78 and value 01. The bytes come from index 5, the bool row,
    // so a row added above it would shift this check.
    EXPECT_EQ("0501007801", vxtest::hex(written(b.get())));
    // A value set longer than 256 keeps 256.
    TagPtr s(MetaTag::makeTag(2, "x", "a"));
    std::string long300(300, 'c');
    s->setValue(long300.c_str());
    EXPECT_EQ(256u, strlen(static_cast<const char*>(s->value())));
}

// Each row must give no tag, the exact error lines and a known stream position. An unknown type
// stops after its own byte, at 1. A cut field uses up what was there: the int has a 4-byte header
// and 2 of its 4 bytes, so 6. A refused blob length stops right behind the length, 4 + 4 = 8, with
// the data unread.
TEST_F(TagTest, UnreadableTagsAreRefusedWithTheirLines) {
    struct {
        const char* label;
        std::string bytes;
        std::string errors;
        unsigned end;  // where the stream stands afterwards
    } cases[] = {
        {"type 00", B("\x00\x01\x00x"),
         "ERROR: unknown type MetaTag::makeTag() 0\nerror in tag from bytes\n", 1},
        {"type 0c", B("\x0c\x01\x00x"),
         "ERROR: unknown type MetaTag::makeTag() 12\nerror in tag from bytes\n", 1},
        {"type 21", B("\x21\x01\x00x"),
         "ERROR: unknown type MetaTag::makeTag() 33\nerror in tag from bytes\n", 1},
        {"type 8c keeps 7 bits", B("\x8c\x01"),
         "ERROR: unknown type MetaTag::makeTag() 12\nerror in tag from bytes\n", 1},
        // The name's length is refused: nothing after it is read as a value.
        {"name of length ffff", B("\x03\xff\xff\x05\x00\x00\x00"), "error in tag from bytes\n", 3},
        {"name cut", B("\x03\x05\x00xy"), "error in tag from bytes\n", 5},
        {"id name missing", B("\x83"), "error in tag from bytes\n", 1},
        {"string value cut", B("\x02\x01\x00x\x05\x00" "ab"), "error in tag from bytes\n", 8},
        {"short string cut", B("\x95\x01" "ab"), "error in tag from bytes\n", 4},
        {"time value cut", B("\x0b\x01\x00x\x01\x00\x00\x00"), "error in tag from bytes\n", 8},
        // Other values raise inside: the tag goes without the line.
        {"int value cut", B("\x03\x01\x00x\x05\x00"), "", 6},
        {"hash value cut", B("\x01\x01\x00xabc"), "", 7},
        {"bit array cut", B("\x06\x01\x00x\x09\x00\x05"), "", 7},
        {"empty stream", B(""), "", 0},
        // A blob longer than the stream is refused before any allocation.
        {"blob longer than the stream", B("\x07\x01\x00x\xf0\xff\xff\xff\x01\x02"),
         "error in tag from bytes\n", 8},
        {"blob of 2^31", B("\x07\x01\x00x\x00\x00\x00\x80"), "error in tag from bytes\n", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ui.clear();
        // No row expects 99, so a position that was not set would be noticed.
        unsigned end = 99;
        EXPECT_FALSE(readBack(c.bytes, &end));
        EXPECT_EQ(c.errors, ui.errors());
        EXPECT_EQ(c.end, end);
    }
    EXPECT_EQ(nullptr, MetaTag::readTag(nullptr));
}

TEST_F(TagTest, IntegerCompactionKeepsNameValueAndId) {
    struct {
        // The smallest value is written as -2147483647 - 1 because 2147483648 does not fit a
        // 32-bit int before the minus is applied.
        int32_t value;
        int compactType;  // the class compact(true) gives (3: none)
    } cases[] = {{-1, 3}, {65536, 3}, {0, 9}, {255, 9}, {256, 8}, {65535, 8}, {-2147483647 - 1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TagPtr tag(MetaTag::makeSpecialTag(21, &c.value));
        // Called directly and not through compacted(), so the original survives for comparison.
        // The flag is set on the original in every row, but a smaller tag comes back only for 0 to
        // 65535: 255 fits type 9, 256 needs type 8, and 65536 or a negative value gives null.
        TagPtr small(tag->compact(true));
        EXPECT_TRUE(tag->isCompact());
        if (c.compactType == 3) {
            EXPECT_FALSE(small);
            continue;
        }
        ASSERT_TRUE(small);
        EXPECT_EQ(c.compactType, small->type());
        EXPECT_TRUE(small->isCompact());
        EXPECT_EQ(21, small->specialId());
        EXPECT_EQ("\x15", std::string(small->name().c_str()));
        EXPECT_EQ(std::to_string(c.value), text(small.get()));
        // The way back: clearing the flag on a narrow tag must build a type 3 tag again, with name
        // id and value intact.
        TagPtr wide(small->compact(false));
        ASSERT_TRUE(wide);
        EXPECT_EQ(3, wide->type());
        EXPECT_FALSE(wide->isCompact());
        EXPECT_EQ(21, wide->specialId());
        // The cast is right only for type 3, which stores four bytes; the narrow types hold fewer.
        EXPECT_EQ(c.value, *static_cast<const int32_t*>(wide->value()));
        // Clearing the flag of a wide tag gives nothing new.
        EXPECT_FALSE(TagPtr(wide->compact(false)));
    }
}

TEST_F(TagTest, TextForms) {
    static const uint8_t blobBytes[] = {0xAB, 0xCD, 0xEF};
    const BlobValue blob{3, const_cast<uint8_t*>(blobBytes)};
    const BoolArray nine("\1\0\1\0\0\0\0\0\1", 9);
    // The text is whole milliseconds, sec * 1000 + usec / 1000. The second value gives 3000000000
    // + 999 = 3000000999, above the signed 32-bit limit of 2147483647, and drops the last 999
    // microseconds. The third gives -2000 - 500 = -2500, with both parts negative.
    const zu_time t15{1, 500000}, long_{3000000, 999999}, negative{-2, -500000};
    const int64_t minus5 = -5;
    struct {
        const char* label;
        // Made while the table is built and owned by nobody until the loop wraps it, so each tag
        // can be used in one pass only.
        MetaTag* tag;
        // Buffer size with the closing NUL: 6 bytes leave room for 5 characters, which may split a
        // blob byte between its two hex digits, and 1 byte leaves an empty text.
        int length;
        const char* text;
    } cases[] = {
        {"blob in 6 bytes", MetaTag::makeTag(7, "x", &blob), 6, "ABCDE"},
        {"blob in 7 bytes", MetaTag::makeTag(7, "x", &blob), 7, "ABCDEF"},
        {"blob in 1 byte", MetaTag::makeTag(7, "x", &blob), 1, ""},
        {"9 bits in 5 bytes", MetaTag::makeTag(6, "x", &nine), 5, "1010"},
        {"string cut", MetaTag::makeTag(2, "x", "abcdef"), 4, "abc"},
        {"hash cut", MetaTag::makeTag(1, "x", &kHash), 5, "0001"},
        {"time 1.5 s", MetaTag::makeTag(11, "x", &t15), 20, "1500"},
        {"time past 32 bits of ms", MetaTag::makeTag(11, "x", &long_), 20, "3000000999"},
        {"negative time", MetaTag::makeTag(11, "x", &negative), 20, "-2500"},
        {"time cut", MetaTag::makeTag(11, "x", &t15), 3, "15"},
        {"64-bit -5", MetaTag::makeTag(10, "x", &minus5), 20, "-5"},
        {"bool false", MetaTag::makeTag(5, "x", nullptr), 20, "false"},
        {"bool cut", MetaTag::makeTag(5, "x", nullptr), 3, "fa"},
        {"no buffer room", MetaTag::makeTag(2, "x", "abc"), 0, "(null)"},
        {"no time buffer room", MetaTag::makeTag(11, "x", &t15), 0, "(null)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        TagPtr tag(c.tag);
        // With length 0 there is no buffer to show, so toText is called with null and must answer
        // null; the question mark stands for any other answer and fails the comparison.
        EXPECT_EQ(c.text, c.length ? text(tag.get(), c.length) : std::string(tag->toText(nullptr, 0) ? "?" : "(null)"));
    }
    // A header of 1 + 2 + 1 bytes and two 4-byte halves of the time: 4 + 8 = 12.
    EXPECT_EQ(12, TagPtr(MetaTag::makeTag(11, "x", &t15))->byteSize());
}

TEST_F(TagTest, FromText) {
    struct {
        int type;
        const char* text;
        bool ok;
        // After a refused text this is the value the tag started with from null: 0, an empty text
        // or an all-zero hash. So 65536 for type 8 must not wrap or be stored in part.
        const char* shown;  // the text afterwards
    } cases[] = {
        {11, "1500", true, "1500"},      {11, "-1500", true, "-1500"}, {3, "-42", true, "-42"},
        {8, "65535", true, "65535"},     {8, "65536", false, "0"},     {8, "-1", false, "0"},
        {9, "255", true, "255"},         {9, "256", false, "0"},       {10, "-9000000000", true, "-9000000000"},
        {5, "yes", true, "true"},        {5, "0x", true, "false"},     {5, "false", true, "false"},
        {6, "1101", true, "1101"},       {6, "", false, ""},           {1, "0f0e", false, "00000000000000000000000000000000"},
        {1, "000102030405060708090A0B0C0D0E0F", true, "000102030405060708090a0b0c0d0e0f"},
        {2, "any text at all", true, "any text at all"},               {7, "ABCD", false, ""},
        {4, "2.25", true, "2.250000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.text);
        TagPtr tag(MetaTag::makeTag(c.type, "x", nullptr));
        // A time tag ignores a null value, so it needs an explicit zero to start from a known
        // state.
        if (c.type == 11) {
            const zu_time zero{0, 0};
            tag->setValue(&zero);
        }
        EXPECT_EQ(c.ok, tag->fromText(c.text));
        EXPECT_EQ(c.shown, text(tag.get()));
        // A null text must be refused by every type but bool, for which either answer passes. It
        // comes last, so that it cannot disturb the text compared above.
        EXPECT_FALSE(tag->fromText(nullptr) && c.type != 5);
    }
    // fromText of 1500 ms gives 1 s and 500000 us.
    TagPtr t(MetaTag::makeTag(11, "x", nullptr));
    ASSERT_TRUE(t->fromText("1500"));
    const zu_time* v = static_cast<const zu_time*>(t->value());
    EXPECT_EQ(1, v->sec);
    EXPECT_EQ(500000, v->usec);
}

TEST_F(TagTest, FactoryAndSpecialIds) {
    // Id 33 is refused silently, while id 25 gets as far as makeTag with type 0 and leaves an
    // error line.
    EXPECT_FALSE(TagPtr(MetaTag::makeSpecialTag(33, nullptr)));
    EXPECT_EQ("", ui.errors());
    EXPECT_FALSE(TagPtr(MetaTag::makeSpecialTag(25, nullptr)));
    EXPECT_EQ("ERROR: unknown type MetaTag::makeTag() 0\n", ui.errors());
    // Drops the expected line, so that the check at the end of the test sees only what came later.
    ui.clear();
    struct {
        unsigned id;
        int type;
        const char* display;
        int flag1;
    } cases[] = {{1, 2, "Name", 1},       {2, 3, "Size", 0},     {5, 2, "Collection Type", 1},
                 {7, 1, "Part Hash", 0},  {11, 2, "Description", 1}, {18, 2, "tempFileName", 0},
                 {24, 3, "Priority", 0},  {32, 3, "flags", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        TagPtr tag(MetaTag::makeSpecialTag(c.id, nullptr));
        ASSERT_TRUE(tag);
        EXPECT_EQ(c.type, tag->type());
        EXPECT_EQ(static_cast<int>(c.id), tag->specialId());
        EXPECT_EQ(std::string(1, static_cast<char>(c.id)), tag->name().c_str());
        EXPECT_STREQ(c.display, tag->displayName());
        EXPECT_EQ(c.flag1, tag->tableFlag1());
        EXPECT_EQ(0, tag->tableFlag2());
    }
    // The high bit asks for an id name and the low seven bits give the type: 0x82 is type 2, 0x8b
    // is type 11, and 0x90 and 0xa0 are the short strings of 0 and 16 bytes.
    for (int code : {0x82, 0x90, 0xa0, 0x8b}) {
        TagPtr tag(MetaTag::makeTag(code, "x", nullptr));
        ASSERT_TRUE(tag) << code;
        EXPECT_TRUE(tag->hasIdName());
    }
    // A tag made by plain name answers 1, unlike the special ids 2, 24 and 32 of the same type 3.
    EXPECT_EQ(1, TagPtr(MetaTag::makeTag(3, "x", nullptr))->tableFlag1());
    // rawName gives an empty string for ids 0 and 40, whereas get gives null for 33 and its result
    // has to be checked.
    EXPECT_STREQ("", TagIdTable::rawName(0));
    EXPECT_STREQ("", TagIdTable::rawName(40));
    EXPECT_EQ(nullptr, TagIdTable::get(33));
    EXPECT_EQ("", ui.errors());
}

TEST_F(TagTest, DisplayNamesNeverGrowTheNameMap) {
    struct {
        std::string name;
        int special;
        // A leading fc, fd or fe is left off, a mapped name gives its text, and an unknown one
        // shows as it is. The name 1b with id 27 shows nothing.
        const char* display;
    } cases[] = {
        {"\xfe" "vand", 0, "vand"}, {"\xfc" "x", 0, "x"},   {"\xfd" "sig", 0, "sig"},
        {"\x1b", 27, ""},           {"bitrate", 0, "Bitrate"}, {"MD5 Hash", 0, "Raw Audio MD5"},
        {"0", 0x30, "Complete"},    {"unknown", 0, "unknown"}, {"\xfe", 0, ""},
        {"\x01", 1, "Name"},        {"", 0, ""},
    };
    // Counted before and after the lookups, because a lookup that inserted missing names, as
    // operator[] of a std::map does, would make the map grow.
    EXPECT_EQ(21, MetaTagNameMap::count());
    for (const auto& c : cases) {
        TagPtr tag(MetaTag::makeTag(2, c.name.c_str(), nullptr));
        tag->setSpecialId(c.special);
        EXPECT_STREQ(c.display, tag->displayName()) << c.name;
    }
    EXPECT_STREQ("", MetaTagNameMap::lookup("unknown"));
    EXPECT_FALSE(MetaTagNameMap::contains("unknown"));
    EXPECT_EQ(21, MetaTagNameMap::count());
    // A text set in the id table reaches tags made afterwards, until build() puts the built-in one
    // back.
    TagIdTable::setDisplayName(1, "Nom");
    EXPECT_STREQ("Nom", TagPtr(MetaTag::makeSpecialTag(1, nullptr))->displayName());
    TagIdTable::build();
    EXPECT_STREQ("Name", TagPtr(MetaTag::makeSpecialTag(1, nullptr))->displayName());
}

TEST_F(TagTest, NameMapTakesTheSkinsTexts) {
    std::string skin =
        "<skin version=\"6\"><STRINGS><bitrate label=\"Rate\"/><complete label=\"Done\"/>"
        "</STRINGS></skin>";
    // The stream is given the string's own memory, so the string must outlive the load.
    zu_ram_file_class f(&skin[0], static_cast<unsigned>(skin.size()), 0);
    ASSERT_TRUE(XMLStringTable::instance().load(&f));
    // fill() takes its labels from the string table, so the skin has to be loaded first. Codec has
    // no label in this skin and keeps its built-in text, and the count stays 21 because entries
    // are replaced, not added.
    MetaTagNameMap::fill();
    EXPECT_STREQ("Rate", MetaTagNameMap::lookup("bitrate"));
    EXPECT_STREQ("Rate", MetaTagNameMap::lookup("Bitrate"));
    EXPECT_STREQ("Done", MetaTagNameMap::lookup("0"));
    EXPECT_STREQ("Codec", MetaTagNameMap::lookup("codec"));
    EXPECT_EQ(21, MetaTagNameMap::count());
    // A skin without labels gives the built-in texts back.
    std::string plain = "<skin version=\"6\"/>";
    zu_ram_file_class g(&plain[0], static_cast<unsigned>(plain.size()), 0);
    ASSERT_TRUE(XMLStringTable::instance().load(&g));
    MetaTagNameMap::fill();
    EXPECT_STREQ("Bitrate", MetaTagNameMap::lookup("bitrate"));
}

TEST_F(TagTest, NameMarkers) {
    // The marker byte holds two flags that are both true without it: fc clears publishable, fd
    // clears the first marker flag, and fe clears both.
    struct {
        std::string name;
        bool publishable;
        bool first;
        bool marker;
    } queries[] = {{"x", true, true, false},
                   {"\xfc" "x", false, true, true},
                   {"\xfd" "x", true, false, true},
                   {"\xfe" "x", false, false, true},
                   {"", true, true, false}};
    for (const auto& q : queries) {
        TagPtr tag(MetaTag::makeTag(3, q.name.c_str(), nullptr));
        EXPECT_EQ(q.publishable, tag->isPublishable()) << vxtest::hex(q.name);
        EXPECT_EQ(q.first, tag->firstMarkerFlag()) << vxtest::hex(q.name);
        EXPECT_EQ(q.marker, tag->hasNameMarker()) << vxtest::hex(q.name);
    }
    // Changing one flag must keep the other: fc already stands for not publishable, so clearing
    // the first flag gives fe, and setting publishable on fe leaves fd. When both flags are true
    // again the marker goes away, and an empty name never gets one.
    struct {
        std::string name;
        bool setPublishable;  // else the first marker flag
        bool value;
        std::string after;
    } setters[] = {
        {"x", true, false, "\xfc" "x"},        {"x", false, false, "\xfd" "x"},
        {"\xfc" "x", true, true, "x"},         {"\xfd" "x", false, true, "x"},
        {"\xfc" "x", false, false, "\xfe" "x"}, {"\xfe" "x", true, true, "\xfd" "x"},
        {"x", true, true, "x"},                {"", true, false, ""},
    };
    for (const auto& s : setters) {
        TagPtr tag(MetaTag::makeTag(3, s.name.c_str(), nullptr));
        if (s.setPublishable)
            tag->setPublishable(s.value);
        else
            tag->setFirstMarkerFlag(s.value);
        EXPECT_EQ(vxtest::hex(s.after), vxtest::hex(tag->name().c_str())) << vxtest::hex(s.name);
    }
    // The literal is split because a hex escape runs on through hex digits and would swallow the d
    // and a of date.
    EXPECT_EQ(vxtest::hex("\xfd" "date"), vxtest::hex(makeMarkedTagName(0xFD, "date").c_str()));
}

TEST_F(TagTest, ClonesAndValues) {
    const int32_t seven = 7;
    TagPtr s(compacted(MetaTag::makeSpecialTag(1, "abc")));
    TagPtr sc(s->clone());
    EXPECT_TRUE(sc->isCompact());  // strings keep the flag
    EXPECT_EQ(1, sc->specialId());
    EXPECT_TRUE(sc->valueEquals("abc"));
    EXPECT_FALSE(sc->valueEquals("abd"));
    TagPtr i(MetaTag::makeTag(3, "x", &seven));
    // Called for its side effect: the flag is set on the int tag itself, and the smaller
    // replacement is freed at once by the temporary TagPtr.
    TagPtr(i->compact(true));
    TagPtr ic(i->clone());
    EXPECT_FALSE(ic->isCompact());  // every other clone starts clear
    EXPECT_TRUE(ic->valueEquals(&seven));
    // Type 3 with the id name 0x30 and the value 7. Having an id name belongs to the tag as read,
    // and a clone does not take it over.
    TagPtr read = readBack(B("\x83\x30\x07\x00\x00\x00"));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->hasIdName());
    EXPECT_FALSE(TagPtr(read->clone())->hasIdName());
    // Blob values are copies, also of themselves.
    uint8_t bytes[] = {1, 2, 3};
    BlobValue v{3, bytes};
    TagPtr b(MetaTag::makeTag(7, "b", &v));
    bytes[0] = 9;
    // Hands the tag its own value: a setter that freed the old bytes before copying would read
    // freed memory here.
    b->setValue(b->value());
    b->setValue(nullptr);
    EXPECT_EQ(0, static_cast<const BlobValue*>(b->value())->length);
    // A time tag ignores a null value.
    const zu_time t{4, 0};
    TagPtr tt(MetaTag::makeTag(11, "t", &t));
    tt->setValue(nullptr);
    EXPECT_EQ("4000", text(tt.get()));
}

TEST_F(TagTest, WriteFailuresAnswerFalse) {
    const int32_t five = 5;
    const zu_time t{1, 0};
    struct {
        const char* label;
        MetaTag* tag;
        // Chosen to fail in a given part. The header for x takes 1 + 2 + 1 = 4 bytes, so 2 cuts
        // the header and 6 cuts a 4-byte int. For the string, 6 holds header and length but no
        // text. For the time, 8 holds the seconds but not the microseconds.
        unsigned room;
        const char* verbose;
    } cases[] = {
        {"header", MetaTag::makeTag(3, "x", &five), 2, "**Zu error in MetaTag::toBytes()\n"},
        {"int value", MetaTag::makeTag(3, "x", &five), 6, ""},
        {"string value", MetaTag::makeTag(2, "x", "abc"), 6, "**Zu error in MetaTagString::toBytes()\n"},
        {"short string value", compacted(MetaTag::makeSpecialTag(1, "abc")), 3,
         "**Zu error in MetaTag::toBytes()\n"},
        {"time value", MetaTag::makeTag(11, "x", &t), 8, "**Zu error in MetaTagTime::toBytes()\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        TagPtr tag(c.tag);
        // Making or compacting the tags is not under test, so the capture starts fresh before the
        // write.
        ui.clear();
        std::vector<char> area(c.room);
        zu_ram_file_class f(area.data(), c.room, 0);
        EXPECT_FALSE(tag->toBytes(&f));
        EXPECT_EQ(c.verbose, ui.verbose());
        EXPECT_FALSE(tag->toBytes(nullptr));
    }
    // A name without a stored form fails the header.
    TagPtr longName(MetaTag::makeTag(3, std::string(70000, 'n').c_str(), &five));
    // The name length is stored in 16 bits, at most 65535, so 70000 characters have no stored
    // form.
    zuSelfCleaningRamFile f(1, 1024);
    EXPECT_FALSE(longName->toBytes(&f));
}

TEST_F(TagTest, DamagedInputsNeverCrashTheReader) {
    std::vector<std::string> valid;
    for (const ByteCase& c : byteCases()) {
        TagPtr tag(c.make());
        valid.push_back(written(tag.get()));
    }
    // The callback reads one damaged input and tells whether a tag came out of it. A refusal is
    // fine; what counts is that neither reading nor using an accepted tag crashes.
    vxtest::DamagedRun run = vxtest::run_damaged(valid, [](char* data, unsigned size) {
        zu_ram_file_class in(data, size, 0);
        TagPtr tag(MetaTag::readTag(&in));
        if (tag) {
            // What was accepted writes and shows without trouble.
            char shown[64];
            tag->toText(shown, sizeof shown);
            written(tag.get());
        }
        return tag != nullptr;
    });
    // Guards against an empty pass: the run must have tried many inputs, and the reader must have
    // accepted some, or the code that uses accepted tags was never reached.
    EXPECT_GT(run.inputs, 1000);
    EXPECT_GT(run.accepted, 0);
}

} // namespace
