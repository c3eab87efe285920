/*
 * Checks the formatting engine by comparing its output with that of the C library where the two
 * agree, and with fixed text where the engine has directives of its own. The same engine is
 * reached through a buffer, a memory file and objects that print themselves. The later tests cover
 * the edges: cut output, long numbers, overlong directives and the direct number writers.
 */
#include "zumin/printf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "zumin/file/file.h"
#include "zumin/string/zustring.h"

namespace {

// Formats the same arguments with the engine and with the C library.
std::string ours(const char* format, ...) ZU_PRINTF(1, 2);
std::string theirs(const char* format, ...) ZU_PRINTF(1, 2);

std::string ours(const char* format, ...) {
    // The longest output compared is 1e300 with %f: 301 digits, the point and 6 decimals make 308
    // characters, so 512 leaves both sides uncut.
    char buf[512];
    va_list args;
    va_start(args, format);
    zu_vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

std::string theirs(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// The arguments are expanded twice, once for each formatter, so they must have no side effects.
// The text of the call is added to a failure.
#define SAME(...) EXPECT_EQ(theirs(__VA_ARGS__), ours(__VA_ARGS__)) << #__VA_ARGS__

TEST(PrintfTest, StandardDirectivesMatchTheCLibrary) {
    SAME("%d %i %u", 42, -42, 42u);
    SAME("%d %d", INT_MIN, INT_MAX);
    SAME("%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42);
    SAME("%.3d|%8.3d|%-8.3d", 7, 7, 7);
    SAME("%o %#o %x %#x %08x", 8u, 8u, 255u, 255u, 255u);
    SAME("%02x%02x%02x", 5u, 0xabu, 0u);
    SAME("%02d:%02d", 3, 7);
    SAME("%c%c%3c", 'a', 'b', 'c');
    SAME("%s|%10s|%-10s|%.2s|%-30.30s|", "abc", "abc", "abc", "abc", "a long file name.avi");
    SAME("%f %.2f %10.3f %-10.1f| %e %g", 3.14159, 2.5, -1.0, 7.25, 1234.5, 0.0001);
    SAME("100%% %s", "done");
    SAME("%ld %lu %lx", -5L, 5UL, 0xdeadbeefUL);
    SAME("%lld %llu %llx", -5LL, 18446744073709551615ULL, 0x123456789abcdefULL);
    // The values arrive as int and are cut by the modifier: 70000 becomes 4464 as a short (70000 -
    // 65536), and 300 becomes 44 as a char (300 - 256).
    SAME("%hd %hu %hhd %hhu", 70000, 70000, 300, 300);
    SAME("%zu %zd", static_cast<size_t>(123456789012), static_cast<ptrdiff_t>(-3));
    SAME("%*d|%-*d|%.*s", 6, 1, 6, 2, 3, "abcdef");
    SAME("%s %d %s", "length modifiers", 3, "keep later arguments in place");
}

TEST(PrintfTest, TheSystemsOwnDirectives) {
    zu_str name("file.txt");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"
    // Here %X reads a 64-bit argument and writes lower case: 1 << 32 is a 1 and eight hex zeros.
    EXPECT_EQ("ff-100000000", ours("%x-%X", 255u, 1ULL << 32));
    EXPECT_EQ("[file.txt]", ours("[%S]", &name));
    EXPECT_EQ("[]", ours("[%S]", static_cast<zu_str*>(nullptr)));
    EXPECT_EQ("NULL", ours("%I", static_cast<zu_printable*>(nullptr)));
    EXPECT_EQ("[]", ours("[%s]", static_cast<const char*>(nullptr)));
    EXPECT_EQ("abc", ours("abc%"));
#pragma GCC diagnostic pop
    int x = 0;
    char expected[32];
    // The engine writes pointers as bare hex digits with no 0x in front, so the expected text
    // comes from %llx and not from the library's %p.
    snprintf(expected, sizeof expected, "%llx",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&x)));
    EXPECT_EQ(expected, ours("%p", static_cast<void*>(&x)));
}

class Point : public zu_printable {
public:
    // Writing through zu_fprintf enters the engine again while the outer format is still being
    // worked on.
    void print(zu_file* f) override { zu_fprintf(f, "(%d,%d)", 1, 2); }
};

TEST(PrintfTest, PrintableObjectsPrintThemselves) {
    Point p;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    // A variadic call converts no pointer to its base class, so the cast has to be made here.
    EXPECT_EQ("at (1,2)!", ours("at %I!", static_cast<zu_printable*>(&p)));
#pragma GCC diagnostic pop
}

TEST(PrintfTest, BoundedOutputIsCutAndTerminated) {
    char buf[8] = "zzzzzzz";
    // The size counts the terminator: 4 leaves room for three letters, and 1 for none.
    zu_snprintf(buf, 4, "%s", "abcdef");
    EXPECT_STREQ("abc", buf);
    zu_snprintf(buf, 1, "%d", 12345);
    EXPECT_STREQ("", buf);
    char big[64];
    zu_sprintf(big, "%s=%d", "key", 9);
    EXPECT_STREQ("key=9", big);
}

TEST(PrintfTest, LongFloatOutputIsWholeNotCut) {
    EXPECT_EQ(theirs("%.150f", 1.0), ours("%.150f", 1.0));
    EXPECT_EQ(theirs("%f", 1e300), ours("%f", 1e300));
}

// A directive past 31 characters is printed as it stands, and the
// arguments it names (a '*' width or precision, its value) are taken all the
// same, so that every later directive gets its own.
TEST(PrintfTest, OverlongDirectivesKeepLaterArgumentsInPlace) {
    const std::string skipped(35, '1');  // skipped up to the final letter
    const std::string dashes(35, '-');   // flags
    const std::string tail = "|%s|%d";
    // Argument lists differ in number and type, so each case carries its own call instead of a
    // list of values.
    struct {
        std::string directive;
        std::string (*print)(const std::string& format);
    } cases[] = {
        {"%*" + skipped + "d", [](const std::string& f) { return ours(f.c_str(), 5, 42, "after", 7); }},
        {"%" + dashes + "*d", [](const std::string& f) { return ours(f.c_str(), 5, 42, "after", 7); }},
        {"%" + dashes + "d", [](const std::string& f) { return ours(f.c_str(), 42, "after", 7); }},
        {"%*.*" + skipped + "f", [](const std::string& f) { return ours(f.c_str(), 5, 2, 3.5, "after", 7); }},
        {"%.*" + skipped + "s", [](const std::string& f) { return ours(f.c_str(), 2, "xyz", "after", 7); }},
        {"%" + dashes + "lld", [](const std::string& f) { return ours(f.c_str(), 1LL << 40, "after", 7); }},
        {"%" + dashes + "Lf", [](const std::string& f) { return ours(f.c_str(), 1.5L, "after", 7); }},
        {"%" + dashes + "p", [](const std::string& f) { return ours(f.c_str(), static_cast<void*>(nullptr), "after", 7); }},
    };
    for (const auto& c : cases) {
        std::string format = c.directive + tail;
        // If one argument were left behind, %s would take a number as its pointer, so the tail
        // shows that the count is right.
        EXPECT_EQ(c.directive + "|after|7", c.print(format)) << format;
    }
    // At the limit a directive is still formatted.
    std::string at_limit = "%*" + std::string(29, '1') + "d";
    // The width is the 5 taken by the star. The 29 digits after it have no effect, so 42 is padded
    // to five places.
    EXPECT_EQ("   42|after", ours((at_limit + "|%s").c_str(), 5, 42, "after"));
}

TEST(PrintfTest, ResultIsThePositionDifference) {
    zuSelfCleaningRamFile f(0, 64);
    f.seek(0);
    EXPECT_EQ(5, zu_fprintf(&f, "%s%d", "abc", 42));
    // The result counts this call alone: 3, not the 8 bytes the file then holds.
    EXPECT_EQ(3, zu_fprintf(&f, "%s", "xyz"));
    EXPECT_EQ("abc42xyz", std::string(f.memory_at(0), f.size()));
}

TEST(PrintfTest, NumberWriters) {
    struct {
        unsigned v;
        unsigned base;
        bool is_signed;
        const char* expected;
    } cases[] = {
        {0, 10, false, "0"},           {255, 16, false, "ff"},     {8, 8, false, "10"},
        {0xFFFFFFFBu, 10, true, "-5"}, {0x80000000u, 10, true, "-2147483648"},
        {0xFFFFFFFFu, 10, false, "4294967295"},
    };
    for (const auto& c : cases) {
        zuSelfCleaningRamFile f(0, 64);
        f.seek(0);
        zu_print_number(&f, c.v, c.base, c.is_signed);
        EXPECT_EQ(c.expected, std::string(f.memory_at(0), f.size()));
    }
    zuSelfCleaningRamFile f(0, 64);
    f.seek(0);
    // 2 to the 40th is 16 to the 10th, a 1 and ten zeros in hex, which a 32-bit value could not
    // hold.
    zu_print_number64(&f, 1ULL << 40, 16, false);
    EXPECT_EQ("10000000000", std::string(f.memory_at(0), f.size()));
}

} // namespace
