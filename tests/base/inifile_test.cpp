/*
 * Checks how IniFile parses text and answers lookups. Each test writes an ini file at a path from
 * the sandbox fixture, reads it into a fresh IniFile and compares the answers of find() or the
 * typed getters with expected values. Two tests share one text that packs the odd line forms
 * together; the others build small files for one subject each. Lookups answer from what the last
 * successful read() left, so the order of reads matters.
 */
#include "base/inifile.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/damaged_inputs.h"
#include "tests/support/sandbox.h"

namespace {

using vxtest::SandboxTest;
using vxtest::write_file;

class IniFileTest : public SandboxTest {};

// Line order matters here: of two equal keys, or two sections whose names differ only in case, the
// first wins. Swapping the two name lines or moving [general] above [General] would change the
// expected values.
const std::string kFixture = std::string(
    "top=root value\n"
    "; a comment=not an entry\n"
    "[General]\n"
    "name=vandrel\n"
    "port=4662\n"
    "negative=-17\n"
    "big=99999999999\n"
    "digits=12abc\n"
    "enabled=TRUE\n"
    "disabled=yes\n"
    "name=second value\n"
    " spaced = both sides \n"
    "empty=\n"
    "=no key\n"
    "a=b=c\n"
    "no equals sign here\n"
    "[broken section\n"
    "after broken=still General\n"
    "crlf=windows\r\n"
    "cut=before\rafter\n"
    "[general]\n"
    "name=shadowed\n"
    "only here=in the second header\n"
    "[a]b]\n"
    "inner=bracket\n"
    "[server[1]]\n"
    "host[0]=first\n"
    "host[2]=third\n"
    "[server[2]]\n"
    "on=true\n"
    "count[3]=33\n"
    "[]\n"
    "top=empty-named section\n"
    "[last]\n"
    "final=no newline at the end");

TEST_F(IniFileTest, LookupsOverSectionsCommentsAndMalformedLines) {
    write_file(path("test.ini"), kFixture);
    IniFile ini;
    ASSERT_TRUE(ini.read(path("test.ini").c_str()));

    struct {
        const char* section;
        const char* key;
        const char* value;  // null: not found
    } cases[] = {
        {"", "top", "root value"},  // before any header: the root
        {nullptr, "top", "root value"},
        {"", "; a comment", nullptr},
        {"General", "name", "vandrel"},  // first of two equal keys
        {"GENERAL", "NAME", "vandrel"},  // case folded both ways
        {"General", " spaced ", " both sides "},
        {"General", "spaced", nullptr},
        {"General", "empty", ""},
        {"General", "", "no key"},
        {"General", "a", "b=c"},  // split at the first '='
        {"General", "no equals sign here", nullptr},
        {"General", "after broken", "still General"},  // no ']': not a header
        {"General", "crlf", "windows"},
        {"General", "cut", "before"},
        {"General", "only here", nullptr},  // the first "general" wins
        {"broken section", "after broken", nullptr},
        {"a]b", "inner", "bracket"},  // the name runs to the last ']'
        {"server[1]", "host[0]", "first"},
        {"last", "final", "no newline at the end"},
        {"missing", "name", nullptr},
    };
    for (const auto& c : cases) {
        const char* got = ini.find(c.section, c.key);
        // A null section is a valid case, but building a std::string from a null pointer is
        // undefined, so the label needs its own text for it.
        std::string where = std::string(c.section ? c.section : "(null)") + "/" + c.key;
        if (!c.value) {
            EXPECT_EQ(nullptr, got) << where;
        } else {
            ASSERT_NE(nullptr, got) << where;
            EXPECT_STREQ(c.value, got) << where;
        }
    }
}

TEST_F(IniFileTest, TypedAndIndexedGetters) {
    write_file(path("test.ini"), kFixture);
    IniFile ini;
    ASSERT_TRUE(ini.read(path("test.ini").c_str()));

    struct {
        const char* key;
        bool found;
        int value;
    } ints[] = {
        {"port", true, 4662},       {"negative", true, -17},
        {"big", true, 2147483647},  // held to the range of an int
        {"digits", true, 12},       {"name", true, 0},
        {"nothing", false, 55},
    };
    for (const auto& c : ints) {
        // 55 matches the "nothing" row, which shows that a failed lookup leaves the caller's
        // variable alone. Text is still reported as found: "12abc" gives 12 and "vandrel" gives 0.
        int out = 55;
        EXPECT_EQ(c.found, ini.getInt("General", c.key, &out)) << c.key;
        EXPECT_EQ(c.value, out) << c.key;
    }

    struct {
        const char* key;
        bool found;
        bool value;
    } bools[] = {
        {"enabled", true, true},
        {"disabled", true, false},
        {"nothing", false, true},
    };
    for (const auto& c : bools) {
        // Starting from true makes both outcomes visible: "yes" has to overwrite it with false,
        // while a missing key has to leave it true.
        bool out = true;
        EXPECT_EQ(c.found, ini.getBool("General", c.key, &out)) << c.key;
        EXPECT_EQ(c.value, out) << c.key;
    }

    zu_str s("untouched");
    // Index arguments become part of the names: section "server" with 1 and key "host" with 2
    // finds host[2] under [server[1]]. A name may also carry its index already, as "server[1]"
    // does below.
    EXPECT_TRUE(ini.getString("server", 1, "host", 2, &s));
    EXPECT_STREQ("third", s.c_str());
    EXPECT_TRUE(ini.getString("server[1]", "host", 0, &s));
    EXPECT_STREQ("first", s.c_str());
    // host[1] is absent, so s must keep "first" from the call before.
    EXPECT_FALSE(ini.getString("server", 1, "host", 1, &s));
    EXPECT_STREQ("first", s.c_str());
    bool on = false;
    EXPECT_TRUE(ini.getBool("server", 2, "on", &on));
    EXPECT_TRUE(on);
    int count = 0;
    EXPECT_TRUE(ini.getInt("server", 2, "count", 3, &count));
    EXPECT_EQ(33, count);
    EXPECT_TRUE(ini.getInt("server[2]", "count", 3, &count));
    EXPECT_FALSE(ini.getInt("server", 3, "count", &count));
}

TEST_F(IniFileTest, LongLinesStayWhole) {
    // Lines far longer than any read buffer are one entry each; no tail of
    // them turns into an entry of its own.
    std::string value(5000, 'v');
    std::string tail = std::string(1500, 'x') + "=bogus";
    write_file(path("long.ini"), "[s]\nk=" + value + "\nlong=" + tail + "\n");
    IniFile ini;
    ASSERT_TRUE(ini.read(path("long.ini").c_str()));
    ASSERT_NE(nullptr, ini.find("s", "k"));
    EXPECT_EQ(value, ini.find("s", "k"));
    EXPECT_EQ(tail, ini.find("s", "long"));
    // With pieces of 1023 characters, "long=" and 1018 x's would fill the first one, and the other
    // 482 x's with "=bogus" would parse as an entry. This looks up that 482-character key.
    EXPECT_EQ(nullptr, ini.find("s", std::string(1500 - (1023 - 5), 'x').c_str()));
}

TEST_F(IniFileTest, ANulByteEndsItsLine) {
    // The length is given because a std::string built from the bare literal would stop at the NUL.
    // The 19 bytes are 4 for the header, 8 for the k line and 7 for the last.
    write_file(path("nul.ini"), std::string("[s]\nk=ab\0cd\nnext=1\n", 19));
    IniFile ini;
    ASSERT_TRUE(ini.read(path("nul.ini").c_str()));
    EXPECT_STREQ("ab", ini.find("s", "k"));
    EXPECT_STREQ("1", ini.find("s", "next"));
}

TEST_F(IniFileTest, MissingFileFailsAndKeepsTheContents) {
    write_file(path("a.ini"), "[s]\nk=1\n");
    IniFile ini;
    // A failed first read, from a missing file or a null path, must leave the object able to read
    // a good file afterwards.
    EXPECT_FALSE(ini.read(path("missing.ini").c_str()));
    EXPECT_FALSE(ini.read(nullptr));
    ASSERT_TRUE(ini.read(path("a.ini").c_str()));
    EXPECT_FALSE(ini.read(path("missing.ini").c_str()));
    EXPECT_STREQ("1", ini.find("s", "k"));
    // A second read replaces what the first one gave.
    write_file(path("b.ini"), "[t]\nk=2\n");
    ASSERT_TRUE(ini.read(path("b.ini").c_str()));
    EXPECT_EQ(nullptr, ini.find("s", "k"));
    EXPECT_STREQ("2", ini.find("t", "k"));
}

TEST_F(IniFileTest, EmptyFileHasOnlyTheEmptyRoot) {
    write_file(path("empty.ini"), "");
    IniFile ini;
    ASSERT_TRUE(ini.read(path("empty.ini").c_str()));
    EXPECT_EQ(nullptr, ini.find("", "k"));
    EXPECT_STREQ("", ini.name());
}

TEST_F(IniFileTest, DamagedFilesReadWithoutHarm) {
    const std::string file = "top=1\n; note\n[General]\nname=v\r\n[a]b]\nk = v\n[broken\nx=y";
    const std::string where = path("damaged.ini");
    vxtest::DamagedRun run = vxtest::run_damaged(
        {file},
        [&](char* data, unsigned size) {
            // The same path is overwritten for each input. The result of the lookup is dropped
            // because the damage may have destroyed the name entry; only the search through the
            // parsed data matters.
            write_file(where, std::string(data, size));
            IniFile ini;
            bool read = ini.read(where.c_str());
            ini.find("General", "name");
            return read;
        },
        false);
    EXPECT_EQ(run.inputs, run.accepted);
}

}  // namespace
