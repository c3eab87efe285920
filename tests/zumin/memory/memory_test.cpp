/*
 * Checks the reallocation and the two memory comparisons, including the error a null pointer
 * raises and the source location kept with it.
 */
#include "zumin/memory/memory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zumin/error.h"

namespace {

TEST(MemoryTest, ReallocOfNullAllocatesAndOfZeroReleases) {
    char* p = static_cast<char*>(zu_realloc(nullptr, 16));
    ASSERT_NE(nullptr, p);
    memset(p, 1, 16);
    p = static_cast<char*>(zu_realloc(p, 64));
    // Byte 15 is the last of the old 16, so the whole old block must survive the growth to 64.
    EXPECT_EQ(1, p[15]);
    EXPECT_EQ(nullptr, zu_realloc(p, 0));
}

TEST(MemoryTest, CompareIsSignedBytewise) {
    // As a signed byte 0x80 is -128 and sorts below 1. A count of zero or less compares nothing
    // and gives 0.
    struct {
        const char* a;
        const char* b;
        int n;
        int expected;
    } cases[] = {
        {"\x80", "\x01", 1, -1}, {"\x01", "\x80", 1, 1}, {"abc", "abd", 3, -1},
        {"abc", "abd", 2, 0},    {"x", "y", 0, 0},       {"abc", "abc", -4, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, zumemcmp(c.a, c.b, c.n)) << c.a;
    EXPECT_EQ(0, zumemicmp("abC", "ABc", 3));
    // 0xE9 is negative as a signed byte, so it sorts below the letter A.
    EXPECT_EQ(-1, zumemicmp("\xe9", "A", 1));
}

TEST(MemoryTest, NullPointersRaiseWithTheirLocation) {
    const char* file = nullptr;
    int line = 0;
    try {
        zumemcmp(nullptr, "a", 1);
        FAIL();
    } catch (zu_err& e) {
        EXPECT_STREQ("zumemcmp null pointers passed", e.message.c_str());
        zu_get_error_location(&file, &line);
        EXPECT_STREQ("zumin/memory/memory", file);
        EXPECT_EQ(33, line);
    }
    try {
        zumemicmp("a", nullptr, 1);
        FAIL();
    } catch (zu_err& e) {
        EXPECT_STREQ("zumemicmp null pointers passed", e.message.c_str());
        zu_get_error_location(&file, &line);
        EXPECT_EQ(54, line);
    }
}

} // namespace
