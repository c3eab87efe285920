// Reading a typed line: the command word, words with and without double
// quotes, the rest of the line, integers (refused past 32 bits), floating
// numbers and IPv4 addresses, as a table of lines and the reads made on
// them.
#include "app/usercommand.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One read and what it must give. kind: 'w' nextWord, 'r' restOfLine (text
// null: null expected), 'i' nextInt, 'd' nextDouble (ok false: refused).
struct Read {
    char kind;
    const char* text = nullptr;  // 'w', 'r'
    bool ok = false;             // 'i', 'd'
    double number = 0;           // 'i', 'd'
};

Read word(const char* t) { return {'w', t}; }
Read rest(const char* t) { return {'r', t}; }
Read integer(long long v) { return {'i', nullptr, true, static_cast<double>(v)}; }
Read noInteger() { return {'i', nullptr, false}; }
Read real(double v) { return {'d', nullptr, true, v}; }
Read noReal() { return {'d', nullptr, false}; }

struct Case {
    const char* line;
    const char* commandWord;
    std::vector<Read> reads;
};

const Case kCases[] = {
    {"ECHO hello", "ECHO", {word("hello"), word(nullptr), word(nullptr)}},
    {"s,fat", "s", {word("fat"), word(nullptr)}},
    {"s\tfat\nday", "s", {word("fat"), word("day")}},
    {"x \"a b\" c", "x", {word("a b"), word("c"), word(nullptr)}},
    {"x \"a b", "x", {word("a b"), word(nullptr)}},
    {"x \"\"", "x", {word(""), word(nullptr)}},
    {"x \"a, b\"c d", "x", {word("a, b"), word("c"), word("d")}},
    {"", "", {word(nullptr), rest(nullptr), noInteger()}},
    {" ", "", {word(nullptr), rest(nullptr)}},
    {",,go", "go", {word(nullptr)}},
    {"\"q\"", "q", {}},
    // The rest of the line: leading separators skipped, the cursor stays.
    {"echo  hello   world ", "echo", {rest("hello   world "), word("hello"), rest("world ")}},
    {"echo", "echo", {rest(nullptr)}},
    {"echo  ,\t", "echo", {rest(nullptr), word(nullptr)}},
    {"echo a", "echo", {word("a"), rest(nullptr)}},
    // Integers.
    {"lines 30", "lines", {integer(30), noInteger()}},
    {"lines abc 4", "lines", {noInteger(), integer(4)}},  // the word is used up
    {"lines 12abc", "lines", {integer(12)}},
    {"lines \"30\"", "lines", {integer(30)}},
    {"n +5 -0 007", "n", {integer(5), integer(0), integer(7)}},
    {"n 2147483647 -2147483648", "n", {integer(INT32_MAX), integer(INT32_MIN)}},
    {"n 2147483648 -2147483649 99999999999999999999 4294967296", "n",
     {noInteger(), noInteger(), noInteger(), noInteger()}},
    {"n a", "n", {word("a"), noInteger(), noReal()}},
    // Floating numbers: a comma belongs to the number's word.
    {"d 1,5 2.5e3 abc -0.25", "d", {real(1), real(2500), noReal(), real(-0.25)}},
    {"d 1e999 nan inf -inf", "d", {noReal(), noReal(), noReal(), noReal()}},
};

TEST(UserCommand, ReadsFromTheTable) {
    for (const Case& c : kCases) {
        UserCommand command(c.line);
        EXPECT_EQ(std::string(c.commandWord), command.word().c_str()) << c.line;
        EXPECT_EQ(std::string(c.line), command.line().c_str());
        int n = 0;
        for (const Read& r : c.reads) {
            std::string where = std::string(c.line) + ", read " + std::to_string(n++);
            if (r.kind == 'w' || r.kind == 'r') {
                const char* got = r.kind == 'w' ? command.nextWord() : command.restOfLine();
                if (!r.text) {
                    EXPECT_EQ(nullptr, got) << where;
                } else {
                    ASSERT_NE(nullptr, got) << where;
                    EXPECT_EQ(std::string(r.text), got) << where;
                }
            } else if (r.kind == 'i') {
                int32_t v = 12345;
                EXPECT_EQ(r.ok, command.nextInt(&v)) << where;
                EXPECT_EQ(r.ok ? static_cast<int32_t>(r.number) : 12345, v) << where;
            } else {
                double v = 12345;
                EXPECT_EQ(r.ok, command.nextDouble(&v)) << where;
                EXPECT_EQ(r.ok ? r.number : 12345, v) << where;
            }
        }
    }
}

TEST(UserCommand, WordsStayValidUntilTheCommandEnds) {
    UserCommand command("pass zok \"two words\" 17");
    const char* name = command.nextWord();
    const char* password = command.nextWord();
    int32_t number = 0;
    ASSERT_TRUE(command.nextInt(&number));
    EXPECT_STREQ("zok", name);
    EXPECT_STREQ("two words", password);
    EXPECT_EQ(17, number);
    EXPECT_EQ(nullptr, command.nextWord());
    EXPECT_FALSE(command.nextInt(&number));
    EXPECT_FALSE(command.nextInt(nullptr));
}

TEST(UserCommand, IPv4AddressesInWireOrder) {
    struct {
        const char* word;
        bool ok;
        unsigned char bytes[4];
    } cases[] = {
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"010.002.3.4", true, {10, 2, 3, 4}},  // decimal, never octal
        {"1.2.3.4:80", true, {1, 2, 3, 4}},    // what follows the fourth number is not read
        {"1.2.3", false, {}},
        {"1.2.3.256", false, {}},
        {"4294967297.1.1.1", false, {}},  // no wrap-around past 32 bits
        {"-1.2.3.4", false, {}},
        {"1..2.3", false, {}},
        {"a.b.c.d", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        std::string line = std::string("boot ") + c.word;
        UserCommand command(line.c_str());
        uint32_t out = 0xdeadbeef;
        EXPECT_EQ(c.ok, command.nextIPv4(&out)) << c.word;
        if (c.ok) {
            EXPECT_EQ(0, memcmp(&out, c.bytes, 4)) << c.word;
        } else {
            EXPECT_EQ(0xdeadbeefu, out) << c.word;
        }
    }
    UserCommand quoted("boot \"10.0.0.1\"");
    uint32_t out = 0;
    EXPECT_TRUE(quoted.nextIPv4(&out));
    EXPECT_EQ(0x0100000au, out);
}

TEST(UserCommand, SourceAndInterpreterAreKept) {
    UserCommand typed("q", CommandSource::console);
    EXPECT_EQ(CommandSource::console, typed.source());
    EXPECT_EQ(nullptr, typed.servant());
    UserCommand other("q");
    EXPECT_EQ(CommandSource::program, other.source());
}

} // namespace
