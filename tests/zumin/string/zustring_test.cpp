/*
 * Checks a string class, its wiping variant and a set of C-string helpers by their results, error
 * texts, freed memory and allocation counts. Most tests are tables: a loop runs each row and puts
 * the row's input or name into the failure message. Stream tests read and write RAM files and
 * compare the stored form with bytes built by vxtest::py_pack. The memory tests share one global,
 * watch: allocator hooks read its switches and add to its counters, so a fixture has to install
 * the hooks, and WipeTest also to set the marker, before a test turns a switch on.
 */
#include "zumin/string/zustring.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/bytes.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

// The sanitizer runtime's allocator hooks; absent in a build without it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*)) __attribute__((weak));
// A weak function with no definition gets a null address instead of a link error. The fixtures
// therefore compare these addresses with null and skip their tests before anything calls them. The
// unpoison function is not checked by itself; it comes from the same runtime as the poison
// function, which GrowthTest does check.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
extern "C" void __asan_poison_memory_region(const volatile void* addr, size_t size) __attribute__((weak));
extern "C" void __asan_unpoison_memory_region(const volatile void* addr, size_t size) __attribute__((weak));

namespace {

// Compared as text with the file name that zu_get_error_location reports, so it has to match that
// name exactly, including the absence of a file extension.
const char kSource[] = "zumin/string/zustring";

// Runs fn and checks that it raised text at (kSource, line).
void expect_raise(const std::function<void()>& fn, int line, const char* text) {
    // ADD_FAILURE records the failure and goes on, so a missing error does not stop the calling
    // test. An exception of another type is not caught here and reaches GoogleTest, which reports
    // it against the test.
    try {
        fn();
        ADD_FAILURE() << "no error raised, expected " << text;
    } catch (zu_err& e) {
        EXPECT_STREQ(text, e.message.c_str());
        const char* file = nullptr;
        int at = 0;
        // Both outputs start at null and 0, so a call that stores nothing is noticed. The null
        // check has to be an ASSERT because the file name is compared as text right after it; it
        // leaves this helper only, and the calling test continues. The line is part of the
        // expectation: an error with the right text raised from another reported line still fails.
        zu_get_error_location(&file, &at);
        ASSERT_NE(nullptr, file);
        EXPECT_STREQ(kSource, file);
        EXPECT_EQ(line, at) << text;
    }
}

// A RAM file over a copy of bytes (it does not own the copy).
struct Bytes {
    // The file is given the address of the string's bytes, so data must be declared before file:
    // members are built in declaration order and destroyed in reverse. For the same reason data
    // must not be changed in size or moved while the file is in use.
    explicit Bytes(std::string b) : data(std::move(b)), file(data.data(), data.size(), 0) {}
    std::string data;
    zu_ram_file_class file;
};

// A stream that takes at most `room` bytes per write.
class ShortWriter : public zu_file {
public:
    explicit ShortWriter(unsigned room) : room_(room) {}
    int read(void*, unsigned) override { return 0; }
    // The limit applies to each call separately and is not used up. With room 4, a 2-byte write is
    // accepted whole and a following 6-byte write returns 4, which is how a test chooses the write
    // that comes up short.
    int write(const void*, unsigned n) override { return static_cast<int>(n < room_ ? n : room_); }
    unsigned seek(unsigned) override { return 0; }
    unsigned size() override { return 0; }
    unsigned tell() override { return 0; }

private:
    unsigned room_;
};

// Returns the exact bytes that zustrwrite stores for text. Writing starts at position 0, so
// afterwards tell() is the number of bytes written. The result is built from pointer and length
// because the count field can hold zero bytes, at which a plain C-string copy would stop.
std::string written(const char* text) {
    zuSelfCleaningRamFile f(0, 1024);
    zustrwrite(text, &f);
    return std::string(f.memory_at(0), f.tell());
}

// ---- construction and string16 ----

TEST(ZuStrTest, Construction) {
    EXPECT_STREQ("", zu_str().c_str());
    // A bare nullptr would fit both the const char* and the zu_file* constructor, so the cast
    // decides which one is tested. Null text gives an empty string, whereas a null stream raises
    // an error.
    EXPECT_STREQ("", zu_str(static_cast<const char*>(nullptr)).c_str());
    EXPECT_STREQ("x", zu_str('x').c_str());
    EXPECT_STREQ("", zu_str('\0').c_str());
    EXPECT_STREQ("ab", zu_str("abcd", 2).c_str());
    // The count is an upper limit, not a promise: a NUL inside the counted range ends the text, so
    // 4 bytes of "ab\0cd" give "ab".
    EXPECT_STREQ("ab", zu_str("ab\0cd", 4).c_str());
    zu_str a("abc");
    EXPECT_EQ('c', a.char_at(2));
    // Index 3 is the terminator of "abc", and 1000 lies far beyond the text. Both answer 0, so a
    // caller may probe past the end without checking the length first.
    EXPECT_EQ(0, a.char_at(3));
    EXPECT_EQ(0, a.char_at(1000));
    EXPECT_STREQ("", a.assign_cstr(nullptr).c_str());
    EXPECT_TRUE(a.is_empty());
}

TEST(ZuStrTest, String16WriterMatchesStructPack) {
    // The stored form is a 16-bit little-endian count followed by the text without a terminator:
    // "hello" becomes 05 00 and five letters, while null and "" both become 00 00. 65534 is the
    // longest text accepted, because a count of 65535 (0xFFFF) is refused by writer and readers
    // alike.
    const std::string longest(65534, 'x');
    struct Case {
        const char* text;
        std::string format;
        std::vector<std::string> values;
    } cases[] = {
        {nullptr, "<H", {"0"}},
        {"", "<H", {"0"}},
        {"hello", "<H5s", {"5", "s:hello"}},
        {longest.c_str(), "<H65534s", {"65534", "s:" + longest}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vxtest::hex(vxtest::py_pack(c.format, c.values)), vxtest::hex(written(c.text)))
            << c.format;
}

TEST(ZuStrTest, String16WriterRefusesWhatHasNoStoredForm) {
    const std::string too_long(65535, 'x');
    zuSelfCleaningRamFile f(0, 1024);
    expect_raise([&] { zustrwrite(too_long.c_str(), &f); }, 115, "write string error");
    EXPECT_EQ(0u, f.tell());  // nothing half-written
    expect_raise([] { zustrwrite("abc", nullptr); }, 109, "empty fp sent to zustrwrite");
    struct {
        unsigned room;
    } short_writes[] = {{1}, {4}};  // the length, then the text, cut short
    // Room 1 cuts the 2-byte count, and room 4 lets the count through but cuts the six letters to
    // 4. Both have to raise the same error, so the writer must check the result of each of its
    // writes.
    for (auto c : short_writes) {
        ShortWriter w(c.room);
        expect_raise([&] { zustrwrite("abcdef", &w); }, 115, "write string error");
    }
}

TEST(ZuStrTest, String16ReadersMatchStructPack) {
    // 40000 characters are more than a signed 16-bit count can hold: it would come out as 40000 -
    // 65536 = -25536. These rows fail if the count is ever treated as signed.
    const std::string big = [] {
        std::string s;
        for (int i = 0; i < 4000; ++i) s += "abcdefghij";
        return s;
    }();
    struct Case {
        std::string format;
        std::vector<std::string> values;
        int max;  // -1: the reader that keeps every byte
        std::string expected;
    } cases[] = {
        {"<H5sH", {"5", "s:hello", "0x1234"}, -1, "hello"},
        {"<H5sH", {"5", "s:hello", "0x1234"}, 3, "hel"},
        {"<H5sH", {"5", "s:hello", "0x1234"}, 5, "hello"},
        {"<H0sH", {"0", "s:", "0x1234"}, 10, ""},
        {"<H40000sH", {"40000", "s:" + big, "0x1234"}, 100, big.substr(0, 100)},
        {"<H40000sH", {"40000", "s:" + big, "0x1234"}, -1, big},
        // max is taken as 16 bits: 0x10003 keeps 3
        {"<H5sH", {"5", "s:hello", "0x1234"}, 0x10003, "hel"},
    };
    for (const Case& c : cases) {
        Bytes b(vxtest::py_pack(c.format, c.values));
        // The order of the arguments selects the stored format. A limit before the stream reads a
        // counted field and keeps at most that many characters; a number after the stream, as in
        // RawBytesReader, takes that many bare bytes with no count in front. With limit 3, "hello"
        // gives "hel", yet all 5 bytes must be consumed for the 0x1234 behind them to be read
        // correctly.
        zu_str s = c.max < 0 ? zu_str(&b.file) : zu_str(static_cast<unsigned>(c.max), &b.file);
        EXPECT_EQ(c.expected, s.c_str()) << c.format << " max " << c.max;
        // The stream stands after the whole field.
        EXPECT_EQ(0x1234, b.file.read_16()) << c.format << " max " << c.max;
    }
}

TEST(ZuStrTest, String16ReadersRefuseBadFields) {
    Bytes ffff(vxtest::py_pack("<H", {"0xFFFF"}));
    expect_raise([&] { zu_str s(&ffff.file); }, 46, "read string error");
    // The first attempt has already read the two count bytes. Without going back to the start, the
    // second reader would meet the end of the stream rather than the count it is meant to refuse.
    ffff.file.seek(0);
    expect_raise([&] { zu_str s(100u, &ffff.file); }, 76, "read string error");
    expect_raise([] { zu_str s(static_cast<zu_file*>(nullptr)); }, 33, "empty fp sent to zustr");
    expect_raise([] { zu_str s(3u, static_cast<zu_file*>(nullptr)); }, 54,
                 "empty fp sent to zustr");
    expect_raise([] { zu_str s(static_cast<zu_file*>(nullptr), 3); }, 84,
                 "empty fp sent to zustr");

    // A field cut short fails in the stream's own read (and leaks nothing).
    for (int max : {-1, 2, 10}) {
        // The count promises 5 bytes and 3 follow. With limit 2 the kept part is complete, but
        // skipping the other 3 runs out after one, so this case must fail as well. expect_raise is
        // not used, since it would demand a location in the string's own source and this error is
        // raised by the stream.
        Bytes cut(vxtest::py_pack("<H3s", {"5", "s:abc"}));
        try {
            zu_str s = max < 0 ? zu_str(&cut.file) : zu_str(static_cast<unsigned>(max), &cut.file);
            ADD_FAILURE() << "no error for max " << max;
        } catch (zu_err& e) {
            EXPECT_STREQ("readAll error", e.message.c_str());
        }
    }
}

TEST(ZuStrTest, RawBytesReader) {
    Bytes b(std::string("abcdef", 6));
    EXPECT_STREQ("abcd", zu_str(&b.file, 4).c_str());
    // Four of the six bytes are gone, so the same count now asks for more than remains. A raw read
    // is all or nothing: it raises an error instead of returning the two bytes left.
    expect_raise([&] { zu_str s(&b.file, 4); }, 101, "read string error");  // 2 left
    expect_raise([&] { zu_str s(&b.file, -1); }, 101, "read string error");
}

TEST(ZuStrTest, RoundTripKeepsEveryByteValue) {
    std::string all;
    // Zero is left out because it ends a C string. The 255 bytes and their 2-byte count take 257
    // bytes of the 512 in the file, and the write leaves the position behind them, hence the seek
    // before reading back.
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    zuSelfCleaningRamFile f(0, 512);
    zustrwrite(all.c_str(), &f);
    f.seek(0);
    EXPECT_EQ(all, zu_str(&f).c_str());
}

// ---- C-string helpers ----

TEST(ZuStrTest, Comparisons) {
    // Bytes compare as signed, the opposite of the C library's strcmp: 0xE9 counts as -23 and so
    // sorts before 'a' (97). The end of a string is not compared as a zero byte, though. If it
    // were, "a" would sort after "a\xE9", since 0 is greater than -23; the shorter string comes
    // first instead. Null sorts before any text and equals null. Results are exactly -1, 0 or 1,
    // and the table relies on that.
    struct {
        const char* a;
        const char* b;
        // A negative n compares as far as the shorter string reaches, which makes it a prefix
        // test: "ab" and "abc" are equal at -1, in either order, and so are "" and "abc". With n =
        // 3 the same pair gives -1, because the end of "ab" falls inside the range.
        int n;  // INT_MAX: the unbounded compare
        bool fold;
        int expected;
    } cases[] = {
        {"a", "\xE9", INT_MAX, false, 1},  // 0xE9 is negative as a signed byte
        {"\x80", "\x01", INT_MAX, false, -1},
        {"abc", "abd", INT_MAX, false, -1},
        {"abc", "abc", INT_MAX, false, 0},
        {"ab", "abc", INT_MAX, false, -1},  // a proper prefix sorts first
        {"a", "a\xE9", INT_MAX, false, -1},
        {"a\xE9", "a", INT_MAX, false, 1},
        {"", "", INT_MAX, false, 0},
        {nullptr, "a", INT_MAX, false, -1},
        {"a", nullptr, INT_MAX, false, 1},
        {nullptr, nullptr, INT_MAX, false, 0},
        {"abc", "ABD", INT_MAX, true, -1},
        {"Hello", "hELLO", INT_MAX, true, 0},
        {"\xE9", "\xC9", INT_MAX, true, 1},  // only ASCII letters fold
        {"_", "a", INT_MAX, true, 1},        // 'a' folds to 'A', below '_'
        {"ab", "abc", -1, false, 0},
        {"abc", "ab", -1, false, 0},
        {"", "abc", -1, false, 0},
        {"abx", "aby", 2, false, 0},
        {"abx", "aby", 3, false, -1},
        {"ab", "abc", 3, false, -1},
        {"ab", "ABC", -1, true, 0},
        {"abx", "ABY", 2, true, 0},
    };
    for (const auto& c : cases) {
        int got = c.n == INT_MAX ? (c.fold ? zu_stricmp(c.a, c.b) : zu_strcmp(c.a, c.b))
                                 : (c.fold ? zu_strnicmp(c.a, c.b, c.n) : zu_strncmp(c.a, c.b, c.n));
        EXPECT_EQ(c.expected, got) << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)")
                                   << " n " << c.n << " fold " << c.fold;
    }
    zu_str a("abc"), b("abd");
    EXPECT_TRUE(a.less_than(b));
    EXPECT_FALSE(b.less_than_cstr("abc"));
    EXPECT_TRUE(a.equals_cstr("abc"));
    EXPECT_FALSE(a.equals_cstr(nullptr));
    EXPECT_TRUE(a.differs_cstr(nullptr));
    EXPECT_TRUE(a.differs(b));
    EXPECT_FALSE(a.equals(b));
}

TEST(ZuStrTest, Searching) {
    using Finder = const char* (*)(const char*, const char*);
    // The finders share one signature, so a single table covers them, with the match given as an
    // index. Empty input departs from the C library's strstr: an empty text gives null even for an
    // empty pattern, while an empty pattern in a non-empty text matches at 0. For zu_skip_chars
    // the second string is a set of characters; it returns the first character outside the set, or
    // null if the text runs out.
    struct {
        Finder find;
        const char* text;
        const char* pattern;
        int at;  // -1: null
    } cases[] = {
        {zu_strstr, "abcabc", "ca", 2},
        {zu_strstr, "abc", "abcd", -1},
        {zu_strstr, "", "", -1},
        {zu_strstr, "", "a", -1},
        {zu_strstr, "abc", "", 0},
        {zu_strstr, "abc", nullptr, -1},
        {zu_strstr, "aXb", "x", -1},
        {zu_stristr, "aXbC", "xBc", 1},
        {zu_stristr, "\xC9", "\xE9", -1},
        {zu_strstr_lower, "File.AVI", "avi", 5},
        {zu_strstr_lower, "File.AVI", "AVI", -1},  // the pattern is not folded
        {zu_skip_chars, "  x", " ", 2},
        {zu_skip_chars, "   ", " ", -1},
        {zu_skip_chars, "", " ", -1},
        {zu_skip_chars, "abc", "", 0},
        {zu_skip_chars, "abc", nullptr, -1},
        {zu_skip_chars, nullptr, " ", -1},
        {zu_skip_chars, "\t \tz", " \t", 3},
    };
    for (const auto& c : cases) {
        const char* got = c.find(c.text, c.pattern);
        EXPECT_EQ(c.at, got ? static_cast<int>(got - c.text) : -1)
            << (c.text ? c.text : "(null)") << " / " << (c.pattern ? c.pattern : "(null)");
    }
    // Matches may overlap: "aa" is found in "aaa" at 0 and at 1, so the count is 2. replace_all
    // works differently and continues behind each match, so this count does not predict its number
    // of replacements.
    struct {
        const char* text;
        const char* pattern;
        int count;
    } counts[] = {{"aaa", "aa", 2}, {"abab", "ab", 2}, {"abc", "x", 0}, {"", "a", 0}};
    for (const auto& c : counts) EXPECT_EQ(c.count, zu_count_substr(c.text, c.pattern)) << c.text;
}

TEST(ZuStrTest, NumbersAndClasses) {
    // Stricter than the C library's atoi: a leading space or plus sign is not skipped and gives 0.
    // Digits are read up to the first other character. Values too large wrap modulo 2^32 instead
    // of stopping at the limit, so 2147483648 becomes INT_MIN and 4294967297 = 2^32 + 1 becomes 1.
    struct {
        const char* text;
        int expected;
    } ints[] = {
        {"123", 123},        {"-45", -45},          {"+5", 0},          {" 5", 0},
        {"12ab", 12},        {"", 0},               {"-", 0},           {nullptr, 0},
        {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"2147483648", INT_MIN},
        {"4294967296", 0},   {"4294967297", 1},
    };
    for (const auto& c : ints) EXPECT_EQ(c.expected, zu_atoi(c.text)) << (c.text ? c.text : "null");
    // The same rules at 64 bits: 18446744073709551617 is 2^64 + 1 and wraps to 1.
    struct {
        const char* text;
        int64_t expected;
    } longs[] = {
        {"9876543210", 9876543210LL},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", INT64_MIN},
        {"18446744073709551617", 1},
        {"-1x", -1},
    };
    for (const auto& c : longs) EXPECT_EQ(c.expected, zu_atoi64(c.text)) << c.text;

    // The range covers a byte passed either as signed char (-128 to 127) or as unsigned char (0 to
    // 255). The C library's isspace and its relatives are undefined for most negative values;
    // these functions must answer false there, and also for bytes from 128 up, whatever the
    // locale.
    for (int c = -128; c < 256; ++c) {
        bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        bool digit = c >= '0' && c <= '9';
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        EXPECT_EQ(space, zu_is_space(c)) << c;
        EXPECT_EQ(digit, zu_is_digit(c)) << c;
        EXPECT_EQ(digit || letter, zu_is_alnum(c)) << c;
    }
    zu_str s;
    EXPECT_STREQ("-17", zu_str_from_int(-17, &s));
}

TEST(ZuStrTest, CopyHelpers) {
    char buf[16];
    EXPECT_STREQ("abc", zu_strcpy(buf, "abc"));
    EXPECT_STREQ("abcde", zu_strcat(buf, "de"));
    EXPECT_STREQ("abcde", zu_strcat(buf, nullptr));
    // Filling the buffer with 'z' makes a missing terminator visible. Unlike the C library's
    // strncpy, zu_strncpy ends the copy even when the source is cut, so a limit of 3 needs 4 bytes
    // of room.
    memset(buf, 'z', sizeof buf);
    EXPECT_STREQ("abc", zu_strncpy(buf, "abcdef", 3));
    EXPECT_STREQ("ab", zu_strncpy(buf, "ab", 3));
    EXPECT_EQ(0, zu_strlen(nullptr));
    EXPECT_EQ(nullptr, zu_strdup(nullptr));
    // zu_strlwr changes the text in place, so it needs a writable copy and not a literal. The copy
    // is released with free, and the 0xC9 byte stays as it is because only ASCII letters are
    // folded.
    char* d = zu_strdup("MiXeD\xC9");
    EXPECT_STREQ("mixed\xC9", zu_strlwr(d));
    free(d);
    EXPECT_EQ(nullptr, zu_strlwr(nullptr));
}

// ---- the string's operations ----

TEST(ZuStrTest, Edits) {
    struct Case {
        const char* name;
        const char* text;
        // Operations without a result use the comma operator to yield 0, so one function type fits
        // each row. The strip and replace calls return how many characters or matches they
        // handled, and ensure_trailing returns 1 if it had to add the character. Rows that pass
        // the string's own text, such as append(s.c_str()), require the operation to finish
        // reading its argument before the old buffer is released or overwritten.
        std::function<int(zu_str&)> op;
        const char* expected;
        int result;
    } cases[] = {
        {"replace_char", "a.b.c", [](zu_str& s) { return s.replace_char('.', ' '); }, "a b c", 2},
        {"replace_char NUL", "a.b", [](zu_str& s) { return s.replace_char('.', '\0'); }, "a.b", 0},
        {"replace_all", "ababa", [](zu_str& s) { return s.replace_all("ab", "x"); }, "xxa", 2},
        {"replace_all longer", "a-b-c", [](zu_str& s) { return s.replace_all("-", "<->"); },
         "a<->b<->c", 2},
        {"replace_all null by", "a--b", [](zu_str& s) { return s.replace_all("-", nullptr); },
         "ab", 2},
        {"replace_all none", "abc", [](zu_str& s) { return s.replace_all("x", "y"); }, "abc", 0},
        {"replace_all empty pattern", "abc", [](zu_str& s) { return s.replace_all("", "y"); },
         "abc", 0},
        {"replace_all null pattern", "abc",
         [](zu_str& s) { return s.replace_all(nullptr, "y"); }, "abc", 0},
        {"strip_trailing", "a/", [](zu_str& s) { return s.strip_trailing('/', false); }, "a", 1},
        {"strip_trailing once", "a//", [](zu_str& s) { return s.strip_trailing('/', false); },
         "a/", 1},
        {"strip_trailing repeat", "a///", [](zu_str& s) { return s.strip_trailing('/', true); },
         "a", 3},
        {"strip_trailing empty", "", [](zu_str& s) { return s.strip_trailing('/', false); }, "",
         0},
        {"strip_trailing other", "a/b", [](zu_str& s) { return s.strip_trailing('/', true); },
         "a/b", 0},
        {"strip_leading", "//a/", [](zu_str& s) { return s.strip_leading('/', false); }, "/a/", 1},
        {"strip_leading repeat", "//a/", [](zu_str& s) { return s.strip_leading('/', true); },
         "a/", 2},
        {"strip_leading all", "///", [](zu_str& s) { return s.strip_leading('/', true); }, "", 3},
        {"ensure_trailing present", "a/", [](zu_str& s) { return int(s.ensure_trailing('/')); },
         "a/", 0},
        {"ensure_trailing", "a", [](zu_str& s) { return int(s.ensure_trailing('/')); }, "a/", 1},
        {"ensure_trailing empty", "", [](zu_str& s) { return int(s.ensure_trailing('/')); }, "/",
         1},
        {"trim blank", "  \t ", [](zu_str& s) { return s.trim(), 0; }, "", 0},
        {"trim both", " a b ", [](zu_str& s) { return s.trim(), 0; }, "a b", 0},
        {"trim all kinds", "\r\n\v\f\tx\r\n", [](zu_str& s) { return s.trim(), 0; }, "x", 0},
        {"truncate", "abcd", [](zu_str& s) { return s.truncate(2), 0; }, "ab", 0},
        {"truncate past", "abcd", [](zu_str& s) { return s.truncate(4), 0; }, "abcd", 0},
        {"keep_last", "abcd", [](zu_str& s) { return s.keep_last(2), 0; }, "cd", 0},
        {"keep_last past", "abcd", [](zu_str& s) { return s.keep_last(9), 0; }, "abcd", 0},
        {"cut front", "abcd", [](zu_str& s) { return s.cut(1, true), 0; }, "bcd", 0},
        {"cut back", "abcd", [](zu_str& s) { return s.cut(1, false), 0; }, "abc", 0},
        {"cut too many", "abcd", [](zu_str& s) { return s.cut(10, true), 0; }, "", 0},
        {"cut negative", "abcd", [](zu_str& s) { return s.cut(-2, false), 0; }, "abcd", 0},
        {"append", "ab", [](zu_str& s) { return s.append("cd"), 0; }, "abcd", 0},
        {"append null", "ab", [](zu_str& s) { return s.append(nullptr), 0; }, "ab", 0},
        {"append itself", "ab", [](zu_str& s) { return s.append(s.c_str()), 0; }, "abab", 0},
        {"append_char", "ab", [](zu_str& s) { return s.append_char('c'), 0; }, "abc", 0},
        {"append_char NUL", "ab", [](zu_str& s) { return s.append_char('\0'), 0; }, "ab", 0},
        {"append_n", "ab", [](zu_str& s) { return s.append_n("cdef", 2), 0; }, "abcd", 0},
        {"append_n null", "ab", [](zu_str& s) { return s.append_n(nullptr, 2), 0; }, "ab", 0},
        {"to_lower", "AbC\xC9", [](zu_str& s) { return s.to_lower(), 0; }, "abc\xC9", 0},
        {"assign inner", "abcd", [](zu_str& s) { return s.assign_cstr(s.c_str() + 2), 0; }, "cd",
         0},
        {"assign self", "abcd", [](zu_str& s) { return s.assign(s), 0; }, "abcd", 0},
        {"format", "old", [](zu_str& s) { return s.format("%d-%s", 7, "x"), 0; }, "7-x", 0},
        {"format own text", "ab",
         [](zu_str& s) { return s.format("%s%s", s.c_str(), s.c_str()), 0; }, "abab", 0},
        {"length", "abc", [](zu_str& s) { return s.length(); }, "abc", 3},
    };
    for (const Case& c : cases) {
        zu_str s(c.text);
        int r = c.op(s);
        EXPECT_STREQ(c.expected, s.c_str()) << c.name;
        EXPECT_EQ(c.result, r) << c.name;
        // The string keeps its length apart from the text, so the length is checked against strlen
        // as well; an operation could leave the right characters and a stale length.
        EXPECT_EQ(static_cast<int>(strlen(c.expected)), s.length()) << c.name;
    }
}

TEST(ZuStrTest, ReserveGivesAWritableBuffer) {
    zu_str s("ab");
    s.reserve(10);
    EXPECT_STREQ("ab", s.c_str());
    // reserve counts characters without the terminator: after reserve(10) the buffer must take 11
    // bytes, ten digits and the NUL. The write goes past the class, so length() has to notice the
    // new end by itself.
    memcpy(s.buffer(), "0123456789", 11);
    EXPECT_EQ(10, s.length());
    const char* before = s.c_str();
    s.reserve(5);  // already long enough
    // Compares addresses, not text: a request that already fits must not move the buffer, so
    // pointers taken earlier stay valid.
    EXPECT_EQ(before, s.c_str());
}

TEST(ZuStrTest, ConcatenationAndLongFormats) {
    zu_str a("ab");
    EXPECT_STREQ("abcd", a.concat(zu_str("cd")).c_str());
    EXPECT_STREQ("abcd", a.concat_cstr("cd").c_str());
    EXPECT_STREQ("ab", a.concat_cstr(nullptr).c_str());
    EXPECT_STREQ("abc", a.concat_char('c').c_str());
    EXPECT_STREQ("xab", zu_concat("x", a).c_str());
    EXPECT_STREQ("ab", zu_concat(static_cast<const char*>(nullptr), a).c_str());
    EXPECT_STREQ("yab", zu_concat('y', a).c_str());
    EXPECT_STREQ("ab", a.c_str());

    // Outputs around and across the 512-byte steps of the format area.
    for (size_t n : {0u, 1u, 510u, 511u, 512u, 513u, 1500u, 100000u}) {
        // The output is n + 2 characters long because of the angle brackets. At n = 510 the text
        // alone is 512 characters and the terminator no longer fits into one step; 1500 and 100000
        // need several steps.
        const std::string body(n, 'q');
        zu_str s;
        s.format("<%s>", body.c_str());
        EXPECT_EQ("<" + body + ">", s.c_str()) << n;
    }
}

TEST(ZuStrTest, Splitting) {
    // Without a separator, or with a null one, the whole text becomes the head and the tail is
    // empty. The skip flag passes over a separator at the front: "/a/b" gives "a" and "b" with it,
    // but "" and "a/b" without it.
    struct {
        const char* text;
        const char* sep;
        bool skip;
        const char* head;
        const char* tail;
    } firsts[] = {
        {"/a/b", "/", true, "a", "b"},
        {"/a/b", "/", false, "", "a/b"},
        {"abc", "/", true, "abc", ""},
        {"a::b::c", "::", false, "a", "b::c"},
        {"", "/", true, "", ""},
        {"a b", nullptr, false, "a b", ""},
    };
    for (const auto& c : firsts) {
        // The outputs start with text in them, so a split that leaves one of them untouched fails
        // even where an empty string is expected.
        zu_str s(c.text), h("x"), t("y");
        s.split_first(c.sep, &h, &t, c.skip);
        EXPECT_STREQ(c.head, h.c_str()) << c.text;
        EXPECT_STREQ(c.tail, t.c_str()) << c.text;
        EXPECT_STREQ(c.text, s.c_str());
    }

    zu_str line("get file");
    // The tail may be written back into the string being split, so repeated calls take a line
    // apart word by word. The head has to be copied out before the source is overwritten.
    zu_str head = line.head_before_first(" ", &line, false);
    EXPECT_STREQ("get", head.c_str());
    EXPECT_STREQ("file", line.c_str());
    zu_str self("a=b");
    self.split_first("=", &self, nullptr, false);  // the head may be the string itself
    EXPECT_STREQ("a", self.c_str());

    // Here a text without a separator goes to the tail and the head stays empty, the reverse of
    // split_first. The ignore flag disregards a separator at the very end: "a/b/" gives "a" and
    // "b" with it, but "a/b" and "" without it.
    struct {
        const char* text;
        char c;
        bool ignore;
        const char* head;
        const char* tail;
    } lasts[] = {
        {"a/b/", '/', true, "a", "b"},
        {"abc/", '/', true, "", "abc"},
        {"abc", '/', false, "", "abc"},
        {"a/b/", '/', false, "a/b", ""},
        {"a/b/c", '/', true, "a/b", "c"},
        {"/", '/', true, "", ""},
        {"", '/', true, "", ""},
    };
    for (const auto& c : lasts) {
        zu_str s(c.text), h("x"), t("y");
        s.split_at_last(c.c, &h, &t, c.ignore);
        EXPECT_STREQ(c.head, h.c_str()) << c.text << " ignore " << c.ignore;
        EXPECT_STREQ(c.tail, t.c_str()) << c.text << " ignore " << c.ignore;
    }
}

// ---- tokeniser and line reader ----

TEST(ZuStrTest, Tokens) {
    using Tokeniser = int (*)(const char*, const char*, int, char*, int, const char**);
    // A positive result is the index of the separator that ended the token and serves as the next
    // start. For "ab  cd" the first call returns 2; the call from 2 skips both spaces, stores "cd"
    // from index 4 and returns -1, since the text ended. 0 means no token was found, and the
    // buffer is left alone. A token longer than the buffer is cut and also gives -1 in
    // zu_next_token, so that result does not tell the two cases apart.
    struct {
        Tokeniser next;
        const char* text;
        const char* seps;
        int start;
        int size;
        // zu_next_token_alt steps over a single separator, so empty tokens survive: "a,,b" from 1
        // gives "" at index 2 and returns 2, and from 2 gives "b". It also tells a cut token (-2)
        // from one that ends with the text (-1). Size 4 holds three characters and the terminator,
        // so "abc" still fits.
        int result;
        const char* buf;    // "zz": untouched
        int token_at;       // -1: not stored
    } cases[] = {
        {zu_next_token, "ab  cd", " ", 0, 16, 2, "ab", 0},
        {zu_next_token, "ab  cd", " ", 2, 16, -1, "cd", 4},
        {zu_next_token, "ab ", " ", 2, 16, 0, "zz", -1},
        {zu_next_token, "abcdef", " ", 0, 4, -1, "abc", 0},
        {zu_next_token, "abc def", " ", 0, 4, 3, "abc", 0},  // the separator wins
        {zu_next_token, "a,b;c", ",;", 2, 16, 3, "b", 2},
        {zu_next_token, "abc", " ", -1, 16, 0, "zz", -1},
        {zu_next_token, "", " ", 0, 16, -1, "", 0},
        {zu_next_token, "abc", " ", 0, 1, -1, "", 0},
        {zu_next_token_alt, "a,,b", ",", 1, 16, 2, "", 2},  // an empty token
        {zu_next_token_alt, "a,,b", ",", 2, 16, -1, "b", 3},
        {zu_next_token_alt, "a,", ",", 1, 16, 0, "zz", -1},
        {zu_next_token_alt, "abcdef", ",", 0, 4, -2, "abc", 0},
        {zu_next_token_alt, "abc", ",", 0, 4, -1, "abc", 0},
        {zu_next_token_alt, "abc,d", ",", 0, 4, 3, "abc", 0},
        {zu_next_token_alt, "abc", ",", -3, 4, 0, "zz", -1},
    };
    for (const auto& c : cases) {
        char buf[16] = "zz";
        const char* at = nullptr;
        int r = c.next(c.text, c.seps, c.start, buf, c.size, &at);
        EXPECT_EQ(c.result, r) << c.text << " from " << c.start;
        EXPECT_STREQ(c.buf, buf) << c.text << " from " << c.start;
        EXPECT_EQ(c.token_at, at ? static_cast<int>(at - c.text) : -1) << c.text << " from "
                                                                        << c.start;
    }

    // The usual loop over a command line.
    const char* line = "  s  big file  ";
    std::string words;
    char buf[8];
    // Traced: the results are 3, 8 and 13, the indexes of the spaces after each word, and then 0,
    // as only spaces remain. A negative result belongs to a valid last token, so the word is added
    // before the loop is left; it is no position to continue from.
    for (int i = 0; (i = zu_next_token(line, " ", i, buf, sizeof buf, nullptr)) != 0;) {
        words += std::string("[") + buf + "]";
        if (i < 0) break;
    }
    EXPECT_EQ("[s][big][file]", words);
}

TEST(ZuStrTest, Lines) {
    char buf[8] = "zz";
    int pos = 0;
    // Line ends in front of a line are skipped, so the first call passes "\r\n", returns 3 and
    // leaves pos at 5, on the next '\r'. The second call skips that pair in turn and stops at 10,
    // the end of the text. Because blank lines are skipped, a result of 0 can only mean that no
    // line is left.
    EXPECT_EQ(3, zu_next_line(buf, sizeof buf, "\r\nabc\r\ndef", &pos));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(5, pos);
    EXPECT_EQ(3, zu_next_line(buf, sizeof buf, "\r\nabc\r\ndef", &pos));
    EXPECT_STREQ("def", buf);
    EXPECT_EQ(10, pos);
    EXPECT_EQ(0, zu_next_line(buf, sizeof buf, "\r\nabc\r\ndef", &pos));

    // Long lines are cut to the buffer but counted in full, so they never end
    // the reading of a text.
    const std::string text = "x\n" + std::string(256, 'a') + "\n\n" + std::string(300, 'b') +
                             "\r\nlast";
    std::vector<std::pair<int, std::string>> lines;
    char small[16];
    pos = 0;
    for (int n; (n = zu_next_line(small, sizeof small, text.c_str(), &pos)) != 0;)
        lines.emplace_back(n, small);
    // The 16-byte buffer keeps 15 characters, but the count is that of the whole line. 256 is a
    // telling length, as a count held in 8 bits would become 0 and end the loop early. The blank
    // line after it does not appear in the list.
    std::vector<std::pair<int, std::string>> expected{
        {1, "x"}, {256, std::string(15, 'a')}, {300, std::string(15, 'b')}, {4, "last"}};
    EXPECT_EQ(expected, lines);
}

TEST(ZuStrTest, ReadLineFromAStream) {
    Bytes b(std::string("\r\nab\ncd", 7));
    zu_str out("old");
    // The result is the character that ended the line, and the previous content of out is
    // replaced. A NUL byte ends a line as well, so '\0' is an ordinary result here; the end of the
    // stream is reported by an exception instead.
    EXPECT_EQ('\n', zu_read_line(&out, &b.file));
    EXPECT_STREQ("ab", out.c_str());
    try {
        zu_read_line(&out, &b.file);  // "cd" has no end before the stream's
        ADD_FAILURE() << "no error at the end of the stream";
    } catch (zu_err& e) {
        EXPECT_STREQ("read_8 error", e.message.c_str());
    }
    Bytes z(std::string("xy\0", 3));
    EXPECT_EQ('\0', zu_read_line(&out, &z.file));
    EXPECT_STREQ("xy", out.c_str());
}

// ---- the secure string ----

TEST(ZuSecureStrTest, AssignmentsKeepTheirText) {
    zu_secureStr s("secret");
    // The source is the buffer about to be replaced. Wiping it before the new text has been copied
    // would leave an empty string; the same holds for the pointer into its middle below.
    s.assign(s);
    EXPECT_STREQ("secret", s.c_str());
    s.assign_cstr(s.c_str());
    EXPECT_STREQ("secret", s.c_str());
    s.assign_cstr(s.c_str() + 3);
    EXPECT_STREQ("ret", s.c_str());
    s = "other";
    EXPECT_STREQ("other", s.c_str());
    zu_secureStr copy(s);
    EXPECT_STREQ("other", copy.c_str());
    copy.wipe();
    EXPECT_TRUE(copy.is_empty());
    // Reads all five former characters, as a wipe that cleared just the first would already make
    // the string look empty.
    EXPECT_EQ(0, memcmp(copy.c_str(), "\0\0\0\0\0", 5));
}

// Watches every block freed while it is on and counts those that still hold
// the marker. Reads them in the sanitizer's free hook, before they are
// released, so no freed memory is touched.
struct FreeWatch {
    // Limits the scan to the operation under test. Buffers freed while a test sets up or cleans up
    // may rightly hold the marker and must not be counted.
    bool on = false;
    char marker[32] = {};
    size_t marker_length = 0;
    int holding = 0;
    bool counting = false;  // allocations are counted while set
    long allocations = 0;
};
// Global because the sanitizer calls plain function pointers without a context argument. The
// marker sits in a fixed array inside it, so the hooks need no allocation to read it.
FreeWatch watch;

void on_malloc(const volatile void*, size_t) {
    if (watch.counting) ++watch.allocations;
}

void on_free(const volatile void* p) {
    if (!watch.on || !p) return;
    const char* block = const_cast<const char*>(static_cast<const volatile char*>(p));
    // The size is that of the whole block, not of the text in it, so remains behind a terminator
    // are found too. The loop condition adds to i rather than subtracting from n: for an 8-byte
    // block and an 11-byte marker, n - marker_length would wrap to a huge unsigned number.
    size_t n = __sanitizer_get_allocated_size(p);
    for (size_t i = 0; i + watch.marker_length <= n; ++i) {
        size_t k = 0;
        while (k < watch.marker_length && block[i + k] == watch.marker[k]) ++k;
        if (k == watch.marker_length) {
            // One block counts once, however many copies of the marker it holds.
            ++watch.holding;
            return;
        }
    }
}

// The hooks go in once for the whole run.
bool install_hooks() {
    // Each installation adds another pair of hooks, so a second one would count each event twice.
    // After a failed attempt the flag stays false, and the next test tries again.
    static bool installed = false;
    if (!installed) installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return installed;
}

// Provides the hooks and the marker for tests that look into freed blocks. Skipping or failing in
// SetUp keeps the test body from running, so on_free does not scan with an empty marker, which
// would match any block.
class WipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!__sanitizer_install_malloc_and_free_hooks || !__sanitizer_get_allocated_size)
            GTEST_SKIP() << "needs the sanitizer runtime's allocator hooks";
        ASSERT_TRUE(install_hooks());
        // Built here, so that no earlier heap copy of it exists.
        const char parts[] = {'Q', 'x', '7', '-', 'k', 'e', 'y', '-', 'Z', 'p', '9', 0};
        memcpy(watch.marker, parts, sizeof parts);
        watch.marker_length = sizeof parts - 1;
    }
};

TEST_F(WipeTest, EveryReleasedBufferIsWiped) {
    struct Case {
        const char* name;
        std::function<void(zu_str& s)> op;
    } cases[] = {
        {"assign", [](zu_str& s) { s.assign(zu_str("new")); }},
        {"assign_cstr", [](zu_str& s) { s.assign_cstr("new"); }},
        {"assign inner", [](zu_str& s) { s.assign_cstr(s.c_str() + 1); }},
        {"reserve", [](zu_str& s) { s.reserve(200); }},
        {"append", [](zu_str& s) { s.append("tail"); }},
        {"append_char", [](zu_str& s) { s.append_char('x'); }},
        {"append_n", [](zu_str& s) { s.append_n("ab", 2); }},
        {"format", [](zu_str& s) { s.format("%s", "plain"); }},
        // The text lands in the first 512-byte area, which is outgrown.
        {"format own text",
         [](zu_str& s) { s.format("%s%s", s.c_str(), std::string(700, '.').c_str()); }},
        {"truncate", [](zu_str& s) { s.truncate(5); }},
        {"keep_last", [](zu_str& s) { s.keep_last(4); }},
        {"cut front", [](zu_str& s) { s.cut(3, true); }},
        {"cut back", [](zu_str& s) { s.cut(3, false); }},
        {"strip_trailing", [](zu_str& s) { s.strip_trailing('/', false); }},
        {"strip_trailing repeat", [](zu_str& s) { s.strip_trailing('/', true); }},
        {"strip_leading", [](zu_str& s) { s.strip_leading(' ', false); }},
        {"strip_leading repeat", [](zu_str& s) { s.strip_leading(' ', true); }},
        {"ensure_trailing", [](zu_str& s) { s.ensure_trailing('!'); }},
        {"trim", [](zu_str& s) { s.trim(); }},
        {"replace_all", [](zu_str& s) { s.replace_all("//", "/"); }},
        {"head_before_first", [](zu_str& s) { s.head_before_first(":", &s, false); }},
    };
    // The shape of the text serves the rows: spaces in front for trim and strip_leading, a colon
    // for head_before_first, and two slashes for strip_trailing and replace_all. The marker lies
    // in the middle, so the buffer each operation gives up contains it.
    const std::string text = std::string("  user:") + watch.marker + "//";
    for (const Case& c : cases) {
        int holding[2];
        std::string result[2];
        for (int secure = 0; secure < 2; ++secure) {
            // Index 0 is the plain string and index 1 the wiping one. Both are used through
            // zu_str, so wiping has to work when the caller knows only the base type, and deleting
            // through that pointer requires a virtual destructor.
            std::unique_ptr<zu_str> s(secure ? new zu_secureStr(text.c_str())
                                             : new zu_str(text.c_str()));
            watch.holding = 0;
            watch.on = true;
            c.op(*s);
            // Turned off before the result is copied and before the string is destroyed: the plain
            // string's last buffer can still hold the marker and would otherwise be counted
            // against the operation.
            watch.on = false;
            holding[secure] = watch.holding;
            result[secure] = s->c_str();
        }
        // The plain string shows that the operation let a copy go.
        EXPECT_GT(holding[0], 0) << c.name;
        EXPECT_EQ(0, holding[1]) << c.name;
        EXPECT_EQ(result[0], result[1]) << c.name;
    }
}

TEST_F(WipeTest, DestructionWipes) {
    const std::string text = std::string("pw=") + watch.marker;
    int holding[2];
    for (int secure = 0; secure < 2; ++secure) {
        zu_str* s = secure ? new zu_secureStr(text.c_str()) : new zu_str(text.c_str());
        watch.holding = 0;
        watch.on = true;
        // The source text stays alive until the end of the test, so the marker can be found only
        // in what the string itself releases. The plain string has to leave it there; otherwise a
        // count of 0 for the other would prove nothing.
        delete s;
        watch.on = false;
        holding[secure] = watch.holding;
    }
    EXPECT_GT(holding[0], 0);
    EXPECT_EQ(0, holding[1]);
}

// ---- growth ----

// Texts built piece by piece cost time linear in their length: the
// allocations are counted through the sanitizer's hooks, and the text
// before the end is made unreadable while appending.
class GrowthTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!__sanitizer_install_malloc_and_free_hooks || !__asan_poison_memory_region)
            GTEST_SKIP() << "needs the sanitizer runtime";
        ASSERT_TRUE(install_hooks());
    }

    // Allocations made by fn.
    static long allocations(const std::function<void()>& fn) {
        // The count takes in every allocation made while fn runs, temporaries included, not just
        // the string's own. Storage for the std::function is obtained before the counting starts.
        watch.allocations = 0;
        watch.counting = true;
        fn();
        watch.counting = false;
        return watch.allocations;
    }
};

// Growth by half again: about 30 steps to 1 MiB. (The loops give up past
// the bound, so that exact-size growth fails at once.)
constexpr long kMaxAllocations = 64;

TEST_F(GrowthTest, AppendsAllocateLogarithmicallyOften) {
    constexpr int kBytes = 1 << 20;
    const std::string piece(64, 'p');
    auto bounded = [] { return watch.allocations <= kMaxAllocations; };
    struct {
        const char* name;
        std::function<void(zu_str& s)> build;
    } cases[] = {
        {"append_char", [&](zu_str& s) { for (int i = 0; i < kBytes && bounded(); ++i) s.append_char('c'); }},
        {"append_n",
         [&](zu_str& s) { for (int i = 0; i < kBytes && bounded(); i += 64) s.append_n(piece.data(), 64); }},
        {"append", [&](zu_str& s) { for (int i = 0; i < kBytes && bounded(); i += 64) s.append(piece.c_str()); }},
    };
    for (const auto& c : cases) {
        for (int secure = 0; secure < 2; ++secure) {
            std::unique_ptr<zu_str> s(secure ? new zu_secureStr() : new zu_str());
            EXPECT_LE(allocations([&] { c.build(*s); }), kMaxAllocations) << c.name << (secure ? " secure" : "");
            // If the bound was passed, the build loop stopped early and the text is incomplete, so
            // its length is checked only when the bound held. The counter can still be read here,
            // since it keeps its value once counting is off.
            if (bounded()) {
                EXPECT_EQ(kBytes, s->length()) << c.name;
            }
        }
    }
}

TEST_F(GrowthTest, ReadingALongLineAllocatesLogarithmicallyOften) {
    std::string line(64 * 1024, 'L');
    Bytes b(line + "\r\nnext");
    zu_str out;
    char end = 0;
    EXPECT_LE(allocations([&] { end = zu_read_line(&out, &b.file); }), kMaxAllocations);
    EXPECT_EQ('\r', end);
    // Compared as a bool, so that a mismatch does not print two texts of 64 KiB.
    EXPECT_TRUE(line == out.c_str());
}

TEST_F(GrowthTest, AppendsDoNotReadTheTextBeforeTheEnd) {
    for (int secure = 0; secure < 2; ++secure) {
        std::unique_ptr<zu_str> s(secure ? new zu_secureStr() : new zu_str());
        const std::string start(4000, 's');
        s->append(start.c_str());
        s->reserve(8192);  // room, so that the appends below stay in place
        const char* text = s->c_str();
        // Whole 8-byte granules only, so that the text's end stays readable.
        size_t hidden = start.size() / 8 * 8 - 8;
        // Hides 4000 / 8 * 8 - 8 = 3992 bytes, leaving the last eight characters and the
        // terminator readable. An append that looked for the end by scanning from the start would
        // touch the hidden part, and the sanitizer would report it.
        __asan_poison_memory_region(text, hidden);
        s->append_n("ab", 2);
        s->append("cd");
        s->append_char('e');
        // length() and char_at() are called while the text is still hidden, so they must not scan
        // it either. The values are kept and checked after the memory is readable again, because
        // comparing the whole text reads all of it.
        int length = s->length();
        char last = s->char_at(static_cast<unsigned>(length - 1));
        __asan_unpoison_memory_region(text, hidden);
        EXPECT_EQ(text, s->c_str());
        EXPECT_EQ(4005, length);
        EXPECT_EQ('e', last);
        EXPECT_EQ(start + "abcde", s->c_str());
    }
}

TEST(ZuStrTest, KeptLengthFollowsEveryChange) {
    // Each row changes the text and then mostly appends, as a stale length would put the new piece
    // in the wrong place. Two rows write through buffer(): a NUL at index 3 shortens "abcdef" to
    // "abc", and five bytes copied to index 6 lengthen it to ten characters. The next append has
    // to find the new end in both. A piece with a NUL inside contributes only what stands before
    // it.
    struct {
        const char* name;
        std::function<void(zu_str& s)> op;
        const char* expected;
    } cases[] = {
        {"append after truncate", [](zu_str& s) { s.truncate(2); s.append("!"); }, "ab!"},
        {"append after trim", [](zu_str& s) { s.append("  "); s.trim(); s.append("!"); }, "abcdef!"},
        {"append after buffer write",
         [](zu_str& s) { s.buffer()[3] = 0; s.append("!"); }, "abc!"},
        {"append after reserve and write",
         [](zu_str& s) { s.reserve(20); memcpy(s.buffer() + 6, "ghij", 5); s.append("!"); }, "abcdefghij!"},
        {"piece with a NUL", [](zu_str& s) { s.append_n("x\0y", 3); s.append("!"); }, "abcdefx!"},
        {"own text", [](zu_str& s) { s.append_n(s.c_str() + 2, 3); }, "abcdefcde"},
        {"own text twice", [](zu_str& s) { s.append(s.c_str()); s.append(s.c_str()); }, "abcdefabcdefabcdefabcdef"},
        {"cut then append", [](zu_str& s) { s.cut(2, true); s.append_char('!'); }, "cdef!"},
        {"replace_all then append", [](zu_str& s) { s.replace_all("cd", ""); s.append("!"); }, "abef!"},
        {"assign then append", [](zu_str& s) { s = "z"; s.append("!"); }, "z!"},
    };
    for (const auto& c : cases) {
        for (int secure = 0; secure < 2; ++secure) {
            std::unique_ptr<zu_str> s(secure ? new zu_secureStr("abcdef") : new zu_str("abcdef"));
            c.op(*s);
            EXPECT_STREQ(c.expected, s->c_str()) << c.name;
            EXPECT_EQ(static_cast<int>(strlen(c.expected)), s->length()) << c.name;
            EXPECT_EQ(0, s->char_at(static_cast<unsigned>(strlen(c.expected)))) << c.name;
        }
    }
}

} // namespace
