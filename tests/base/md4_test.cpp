/*
 * Checks MD4 against the RFC 1320 suite and against OpenSSL's digests of generated files, using
 * the string and buffer calls as well as updates and a final step on an MD4Context. It also covers
 * copying a context midway, the zeroing done by md4Final and the printed output.
 */
#include "base/md4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/captured_output.h"
#include "tests/support/reference_digests.h"
#include "tests/support/sandbox.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

// The test suite of RFC 1320, appendix A.5.
const struct {
    // Other tests pick rows by position (0 the empty text, 1 "a", 2 "abc", 4 the lower-case
    // alphabet), so the order of the rows must stay.
    const char* text;
    const char* digest;
} kRfc1320[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"message digest", "d9130a8164549fe818874806e1c7014b"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "043f8582f241db351ce627e153e7f0e4"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
};

std::string md4Hex(const std::string& bytes) {
    Hash128 d;
    md4Buffer(&d, bytes.data(), static_cast<unsigned>(bytes.size()));
    return d.toHexString();
}

TEST(Md4Test, Rfc1320TestSuite) {
    for (const auto& c : kRfc1320) {
        Hash128 d;
        md4String(&d, c.text);
        EXPECT_EQ(c.digest, d.toHexString()) << c.text;
        EXPECT_EQ(c.digest, md4Hex(c.text)) << c.text;
    }
    Hash128 none;
    md4String(&none, nullptr);
    EXPECT_EQ(kRfc1320[0].digest, none.toHexString());
}

class Md4FileTest : public vxtest::SandboxTest {};

// MD4 adds a marker byte and an 8-byte length to the data, so 55 bytes just fill a block (55 + 1 +
// 8 = 64) and 56 need a second. 119 and 120 repeat this one block further on.
TEST_F(Md4FileTest, LengthsAroundTheBlockEdgesMatchOpenssl) {
    // Lengths around the padding limit (56) and the block size (64).
    const unsigned lengths[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 70000};
    std::string data;
    // The product wraps at 32 bits and its top byte is kept, which gives a repeatable, uneven
    // sequence: 0, 158, 60 and so on.
    for (unsigned i = 0; i < 70000; ++i) data += static_cast<char>((i * 2654435761u) >> 24);
    std::vector<std::string> paths;
    for (unsigned n : lengths) {
        paths.push_back(path("data" + std::to_string(n)));
        vxtest::write_file(paths.back(), data.substr(0, n));
    }
    std::vector<std::string> expected = vxtest::openssl_digests("md4", paths);
    ASSERT_EQ(paths.size(), expected.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string bytes = data.substr(0, lengths[i]);
        EXPECT_EQ(expected[i], md4Hex(bytes)) << lengths[i] << " bytes";

        // Fed in uneven pieces, the digest is the same.
        MD4Context ctx;
        // Pieces run 1, 4, 13, 40, 50 and so on: after four of them 58 bytes are in, and the fifth
        // crosses the block edge at 64. at moves by the old step before step changes, and min
        // clips the last piece to what is left.
        for (size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 71 + 1)
            md4Update(&ctx, bytes.data() + at, static_cast<unsigned>(std::min(step, bytes.size() - at)));
        Hash128 d;
        md4Final(&ctx, &d);
        EXPECT_EQ(expected[i], d.toHexString()) << lengths[i] << " bytes in pieces";
    }
}

TEST(Md4Test, CopiedContextGoesOnIndependently) {
    MD4Context ctx;
    md4Update(&ctx, "abcdefghijklm", 13);
    MD4Context copy(ctx);
    // Both contexts hold the same 13 letters of an unfinished block here. Feeding them in turn
    // shows that neither disturbs the other.
    md4Update(&ctx, "nopqrstuvwxyz", 13);
    md4Update(&copy, "nopqrstuvwxyz", 13);
    Hash128 a, b;
    md4Final(&ctx, &a);
    md4Final(&copy, &b);
    EXPECT_EQ(kRfc1320[4].digest, a.toHexString());
    EXPECT_EQ(kRfc1320[4].digest, b.toHexString());
}

TEST(Md4Test, FinalZeroesTheContext) {
    MD4Context ctx;
    md4Update(&ctx, "message digest", 14);
    Hash128 d;
    md4Final(&ctx, &d);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&ctx);
    for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(0, p[i]) << "byte " << i;
    // Init brings it back.
    md4Init(&ctx);
    md4Final(&ctx, &d);
    EXPECT_EQ(kRfc1320[0].digest, d.toHexString());
}

TEST(Md4Test, PrintedForms) {
    vxtest::CapturedOutput out;
    md4PrintString("abc");
    Hash128 d;
    md4String(&d, "a");
    md4PrintDigest(d);
    // md4PrintString ends its line and md4PrintDigest does not, so the output stops right after
    // the second digest.
    EXPECT_EQ(std::string("MD4 (\"abc\") = ") + kRfc1320[2].digest + "\n" + kRfc1320[1].digest, out.text());
}

} // namespace
