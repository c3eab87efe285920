// Lists kept in an XML element as the hex of their network form: the text
// against Python's struct, the round trip, and texts that read only in part.
#include "meta/xmlrecord.h"

#include <gtest/gtest.h>

#include <string>

#include "base/xml.h"
#include "meta/filelist.h"
#include "meta/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"

namespace {

using vxtest::hex;

// Frees the records it still holds when it leaves scope, whether file() allocated them or a load
// created them.
struct OwningFiles : FileList {
    ~OwningFiles() override { deleteAll(); }
};

// The hash is 16 consecutive byte values starting at seed, so seed 0x10 gives 10 to 1f, the run
// spelled out in the expected text below.
FileMeta* file(const char* name, uint8_t seed) {
    auto* f = new FileMeta();
    f->setFileName(name);
    Hash128 h;
    for (int i = 0; i < 16; ++i) h.data[i] = static_cast<uint8_t>(seed + i);
    f->setFileHash(h);
    return f;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

class XmlListTest : public ::testing::Test {
protected:
    void SetUp() override { TagIdTable::build(); }
    vxtest::CaptureUI ui;
};

TEST_F(XmlListTest, ElementTextIsTheUpperCaseHexOfTheNetworkForm) {
    OwningFiles list;
    list.add(file("a", 0x10));
    list.add(file("bc", 0xA0));
    XMLNode element("Files");
    ASSERT_TRUE(saveListToXmlNode(&list, &element));
    // After the u32 count of 2, each record is its 16-byte hash, a u32 and a u16 that are zero
    // here, a tag count of 1, and then the name tag: type 2, the one-byte tag name 01 with its
    // length, and the file name with its length.
    std::string want = vxtest::py_pack_many({{"<I16sIHIBH1sH1s16sIHIBH1sH2s", "2",
                                              "x:" + std::string("101112131415161718191a1b1c1d1e1f"), "0", "0", "1",
                                              "2", "1", "x:01", "1", "s:a",
                                              "x:a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "0", "0", "1", "2", "1", "x:01",
                                              "2", "s:bc"}})[0];
    EXPECT_EQ(upper(hex(want)), element.ownText().c_str());

    OwningFiles back;
    back.add(file("old", 1));  // deleted by the load (the sanitizer sees a leak otherwise)
    ASSERT_TRUE(back.loadFromXmlNode(&element));
    ASSERT_EQ(2, back.count());
    EXPECT_STREQ("a", static_cast<FileMeta*>(back.get(0))->fileName());
    EXPECT_STREQ("bc", static_cast<FileMeta*>(back.get(1))->fileName());
}

TEST_F(XmlListTest, TextsThatReadOnlyInPart) {
    OwningFiles list;
    list.add(file("a", 0x10));
    list.add(file("bc", 0xA0));
    XMLNode element("Files");
    ASSERT_TRUE(saveListToXmlNode(&list, &element));
    const std::string whole = element.ownText().c_str();
    // Ends exactly where the second record starts: the count takes 4 bytes, hash, u32 and u16 take
    // 22, the tag count 4, the type 1, the tag name 3 and "a" with its length 3. That is 37 bytes,
    // or 74 hex digits.
    const std::string firstRecord = whole.substr(0, 2 * (4 + 22 + 4 + 1 + 3 + 3));
    struct Case {
        const char* label;
        std::string text;
        bool result;
        int count;
    } cases[] = {
        {"no text", "", false, 0},
        {"not hex", "ZZ", false, 0},
        {"lower-case hex is not the stored form", vxtest::hex(std::string("\x00\x00\x00\x00", 4)) + "ab", true, 0},
        {"empty list", "00000000", true, 0},
        // Decoding stops at the first pair that is not hex: the list reads
        // what the bytes before it hold.
        {"second record replaced by garbage", firstRecord + "G1" + whole.substr(firstRecord.size() + 2), false, 1},
        {"cut inside the second record", whole.substr(0, whole.size() - 4), false, 1},
        {"whole", whole, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        XMLNode e("Files");
        e.setOwnText(c.text.c_str());
        OwningFiles back;
        // An entry from before the load must be gone even when the load fails; if it stayed, each
        // count in the table would be one too high.
        back.add(file("old", 1));
        EXPECT_EQ(c.result, back.loadFromXmlNode(&e));
        EXPECT_EQ(c.count, back.count());
    }
    OwningFiles back;
    back.add(file("old", 1));
    // A null element fails too, but still empties the list first.
    EXPECT_FALSE(back.loadFromXmlNode(nullptr));
    EXPECT_EQ(0, back.count());
}

} // namespace
