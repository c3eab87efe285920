/*
 * Checks a 128-bit value kept as 16 bytes, in its text, bit, word and stream forms. Byte 0 comes
 * first in the hex text and weighs most in comparisons, and bit 0 is its high bit, while the
 * 32-bit words are read little-endian. The XOR distance tests build on that order and are checked
 * against a plain comparison of the distances. The last tests draw random values and show that
 * reseeding the ordinary generators does not make them repeat.
 */
#include "base/hash128.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/bytes.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/random.h"
#include "zumin/string/zustring.h"

namespace {

// copyFrom gets only an address, so the string must hold at least 16 bytes.
Hash128 fromBytes(const std::string& sixteen) {
    Hash128 h;
    h.copyFrom(sixteen.data());
    return h;
}

const char kText[] = "00112233445566778899aabbccddeeff";

TEST(Hash128Test, NewValueIsZero) {
    Hash128 h;
    EXPECT_TRUE(h.isZero());
    // Bit 127 is the last bit of the last byte, so isZero has to look at all 16 bytes.
    h.setBit(127, true);
    EXPECT_FALSE(h.isZero());
    h.clear();
    EXPECT_TRUE(h.isZero());
}

TEST(Hash128Test, HexTextReadsEitherCaseAndWritesLowerCase) {
    struct {
        const char* text;
        bool parsed;
        const char* hex;  // what toHex gives afterwards
    } cases[] = {
        {kText, true, kText},
        {"00112233445566778899AABBCCDDEEFF", true, kText},
        {"00112233445566778899aabbccddeeff-and-more", true, kText},  // after 32: ignored
        {"00112233445566778899aabbccddeef", false, "00000000000000000000000000000000"},  // 31
        {"", false, "00000000000000000000000000000000"},
        // A pair not starting with a digit reads 0; a digit then a non-digit
        // reads that one digit.
        {"zz1z2233445566778899aabbccddeeff", true, "00012233445566778899aabbccddeeff"},
    };
    for (const auto& c : cases) {
        // A fresh zero value, so the zeros expected after a failed parse mean that nothing was
        // written. fromHex has no way to report the failure and gives zero as well.
        Hash128 h;
        EXPECT_EQ(c.parsed, h.parseHex(c.text)) << c.text;
        zu_str s;
        // The text is both returned and left in the string passed in.
        EXPECT_STREQ(c.hex, h.toHex(&s)) << c.text;
        EXPECT_STREQ(c.hex, s.c_str());
        EXPECT_EQ(c.hex, Hash128::fromHex(c.text).toHexString()) << c.text;
        char* alloc = h.toHexAlloc();
        EXPECT_STREQ(c.hex, alloc);
        // This form hands over a C allocation, which the caller releases with free, not delete.
        free(alloc);
    }
}

TEST(Hash128Test, FailedParseLeavesValueUntouched) {
    Hash128 h = Hash128::fromHex(kText);
    // Too short a text and a null pointer are refused alike, and the value parsed before stays.
    EXPECT_FALSE(h.parseHex("abc"));
    EXPECT_FALSE(h.parseHex(nullptr));
    EXPECT_EQ(kText, h.toHexString());
}

TEST(Hash128Test, OrderIsUnsignedBytewise) {
    // The first two rows would swap if bytes were compared as signed, since 80 would be negative.
    // The third shows that byte 0 decides before byte 15: 00...ff is less than 01...00.
    struct {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"7f000000000000000000000000000000", "80000000000000000000000000000000", true},
        {"80000000000000000000000000000000", "7f000000000000000000000000000000", false},
        {"000000000000000000000000000000ff", "01000000000000000000000000000000", true},
        {"0000000000000000000000000000007f", "00000000000000000000000000000080", true},
        {kText, kText, false},
    };
    for (const auto& c : cases) {
        Hash128 a = Hash128::fromHex(c.a), b = Hash128::fromHex(c.b);
        EXPECT_EQ(c.less, a.lessThan(b)) << c.a << " < " << c.b;
        EXPECT_EQ(std::string(c.a) == c.b, a.equals(b));
        // The overload taking an address compares the 16 bytes found there.
        EXPECT_EQ(std::string(c.a) == c.b, a.equals(&b));
    }
}

TEST(Hash128Test, EqualsRaisesOnNullAddress) {
    Hash128 h;
    // The cast picks the overload that takes an address.
    EXPECT_THROW(h.equals(static_cast<const void*>(nullptr)), zu_err);
}

TEST(Hash128Test, BitsCountFromTheHighBitOfByteZero) {
    // Bit n is in byte n / 8 under the mask 0x80 >> (n % 8): bit 9 is in byte 1 with 0x40.
    struct {
        unsigned bit;
        int byte;
        uint8_t mask;
    } cases[] = {{0, 0, 0x80}, {7, 0, 0x01}, {8, 1, 0x80}, {9, 1, 0x40}, {127, 15, 0x01}};
    for (const auto& c : cases) {
        Hash128 h;
        h.setBit(c.bit, true);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(i == c.byte ? c.mask : 0, h.data[i]) << "bit " << c.bit;
        EXPECT_EQ(1, h.bit(c.bit));
        h.setBit(c.bit, false);
        EXPECT_TRUE(h.isZero());
    }
    // Bits from 128 on don't exist: setting one changes nothing and reading one gives 0, with no
    // error raised. All ones are used with false, so a stray write would show as a cleared bit.
    Hash128 ones = Hash128::fromHex("ffffffffffffffffffffffffffffffff");
    Hash128 copy = ones;
    copy.setBit(128, false);
    copy.setBit(200, false);
    EXPECT_TRUE(copy.equals(ones));
    EXPECT_EQ(0, ones.bit(128));
    EXPECT_EQ(0, ones.bit(200));
}

TEST(Hash128Test, BitTextFollowsTheBitOrder) {
    Hash128 h = Hash128::fromHex("a0000000000000000000000000000001");
    char buf[200];
    // The size includes the terminator: 6 leaves room for five digits of a0, which is 10100000. A
    // size of 1 leaves room for none, and a larger buffer gets no more than 128.
    h.toBits(buf, 6);
    EXPECT_STREQ("10100", buf);
    h.toBits(buf, sizeof buf);
    EXPECT_EQ(128u, strlen(buf));
    EXPECT_EQ('1', buf[127]);
    EXPECT_EQ(std::string("1010") + std::string(123, '0') + "1", buf);
    h.toBits(buf, 1);
    EXPECT_STREQ("", buf);
}

TEST(Hash128Test, WordsAreLittleEndian) {
    Hash128 h = Hash128::fromHex(kText);
    // Word 0 comes from the bytes 00 11 22 33 and reads 0x33221100. Index 4 is past the last word
    // and gives 0.
    struct {
        unsigned i;
        uint32_t word;
    } cases[] = {{0, 0x33221100u}, {1, 0x77665544u}, {2, 0xbbaa9988u}, {3, 0xffeeddccu}, {4, 0}};
    for (const auto& c : cases) EXPECT_EQ(c.word, h.word(c.i)) << c.i;
}

TEST(Hash128Test, XorDistance) {
    Hash128 a = Hash128::fromHex("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f");
    Hash128 b = Hash128::fromHex("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0");
    EXPECT_EQ("ffffffffffffffffffffffffffffffff", Hash128::xorOf(a, b).toHexString());
    EXPECT_TRUE(Hash128::xorOf(a, a).isZero());

    // In the third row the distances are ff...01 for a and 00...01 for b, so a is farther although
    // it is the smaller number. Equal distances, as in the last row, are not farther.
    struct {
        const char* target;
        const char* a;
        const char* b;
        bool farther;
    } cases[] = {
        // The first differing bit of a and b decides: a is farther when its
        // bit there differs from the target's.
        {"00000000000000000000000000000000", "80000000000000000000000000000000",
         "7fffffffffffffffffffffffffffffff", true},
        {"00000000000000000000000000000000", "7fffffffffffffffffffffffffffffff",
         "80000000000000000000000000000000", false},
        {"ff000000000000000000000000000000", "00000000000000000000000000000001",
         "ff000000000000000000000000000001", true},
        {"00000000000000000000000000000001", "00000000000000000000000000000000",
         "00000000000000000000000000000001", true},
        {kText, kText, kText, false},
    };
    for (const auto& c : cases) {
        Hash128 t = Hash128::fromHex(c.target), x = Hash128::fromHex(c.a), y = Hash128::fromHex(c.b);
        EXPECT_EQ(c.farther, xorFarther(t, x, y)) << c.target << " " << c.a << " " << c.b;
        // The same answer as comparing the XOR distances as 128-bit numbers.
        Hash128 dx = Hash128::xorOf(t, x), dy = Hash128::xorOf(t, y);
        // The arguments are swapped on purpose: a is farther when b's distance is the smaller one.
        EXPECT_EQ(dy.lessThan(dx), xorFarther(t, x, y));
    }
}

TEST(Hash128Test, StreamsCarryTheSixteenBytes) {
    std::string bytes = vxtest::unhex(kText);
    zuSelfCleaningRamFile f(0, 64);
    Hash128 h = fromBytes(bytes);
    EXPECT_EQ(16, h.write(&f));
    // The bytes go out as they are, with no length in front.
    EXPECT_EQ(bytes, std::string(f.memory_at(0), 16));
    f.seek(0);
    Hash128 back;
    EXPECT_EQ(16, back.read(&f));
    EXPECT_TRUE(back.equals(h));
    EXPECT_EQ(0, back.read(&f));  // at the end: the stream's result
}

TEST(Hash128Test, RandomValuesDiffer) {
    Hash128 a, b;
    a.randomize();
    b.randomize();
    // Equal or zero results are possible in principle, but for 128 random bits far too unlikely to
    // disturb the test.
    EXPECT_FALSE(a.equals(b));
    EXPECT_FALSE(a.isZero());
}

// New identifiers come from the strong source: the seeded generator, set to
// the same seed before each draw, would repeat them.
TEST(Hash128Test, RandomValuesDoNotFollowTheSeededGenerator) {
    Hash128 drawn[3];
    for (Hash128& h : drawn) {
        // Both generators are reset before each draw, so a value taken from either one would come
        // out the same all three times.
        zu_seed_random(12345);
        srand(12345);
        h.randomize();
    }
    EXPECT_FALSE(drawn[0].equals(drawn[1]));
    EXPECT_FALSE(drawn[1].equals(drawn[2]));
    EXPECT_FALSE(drawn[0].equals(drawn[2]));
}

} // namespace
