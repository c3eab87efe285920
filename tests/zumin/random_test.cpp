#include "zumin/random.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

namespace {

// The C library's generator after srand(1) is well known to give
// 1804289383, 846930886, 1681692777: the draws scaled by n / 2^31.
TEST(RandomTest, DrawsScaleTheGeneratorByNOver2To31) {
    struct {
        int n;
        int expected;
    } const draws[] = {{100, 84}, {1000, 394}, {10, 7}};
    zu_seed_random(1);
    for (const auto& d : draws) EXPECT_EQ(d.expected, zu_random(d.n)) << d.n;
}

TEST(RandomTest, DrawsStayInRange) {
    const int bounds[] = {1, 2, 3, 10, 1000, 65536, INT_MAX};
    zu_seed_random(12345);
    for (int n : bounds) {
        for (int i = 0; i < 2000; ++i) {
            int r = zu_random(n);
            ASSERT_GE(r, 0) << n;
            ASSERT_LT(r, n) << n;
        }
    }
    // Below 1 there is no range to draw from.
    EXPECT_EQ(0, zu_random(0));
    EXPECT_EQ(0, zu_random(-7));
}

TEST(RandomTest, EveryValueTurnsUp) {
    zu_seed_random(99);
    std::set<int> seen;
    for (int i = 0; i < 10000 && seen.size() < 10; ++i) seen.insert(zu_random(10));
    EXPECT_EQ(10u, seen.size());
}

std::vector<int> draws_after(uint32_t seed) {
    zu_seed_random(seed);
    std::vector<int> v;
    for (int i = 0; i < 16; ++i) v.push_back(zu_random(1 << 20));
    return v;
}

TEST(RandomTest, SeedZeroIsProcessIdTimesTimeAndIsAnswered) {
    EXPECT_EQ(draws_after(7), draws_after(7));
    EXPECT_NE(draws_after(7), draws_after(8));

    uint32_t pid = static_cast<uint32_t>(getpid());
    uint32_t t0 = static_cast<uint32_t>(time(nullptr));
    uint32_t used = zu_seed_random(0);
    uint32_t t1 = static_cast<uint32_t>(time(nullptr));
    EXPECT_TRUE(used == pid * t0 || used == pid * t1) << used;
    EXPECT_EQ(42u, zu_seed_random(42));
    // The answered seed reproduces what seeding with 0 gave.
    uint32_t s = zu_seed_random(0);
    std::vector<int> v;
    for (int i = 0; i < 16; ++i) v.push_back(zu_random(1 << 20));
    EXPECT_EQ(v, draws_after(s));
}

TEST(RandomTest, RandomAboveIsTheFractionAgainstP) {
    zu_seed_random(5);
    int above_half = 0;
    for (int i = 0; i < 4000; ++i) {
        EXPECT_FALSE(zu_random_above(1.0));   // the fraction never exceeds 1
        EXPECT_TRUE(zu_random_above(-0.01));  // nor goes below 0
        if (zu_random_above(0.5)) ++above_half;
    }
    EXPECT_GT(above_half, 0);
    EXPECT_LT(above_half, 4000);
}

TEST(RandomTest, StrongBytesFillTheBuffer) {
    unsigned char a[64], b[64];
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    ASSERT_TRUE(zu_strong_random_bytes(a, sizeof a));
    ASSERT_TRUE(zu_strong_random_bytes(b, sizeof b));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    unsigned char zero[64] = {};
    EXPECT_NE(0, std::memcmp(a, zero, sizeof a));
    EXPECT_TRUE(zu_strong_random_bytes(nullptr, 0));
    // A large request arrives in pieces and is still filled completely.
    std::vector<unsigned char> big(1 << 22, 0);
    ASSERT_TRUE(zu_strong_random_bytes(big.data(), big.size()));
    std::vector<unsigned char> tail_zero(4096, 0);
    EXPECT_NE(0, std::memcmp(big.data() + big.size() - 4096, tail_zero.data(), 4096));
}

// The strong source is not the seeded generator: reseeding does not repeat it.
TEST(RandomTest, StrongBytesIgnoreTheSeed) {
    unsigned char a[32], b[32];
    zu_seed_random(3);
    ASSERT_TRUE(zu_strong_random_bytes(a, sizeof a));
    zu_seed_random(3);
    ASSERT_TRUE(zu_strong_random_bytes(b, sizeof b));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
}

} // namespace
