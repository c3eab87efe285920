// The filter of outside text: a table of names that try to reach the
// terminal, then random byte strings checked against Python's UTF-8
// decoder and Unicode categories.
#include "base/printabletext.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/sandbox.h"

namespace {

TEST(PrintableTextTest, ControlCharactersGoEverythingElseStays) {
    const struct {
        const char* text;
        const char* kept;
    } cases[] = {
        {"alice", "alice"},
        {"", ""},
        {"\x1b[2J\x1b[Hroot", "[2J[Hroot"},          // no escape reaches the terminal
        {"bob\r\n(2) mallory", "bob(2) mallory"},     // no faked listing line
        {"tab\there\x7f\x08!", "tabhere!"},
        {"\xc2\x9b" "31m red", "31m red"},            // C1 CSI as UTF-8
        {"\x9b" "31m", "31m"},                        // C1 CSI for an 8-bit terminal
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\xa0nbsp \xc2\xbf", "\xc2\xa0nbsp \xc2\xbf"},  // U+00A0 on is printable
        {"latin \xe9t\xe9", "latin \xe9t\xe9"},        // Latin-1 letters stay
        {"cut \xe2\x82", "cut \xe2"},                  // a cut sequence: its lead stays, 0x82 goes
        {"\xc0\x80x", "\xc0x"},                        // overlong NUL is not a character
        {"\xed\xa0\x80", "\xed\xa0"},                  // nor is a surrogate
        // Bidirectional controls: "txt.exe" shown as "exe.txt" no more.
        {"a\xe2\x80\xaetxt.exe", "atxt.exe"},           // U+202E RLO
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad.", "."},  // U+202A-U+202D
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9!", "!"},  // U+2066-U+2069 isolates
        // Their neighbours stay: U+2029, U+202F, U+2065, U+206A.
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const auto& c : cases) {
        zu_str out("previous");
        EXPECT_STREQ(c.kept, printableText(c.text, &out)) << vxtest::hex(c.text);
        EXPECT_STREQ(c.kept, printableText(c.text).c_str());
    }
    zu_str out("previous");
    EXPECT_STREQ("", printableText(nullptr, &out));
}

// A cut to at most limit bytes backs off over the start of a well-formed
// UTF-8 character it would split, and over nothing else.
TEST(PrintableTextTest, ACutNeverSplitsAWellFormedCharacterAndLeavesOtherBytesAlone) {
    const struct {
        const char* what;
        std::string text;
        size_t limit;
        size_t cut;
    } cases[] = {
        {"shorter than the limit", "abc", 5, 3},
        {"exactly the limit", "abcde", 5, 5},
        {"ASCII", "abcdefg", 5, 5},
        {"2-byte character split", "abcd\xc3\xa9", 5, 4},
        {"2-byte character whole", "abc\xc3\xa9z", 5, 5},
        {"3-byte character, 1 byte in", "abcd\xe2\x82\xac", 5, 4},
        {"3-byte character, 2 bytes in", "abc\xe2\x82\xac", 5, 3},
        {"4-byte character, 3 bytes in", "ab\xf0\x9f\x98\x80", 5, 2},
        {"4-byte character, 1 byte in", "abcd\xf0\x9f\x98\x80", 5, 4},
        {"Latin-1 e-acute then a letter", "abcd\xe9t", 5, 5},
        {"Latin-1 lead-like byte then a letter", "abc\xc3" "bc", 5, 5},
        {"lone continuation bytes", "ab\x82\x82\x82\x82", 5, 5},
        {"overlong form", "abcd\xc0\x80", 5, 5},
        {"surrogate", "abc\xed\xa0\x80", 5, 5},
        {"beyond U+10FFFF", "ab\xf4\x90\x80\x80", 5, 5},
        {"limit 0", "\xc3\xa9", 0, 0},
        {"character at the start", "\xe2\x82\xac", 2, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.cut, utf8Cut(c.text.c_str(), c.text.size(), c.limit)) << c.what;
    }
    EXPECT_EQ(0u, utf8Cut(nullptr, 0, 5));
}

TEST(PrintableTextTest, RandomTextsAsPythonDecodesThem) {
    std::mt19937 random(20261219);
    // Bytes weighted towards the interesting ranges: controls, UTF-8 leads
    // and continuations, C1, the bidirectional controls (E2 80 AA-AE, E2 81
    // A6-A9) and their neighbours.
    const std::vector<int> pool = {0x01, 0x09, 0x0a, 0x1b, 0x1f, 0x20, 0x41, 0x7e, 0x7f, 0x80, 0x81,
                                   0x85, 0x9b, 0x9f, 0xa0, 0xa5, 0xa6, 0xa9, 0xaa, 0xae, 0xaf, 0xbf,
                                   0xc0, 0xc1, 0xc2, 0xc3, 0xdf, 0xe0, 0xe2, 0xe2, 0xed, 0xef, 0xf0,
                                   0xf4, 0xf5, 0xff};
    std::vector<std::string> texts;
    std::string input;
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        const int n = int(random() % 12);
        for (int k = 0; k < n; ++k) {
            int b = random() % 3 ? pool[random() % pool.size()] : int(1 + random() % 255);
            text += char(b);
        }
        texts.push_back(text);
        input += (text.empty() ? std::string("-") : vxtest::hex(text)) + "\n";
    }
    vxtest::ChildOptions options;
    options.input = input;
    auto py = vxtest::run_python("printable_ref.py", {}, options);
    ASSERT_EQ(0, py.status) << py.err;
    size_t start = 0;
    for (const std::string& text : texts) {
        size_t end = py.out.find('\n', start);
        ASSERT_NE(std::string::npos, end);
        const std::string line = py.out.substr(start, end - start);
        start = end + 1;
        const std::string expected = line == "-" ? "" : vxtest::unhex(line);
        EXPECT_EQ(vxtest::hex(expected), vxtest::hex(printableText(text.c_str()).c_str()))
            << vxtest::hex(text);
    }
}

}  // namespace
