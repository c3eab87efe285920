// Searches for index entries: the id of a keyword (RFC 1320's MD4 vectors),
// the message form against Python's struct, and reading it back.
#include "serverless/servicesearch.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/bytes.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

// Builds searches, turns them into their message form and reads them back, with formOf() returning
// the bytes a search writes. The form is the 16-byte id, a flag, the expression if there is one,
// then the start index and the maximum count. Comparing two forms therefore also compares the
// expression trees, which the tests use for reading back and for copying.
std::string formOf(ServiceSearch& s) {
    zuSelfCleaningRamFile f(0, 64);
    EXPECT_TRUE(s.write(&f));
    return std::string(f.memory_at(0), f.tell());
}

TEST(ServiceSearchTest, TheIdIsTheDigestOfTheLowerCasedKeyword) {
    const struct {
        const char* keyword;
        const char* lower;
        const char* id;  // MD4 of the lower-cased text, RFC 1320
    } cases[] = {
        {"abc", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"ABC", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"Message Digest", "message digest", "d9130a8164549fe818874806e1c7014b"},
        {"", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    };
    for (const auto& c : cases) {
        ServiceSearch s(c.keyword);
        EXPECT_EQ(c.id, s.searchId.toHexString()) << c.keyword;
        EXPECT_EQ(0, s.startIndex);
        EXPECT_EQ(100, s.maximumCount);
        EXPECT_EQ(nullptr, s.root());
        if (*c.lower) {
            EXPECT_STREQ(c.lower, s.keyword().c_str());
        }
    }
}

TEST(ServiceSearchTest, MessageFormWithAndWithoutExpression) {
    ServiceSearch plain("abc");
    plain.startIndex = 5;
    // Larger than the 100 a search starts with, so reading it back as 300 shows that the form
    // carries the value uncapped.
    plain.maximumCount = 300;
    const std::string id = "x:a448017aaf21d8525fc10ae87aa6729d";
    EXPECT_EQ(vxtest::hex(vxtest::py_pack("<16sBHH", {id, "0", "5", "300"})), vxtest::hex(formOf(plain)));
    EXPECT_EQ(21, plain.byteSize());

    ServiceSearch filtered("abc");
    filtered.addNode(new SN_FindStr("Live"), 0);
    const std::string form = formOf(filtered);
    EXPECT_EQ(vxtest::hex(vxtest::py_pack("<16sBBH4sHH", {id, "1", "1", "4", "s:live", "0", "100"})),
              vxtest::hex(form));
    EXPECT_EQ(int(form.size()), filtered.byteSize());

    // Read back; a flag other than 0 and 1 still means an expression.
    std::string flagged = form;
    // Byte 16 is the flag, right behind the id. The search read from this must write a 1 again, as
    // its form is compared with the unflagged one.
    flagged[16] = '\x07';
    for (const std::string& bytes : {form, flagged}) {
        zu_ram_file_class f(const_cast<char*>(bytes.data()), unsigned(bytes.size()), 0);
        ServiceSearch back("other");
        // The other keyword and this start index are there to be overwritten; a read() that
        // skipped a field would leave them visible.
        back.startIndex = 9;
        EXPECT_TRUE(back.read(&f));
        EXPECT_EQ("a448017aaf21d8525fc10ae87aa6729d", back.searchId.toHexString());
        ASSERT_NE(nullptr, back.root());
        EXPECT_EQ(SearchNode::kFindStr, back.root()->kind());
        EXPECT_EQ(0, back.startIndex);
        EXPECT_EQ(100, back.maximumCount);
        EXPECT_EQ(formOf(filtered), formOf(back));
    }
    // Flag 0 drops an expression the search had.
    const std::string bare = formOf(plain);
    zu_ram_file_class f(const_cast<char*>(bare.data()), unsigned(bare.size()), 0);
    EXPECT_TRUE(filtered.read(&f));
    EXPECT_EQ(nullptr, filtered.root());
    EXPECT_EQ(5, filtered.startIndex);
    EXPECT_EQ(300, filtered.maximumCount);

    // A form cut short raises, as every datagram field reader does.
    zu_ram_file_class cut(const_cast<char*>(bare.data()), 19, 0);
    ServiceSearch s("x");
    EXPECT_THROW(s.read(&cut), zu_err);
}

TEST(ServiceSearchTest, ACopyTakesEverything) {
    ServiceSearch original("Beatles");
    original.addNode(new SN_FindStr("live"), 0);
    original.startIndex = 3;
    original.maximumCount = 7;
    ServiceSearch copy(&original);
    EXPECT_STREQ("beatles", copy.keyword().c_str());
    // The id is that of the lower-cased keyword, so "Beatles" and "beatles" name the same key.
    EXPECT_TRUE(copy.searchId.equals(ServiceSearch("beatles").searchId));
    EXPECT_EQ(3, copy.startIndex);
    EXPECT_EQ(7, copy.maximumCount);
    EXPECT_EQ(formOf(original), formOf(copy));
    // The cast selects the copying constructor; a bare nullptr would not say which pointer type is
    // meant.
    EXPECT_THROW(ServiceSearch(static_cast<const ServiceSearch*>(nullptr)), zu_err);
}

}  // namespace
