/*
 * Checks the printed table of a record list and the printed block of one record, line by line,
 * through a UI that collects lines. The first record decides the columns: the header passes their
 * names on, and each row looks its values up by those names. The fixture fills the id table and
 * the display names first, because headings such as Name and Size depend on them. The later tests
 * cover limits and hostile text, where names and values have to come out as plain text on a single
 * line.
 */
#include "meta/metaprint.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "meta/meta.h"
#include "meta/metalist.h"
#include "meta/tag.h"
#include "tests/support/capture_ui.h"

namespace {

Meta* record(const std::vector<std::pair<const char*, const char*>>& tags) {
    auto* m = new Meta();
    // addTag() appends without looking for a tag of the same name, which lets the tests build
    // records with duplicates. The caller owns the result.
    for (const auto& t : tags) m->addTag(MetaTag::makeTag(MetaTag::kString, t.first, t.second));
    return m;
}

struct OwningList : MetaList {
    ~OwningList() override { deleteAll(); }
};

class MetaPrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        TagIdTable::build();
        MetaTagNameMap::fill();
    }
    vxtest::LinesUI ui;
};

TEST_F(MetaPrintTest, TableOfNameAndSize) {
    OwningList list;
    for (auto [name, size] : {std::pair<const char*, int32_t>{"a.ogg", 100}, {"b.txt", 70000}}) {
        auto* m = new Meta();
        m->setSpecialTag(1, name);
        // Numbers are handed over by address, unlike the text above, and size has the 32-bit type
        // expected for this tag.
        m->setSpecialTag(2, &size);
        list.add(m);
    }
    printMetaListTable(&list);
    // Each column ends with a tab, the last one included. Rows are numbered from 1, and the header
    // carries no number.
    EXPECT_EQ((std::vector<std::string>{"Name\tSize\t", "(1) a.ogg\t100\t", "(2) b.txt\t70000\t"}), ui.lines);
}

// A row follows the first record and not its own tags. The second record lacks "one", so its cell
// is empty but keeps the tab, and its "three" has no column to go to. Two columns named k both
// look up k and so both show "first".
TEST_F(MetaPrintTest, TableIsLaidOutByTheFirstRecord) {
    struct Case {
        const char* label;
        std::vector<std::vector<std::pair<const char*, const char*>>> records;
        std::vector<std::string> lines;
    } cases[] = {
        {"a later tag is not shown, a missing one stays empty",
         {{{"one", "1"}, {"two", "2"}}, {{"two", "b"}, {"three", "c"}}},
         {"one\ttwo\t", "(1) 1\t2\t", "(2) \tb\t"}},
        {"two tags of a name show the first",
         {{{"k", "first"}, {"k", "second"}}},
         {"k\tk\t", "(1) first\tfirst\t"}},
        // A private marker byte is not shown in the header.
        {"marked name", {{{"\xfe" "secret", "v"}}}, {"secret\t", "(1) v\t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ui.lines.clear();
        OwningList list;
        for (const auto& r : c.records) list.add(record(r));
        printMetaListTable(&list);
        // The cell of the marked name is filled although the heading lost its marker byte, so
        // shortening the heading must not disturb the lookup of the value.
        EXPECT_EQ(c.lines, ui.lines);
    }
}

// The two null cases differ: a null list prints nothing at all, while a null record prints "None."
// just like an empty list.
TEST_F(MetaPrintTest, EmptyAndMissingLists) {
    OwningList empty;
    printMetaListTable(&empty);
    EXPECT_EQ(std::vector<std::string>{"None."}, ui.lines);
    ui.lines.clear();
    printMetaListTable(nullptr);
    EXPECT_TRUE(ui.lines.empty());
    printMetaInfo(nullptr);
    EXPECT_EQ(std::vector<std::string>{"None."}, ui.lines);
}

TEST_F(MetaPrintTest, InfoBlockShowsEachTagWithTheFirstValueOfItsName) {
    std::unique_ptr<Meta> m(record({{"codec", "vorbis"}, {"k", "first"}, {"k", "second"}}));
    m->setSpecialTag(1, "a.ogg");
    printMetaInfo(m.get());
    // Tags come in the order they were added, so Name is last. "codec" is shown as "Codec" but "k"
    // stays small, which means headings are looked up and not simply capitalised. The second k
    // line repeats "first" because values are fetched by name.
    EXPECT_EQ((std::vector<std::string>{"Meta Information:", "Codec:\t\tvorbis", "k:\t\tfirst", "k:\t\tfirst",
                                        "Name:\t\ta.ogg"}),
              ui.lines);
}

TEST_F(MetaPrintTest, TextsAreCutTo127Characters) {
    const std::string longText(200, 'z');
    OwningList list;
    list.add(record({{"t", longText.c_str()}}));
    printMetaListTable(&list);
    // The line count is asserted before lines[1] is read, so a missing line fails the test instead
    // of reading past the end.
    ASSERT_EQ(2u, ui.lines.size());
    // The limit applies to the text alone: the row number and the tab come on top of the 127
    // characters.
    EXPECT_EQ("(1) " + std::string(127, 'z') + "\t", ui.lines[1]);
    ui.lines.clear();
    printMetaInfo(list.get(0));
    ASSERT_EQ(2u, ui.lines.size());
    EXPECT_EQ("t:\t\t" + std::string(127, 'z'), ui.lines[1]);
}

// 300 columns are offered, and c0 to c253 are kept. The row walks the names collected by the
// header and not the record's tags, so it stops at the same column.
TEST_F(MetaPrintTest, HeaderHoldsAtMost254Columns) {
    std::unique_ptr<Meta> m(new Meta());
    for (int i = 0; i < 300; ++i) {
        std::string name = "c" + std::to_string(i);
        m->addTag(MetaTag::makeTag(MetaTag::kString, name.c_str(), "v"));
    }
    std::vector<zu_str> names;
    printMetaListHeader(m.get(), &names);
    EXPECT_EQ(254u, names.size());
    EXPECT_STREQ("c253", names.back().c_str());
    // The row index counts from 0 and is printed from 1, so 4 gives "(5)".
    printMetaListRow(m.get(), names, 4);
    ASSERT_EQ(2u, ui.lines.size());
    std::string row = "(5) ";
    for (int i = 0; i < 254; ++i) row += "v\t";
    EXPECT_EQ(row, ui.lines[1]);
}

// Names and texts come from peers and servers: conversions in them are
// printed as they are, never run.
TEST_F(MetaPrintTest, ConversionsInNamesAndTextsArePrintedAsText) {
    const char* hostile = "%s%s%n%d%x";
    OwningList list;
    // The text serves as name and as value, so headings and cells are both tested. If it were used
    // as a format string, %s and %n would reach for arguments that were never passed.
    list.add(record({{hostile, hostile}}));
    printMetaListTable(&list);
    printMetaInfo(list.get(0));
    const std::string h = hostile;
    EXPECT_EQ((std::vector<std::string>{h + "\t", "(1) " + h + "\t", "Meta Information:", h + ":\t\t" + h}),
              ui.lines);
}

// Names and texts from outside lose their control characters (escape
// sequences, line breaks, a title-setting sequence, tabs of their own,
// bidirectional overrides); the tabs the printers put between them stay.
TEST_F(MetaPrintTest, OutsideNamesAndTextsReachTheConsoleFiltered) {
    const struct {
        const char* what;
        const char* raw;
        const char* shown;
    } cases[] = {
        {"clear screen", "\x1b[2J\x1b[Hx", "[2J[Hx"},
        {"faked lines", "a\r\n(2) b", "a(2) b"},
        {"window title", "\x1b]0;owned\x07t", "]0;ownedt"},
        {"own tabs", "c\td", "cd"},
        {"reversed", "\xe2\x80\xaegpj.exe", "gpj.exe"},
        {"C1 CSI", "\xc2\x9b" "1m", "1m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ui.lines.clear();
        OwningList list;
        // The second tag has a harmless name, which shows that values are filtered on their own
        // account and that the tab between the columns survives.
        list.add(record({{c.raw, c.raw}, {"n", c.raw}}));
        printMetaListTable(&list);
        printMetaInfo(list.get(0));
        const std::string shown = c.shown;
        EXPECT_EQ((std::vector<std::string>{shown + "\tn\t", "(1) " + shown + "\t" + shown + "\t",
                                            "Meta Information:", shown + ":\t\t" + shown, "n:\t\t" + shown}),
                  ui.lines);
    }
}

} // namespace
