// Index entries: the network form against Python's struct, the size, and
// copying.
#include "serverless/service.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "zumin/file/file.h"

namespace {

// Turns one Service index entry into bytes and back, and checks how entries are copied. The first
// test writes an entry to a RAM file, compares the bytes with a packing made by Python and reads
// them back from the same file. The second overwrites a filled entry through assign() and then
// tries the copy constructor.
const char kKey[] = "00112233445566778899aabbccddeeff";
const char kValue[] = "ffeeddccbbaa99887766554433221100";

TEST(ServiceTest, NetworkFormIsTheIdsThenTheTags) {
    Service s;
    s.serviceId = Hash128::fromHex(kKey);
    s.descId = Hash128::fromHex(kValue);
    s.timeStamp = 12345;  // never travels
    const char* loc = "bcp://1.2.3.4:4662";
    s.setOrAddTag("loc", loc, MetaTag::kString);
    zuSelfCleaningRamFile f(0, 64);
    ASSERT_TRUE(s.toNetwork(&f));
    const std::string expected = vxtest::py_pack(
        "<16s16sIBH3sH18s", {std::string("x:") + kKey, std::string("x:") + kValue, "1", "2", "3",
                             "s:loc", "18", std::string("s:") + loc});
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(std::string(f.memory_at(0), f.tell())));
    // The ids take 16 + 16 bytes, the tag count 4, the type 1, the name 2 + 3 and the value 2 +
    // 18: 62 in all, so the length fields count too.
    EXPECT_EQ(int(expected.size()), s.byteSize());

    f.seek(0);
    Service back;
    ASSERT_TRUE(back.fromNetwork(&f));
    EXPECT_EQ(kKey, back.serviceId.toHexString());
    EXPECT_EQ(kValue, back.descId.toHexString());
    EXPECT_EQ(0, back.timeStamp);
    char text[64];
    EXPECT_STREQ(loc, back.tagText("loc", text, sizeof text));

    vxtest::CaptureUI ui;
    // The cuts fall inside the first id, one byte before the second id ends, and one byte before
    // the tag's value ends (61 of 62).
    for (size_t cut : {size_t(10), size_t(31), expected.size() - 1}) {
        zu_ram_file_class shortForm(const_cast<char*>(expected.data()), unsigned(cut), 0);
        Service partial;
        EXPECT_FALSE(partial.fromNetwork(&shortForm)) << cut;
    }
}

TEST(ServiceTest, AssignCopiesTagsIdsAndTimeStamp) {
    Service s;
    s.serviceId = Hash128::fromHex(kKey);
    s.descId = Hash128::fromHex(kValue);
    s.timeStamp = 99;
    int32_t three = 3;
    s.setOrAddTag("Availability", &three, MetaTag::kInt);
    Service copy;
    copy.setOrAddTag("old", "x", MetaTag::kString);
    copy.assign(&s);
    EXPECT_EQ(kKey, copy.serviceId.toHexString());
    EXPECT_EQ(kValue, copy.descId.toHexString());
    EXPECT_EQ(99, copy.timeStamp);
    EXPECT_EQ(3, copy.intTag("Availability"));
    EXPECT_EQ(nullptr, copy.findTag("old"));
    // Null and self must change nothing: clearing the tags before copying would leave none after
    // the self-assignment.
    copy.assign(nullptr);
    copy.assign(&copy);
    EXPECT_EQ(1, copy.tagCount());
    Service constructed(s);
    EXPECT_EQ(99, constructed.timeStamp);
    EXPECT_EQ(kKey, constructed.serviceId.toHexString());
}

}  // namespace
