/*
 * Table-driven checks of small text helpers: hex and URL coding, parsing of sizes and minutes,
 * printing of durations and byte counts, and a few predicates. The tables fix the behaviour at the
 * edges as well as in ordinary use, such as short escapes, null text, values out of range and
 * units in odd places, so a change to a helper that alters one of these answers shows up here.
 */
#include "base/texthelpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/bytes.h"

namespace {

TEST(TextHelpersTest, HexDigitsAndValues) {
    struct {
        unsigned n;
        int digit;
    } digits[] = {{0, '0'}, {9, '9'}, {10, 'A'}, {15, 'F'}, {16, -1}, {0xFFFFFFFFu, -1}};
    for (const auto& c : digits) EXPECT_EQ(c.digit, hexDigit(c.n)) << c.n;

    struct {
        char c;
        int value;
    } values[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                  {'g', -1}, {'G', -1}, {' ', -1}, {'/', -1}, {':', -1}, {'\xff', -1}};
    // '/' and ':' are the ASCII neighbours of '0' and '9', and '\xff' is negative where char is
    // signed.
    for (const auto& c : values) EXPECT_EQ(c.value, hexValue(c.c)) << c.c;
}

TEST(TextHelpersTest, HexOfByteStrings) {
    struct {
        const char* text;
        const char* bytes;  // as lower-case hex
    } cases[] = {{"", ""}, {"00aBff", "00abff"}, {"00aBff7", "00abff"}, {"7", ""}, {"0102030405", "0102030405"}};
    // Digits are taken in pairs and an odd last one is dropped: "00aBff7" gives three bytes, "7"
    // gives none.
    for (const auto& c : cases) {
        uint8_t out[16] = {};
        // The result is 0 here whatever the length of the text, so it does not tell how many bytes
        // were written.
        EXPECT_EQ(0, hexToBytes(c.text, out));
        std::string expected = vxtest::unhex(c.bytes);
        EXPECT_EQ(c.bytes, vxtest::hex(std::string(reinterpret_cast<char*>(out), expected.size())));
    }

    uint8_t untouched[1] = {7};
    EXPECT_EQ(0, hexToBytes(nullptr, untouched));
    EXPECT_EQ(7, untouched[0]);

    zu_str s("old");
    const uint8_t bytes[] = {0x00, 0xab, 0x7f, 0x10};
    // The old text is replaced, and the return value gives the same text as the string. Digits are
    // upper case, unlike those of urlEscape.
    EXPECT_STREQ("00AB7F10", bytesToHex(bytes, 4, &s));
    EXPECT_STREQ("00AB7F10", s.c_str());
    EXPECT_STREQ("", bytesToHex(bytes, 0, &s));
}

TEST(TextHelpersTest, UrlUnescapeInPlace) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a+b", "a b"},
        {"a%20b", "a b"},
        {"%41%42c", "ABc"},
        {"a%2Fb", "a/b"},
        {"%2541", "%41"},     // a decoded '%' is not decoded again
        {"abc%4", "abc%4"},   // fewer than two characters after '%'
        {"abc%", "abc%"},
        {"100%+", "100% "},   // '+' first, then the '%' has one character
        {"x%00y", "x"},       // a decoded 0 ends the text
        {"%zzabc", ""},       // no number: 0
        {"%4g", "\x04"},      // the number strtol reads
        {"", ""},
    };
    for (const auto& c : cases) {
        // Decoding overwrites its input, so each case works on a writable copy.
        std::string buf = c.in;
        urlUnescapeInPlace(&buf[0]);
        // The string object keeps its old size, so the comparison goes through c_str() and stops
        // at the NUL the decoder wrote: "a%20b" has 5 bytes before and 3 after.
        EXPECT_STREQ(c.out, buf.c_str()) << c.in;
    }
    urlUnescapeInPlace(nullptr);  // nothing to do
}

TEST(TextHelpersTest, UrlEscapeAndUnescape) {
    struct {
        const char* in;
        const char* out;
    } escapes[] = {
        {"", ""},
        {"abc XYZ 019", "abc+XYZ+019"},
        {"-._", "-._"},
        {"a/b?c=d&e", "a%2fb%3fc%3dd%26e"},
        {"~+%", "%7e%2b%25"},
        {"\xc3\xa9", "%c3%a9"},
    };
    for (const auto& c : escapes) {
        zu_str out("old");
        urlEscape(zu_str(c.in), &out);
        EXPECT_STREQ(c.out, out.c_str()) << c.in;
        // The way back is exact because a literal '+' is escaped as %2b, which leaves a bare '+'
        // to mean a space.
        zu_str back;
        urlUnescape(out, &back);
        EXPECT_STREQ(c.in, back.c_str()) << c.in;
    }

    // A short escape is treated differently from the in-place version: "abc%4" becomes "abc" here
    // but stays whole there.
    struct {
        const char* in;
        const char* out;
    } unescapes[] = {
        {"a+b%41", "a bA"},
        {"%2541", "%41"},
        {"abc%4", "abc"},  // the text ends at a short escape
        {"abc%", "abc"},
        {"%4G", "?"},      // unchecked: 4 x 16 + (-1)
        {"x%00y", "x"},
    };
    for (const auto& c : unescapes) {
        zu_str out;
        urlUnescape(zu_str(c.in), &out);
        EXPECT_STREQ(c.out, out.c_str()) << c.in;
    }
}

TEST(TextHelpersTest, ParseSizeAndMinutes) {
    struct {
        const char* text;
        // When false, the sign is dropped and the size kept: "-3k" gives 3072, not 0.
        bool allowNegative;
        int64_t bytes;
    } sizes[] = {
        {nullptr, false, 0},
        {"10", false, 10},
        {"1k", false, 1024},
        {"12KB", false, 12288},
        {"1.5M", false, 1572864},
        {"2g", false, 2147483648LL},
        {"5 mkg", false, 5LL << 30},  // g wins wherever it stands
        {"3 km", false, 3 << 20},     // then m
        {"-3k", false, 3072},
        {"-3k", true, -3072},
        {"kb 7", false, 0},           // no leading number
        {"1e30g", false, INT64_MAX},  // cut to the range
        {"nan", false, 0},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(c.bytes, parseSize(c.text, c.allowNegative)) << (c.text ? c.text : "(null)");

    struct {
        const char* text;
        // Only the leading number counts, so "1h30m" gives 1, while "1.5h" is 1.5 x 60 = 90.
        int minutes;
    } minutes[] = {
        {nullptr, 0}, {"90", 90}, {"2h", 120}, {"2H", 120}, {"1.5h", 90}, {"1h30m", 1}, {"45m", 45}, {"x", 0},
    };
    for (const auto& c : minutes) EXPECT_EQ(c.minutes, parseMinutes(c.text)) << (c.text ? c.text : "(null)");
}

TEST(TextHelpersTest, DurationText) {
    const unsigned all = 0xFFFFFFFFu;
    struct {
        int64_t ms;
        // Limits the parts from the largest unit down; what is left over is cut, not rounded.
        // 90061000 ms is 1d 1h 1m 1s, and with 2 parts "1d 1h".
        unsigned maxParts;
        const char* text;
    } cases[] = {
        {31536000000LL, all, "1Y"},
        {999, all, ""},
        {0, all, ""},
        {-5000, all, ""},
        {1000, all, "1s"},
        {90061000, all, "1d 1h 1m 1s"},
        {90061000, 2, "1d 1h"},
        {90061000, 1, "1d"},
        {3599000, all, "59m 59s"},
        {2678400000LL, all, "1M"},
        {31536000000LL + 2678400000LL + 1000, all, "1Y 1M 1s"},
        {10 * 31536000000LL + 86400000LL - 1, all, "10Y 23h 59m 59s"},
        {INT64_MAX, 1, "292471208Y"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.text, durationText(c.ms, c.maxParts).c_str()) << c.ms << " ms, " << c.maxParts;
}

TEST(TextHelpersTest, ByteSizeText) {
    struct {
        int64_t bytes;
        // Moves only the thresholds to powers of 1000; the divisor stays a power of 1024. So 1001
        // is past the limit and prints as 1001 / 1024 = 0.98K. A value equal to a threshold keeps
        // the smaller unit.
        bool decimal;
        const char* text;
    } cases[] = {
        {1024, false, "1024"},
        {1025, false, "1.00K"},
        {1000, true, "1000"},
        {1001, true, "0.98K"},
        {1048576, false, "1024.00K"},
        {1048577, false, "1.00M"},
        {1000001, true, "0.95M"},
        {1073741825, false, "1.00G"},
        {1500000000, true, "1.40G"},
        {0, false, "0"},
        {-5000, false, "-5000"},
        {INT64_MIN, true, "-9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.text, byteSizeText(c.bytes, c.decimal).c_str()) << c.bytes;
}

TEST(TextHelpersTest, Predicates) {
    const uint8_t zeros[5] = {};
    const uint8_t last[5] = {0, 0, 0, 0, 1};
    EXPECT_TRUE(isAllZero(zeros, 5));
    EXPECT_FALSE(isAllZero(last, 5));
    // The nonzero byte lies just past the given length and must not be looked at.
    EXPECT_TRUE(isAllZero(last, 4));
    EXPECT_TRUE(isAllZero(last, 0));
    EXPECT_TRUE(textHelpersAvailable());

    struct {
        const char* in;
        char c;
        const char* out;
        // True if a dot was kept, which needs a digit on both sides. In "my.file.2.5.txt" only the
        // dot between 2 and 5 qualifies; in "1..2" each dot has the other as a neighbour, so both
        // are replaced.
        bool decimal;
    } dots[] = {
        {"my.file.2.5.txt", ' ', "my file 2.5 txt", true},
        {"a.b", '_', "a_b", false},
        {".5", ' ', " 5", false},
        {"1.", ' ', "1 ", false},
        {"1.2", '_', "1.2", true},
        {"1..2", '_', "1__2", false},
        {"", '_', "", false},
    };
    for (const auto& c : dots) {
        zu_str s(c.in);
        EXPECT_EQ(c.decimal, replaceNonDecimalDots(&s, c.c)) << c.in;
        EXPECT_STREQ(c.out, s.c_str()) << c.in;
    }

    struct {
        const char* in;
        // The first and last characters must be the same quote mark; "aba" shows that being equal
        // is not enough.
        bool quoted;
        const char* stripped;
    } quotes[] = {
        {"\"abc\"", true, "abc"},
        {"'abc'", true, "abc"},
        {"''", true, ""},
        {"\"", true, ""},  // a lone quote is its own first and last character
        {"'abc\"", false, "'abc\""},
        {"abc", false, "abc"},
        {"", false, ""},
        {"aba", false, "aba"},
    };
    for (const auto& c : quotes) {
        zu_str s(c.in);
        // Asked before stripQuotes, which changes the string.
        EXPECT_EQ(c.quoted, isQuoted(s)) << c.in;
        stripQuotes(&s);
        EXPECT_STREQ(c.stripped, s.c_str()) << c.in;
    }
}

} // namespace
