/*
 * Checks which tags stripLocalControlTags takes out of a FileMeta and which it leaves. A table
 * looks at the decision by tag name, a second test builds tags from numeric ids, and a last one
 * passes null. Each case fills its own FileMeta, strips it in place and then counts what is left.
 */
#include "meta/localcontroltags.h"

#include <gtest/gtest.h>

#include <string>

#include "meta/filemeta.h"
#include "meta/tag.h"
#include "tests/support/bytes.h"
#include "tests/support/tag_tables.h"

namespace {

class LocalControlTagsTest : public vxtest::TagTablesTest {};

MetaTag* stringTag(const std::string& name) { return MetaTag::makeTag(MetaTag::kString, name.c_str(), "v"); }

TEST_F(LocalControlTagsTest, EveryTagThatSteersADownloadGoesAndTheRestStays) {
    // Split literals stop a hex escape from swallowing the characters after it: "\x09" "12" is
    // byte 9, then '1' and '2'.
    struct Case {
        std::string name;
        bool goes;
    } cases[] = {
        {"dd", true},           {"ain", true},         {"tempFileName", true},
        {"\x09" "12", true},    {"\x0a" "3", true},    {"\x09", true},
        {"\x08", true},         {"\x12", true},        {"\x14", true},
        {"\x18", true},         {"\xfe" "key", true},  {"\x01", false},
        {"\x02", false},        {"\x13", true},        {"Artist", false},
        {"ddx", false},         {"\xfd" "signed", false},
        // Part states: digits, then exactly "mod".
        {"0mod", true},         {"12mod", true},       {"4294967296mod", true},
        {"mod", false},         {"3mo", false},        {"3Mod", false},
        {"3modx", false},       {"x3mod", false},      {"3 mod", false},
    };
    for (const Case& c : cases) {
        FileMeta file;
        // Two of each: every one goes, not only the first.
        file.addTag(stringTag(c.name));
        file.addTag(stringTag(c.name));
        stripLocalControlTags(&file);
        // Names may hold unprintable bytes, so a failure shows them in hex.
        EXPECT_EQ(c.goes ? 0 : 2, file.tagCount()) << vxtest::hex(c.name);
    }
}

TEST_F(LocalControlTagsTest, SaveOnlyIdsGoHoweverTheTagIsNamed) {
    int32_t value = 3;
    FileMeta file;
    // The same ids as the table's one-byte names: 18 is "\x12", 24 is "\x18".
    for (unsigned id : {8u, 18u, 19u, 20u, 24u}) file.addTag(MetaTag::makeSpecialTag(id, &value));
    file.addTag(MetaTag::makeSpecialTag(2, &value));
    stripLocalControlTags(&file);
    ASSERT_EQ(1, file.tagCount());
    EXPECT_EQ(2, file.tagAt(0)->specialId());
}

TEST_F(LocalControlTagsTest, NullIsIgnored) { stripLocalControlTags(nullptr); }

} // namespace
