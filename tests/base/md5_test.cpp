/*
 * Holds the MD5 code to digests computed elsewhere: the RFC 1321 strings check the init, update
 * and final sequence, and openssl's output checks whole files written into a sandbox. The strings
 * are fed both whole and in small pieces, so carrying bytes over between updates is tested too.
 * The file and stream tests also keep the failure rule: a false return leaves the caller's buffer
 * as it was.
 */
#include "base/md5.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/reference_digests.h"
#include "tests/support/sandbox.h"

namespace {

// The test suite of RFC 1321, appendix A.5.
const struct {
    const char* text;
    const char* digest;
} kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string hexOf(const uint8_t* d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// The piece size must be above zero, or the loop would not advance. Empty input makes no update
// call, so its digest comes from init and final alone.
std::string md5Hex(const std::string& bytes, int piece) {
    MD5Context ctx;
    md5Init(&ctx);
    for (size_t at = 0; at < bytes.size(); at += piece)
        md5Update(&ctx, bytes.data() + at, static_cast<int>(std::min<size_t>(piece, bytes.size() - at)));
    uint8_t d[16];
    md5Final(&ctx, d);
    return hexOf(d);
}

TEST(Md5Test, Rfc1321TestSuite) {
    for (const auto& c : kRfc1321) {
        EXPECT_EQ(c.digest, md5Hex(c.text, 1 << 20)) << c.text;
        // Seven does not divide MD5's 64-byte block: in the 80-digit text the tenth piece covers
        // bytes 63 to 69 and crosses the block boundary.
        EXPECT_EQ(c.digest, md5Hex(c.text, 7)) << c.text << " in pieces of 7";
    }
}

TEST(Md5Test, UpdateOfNothingChangesNothing) {
    MD5Context ctx;
    md5Init(&ctx);
    md5Update(&ctx, "abc", 0);
    // A negative length must count as nothing, not turn into a huge unsigned size.
    md5Update(&ctx, "abc", -5);
    md5Update(&ctx, "abc", 3);
    uint8_t d[16];
    md5Final(&ctx, d);
    EXPECT_EQ(kRfc1321[2].digest, hexOf(d));
    // md5Final must also wipe the context, so every byte of the struct is read back as zero.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&ctx);
    for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(0, p[i]) << "context byte " << i;
}

class Md5FileTest : public vxtest::SandboxTest {};

TEST_F(Md5FileTest, FileDigestsMatchOpenssl) {
    const size_t lengths[] = {0, 1, 1023, 1024, 1025, 100000};
    std::string data;
    // The pattern repeats every 251 bytes, out of step with power-of-two chunks, so a chunk
    // skipped or read twice changes the digest.
    for (unsigned i = 0; i < 100000; ++i) data += static_cast<char>(i % 251);
    std::vector<std::string> paths;
    for (size_t n : lengths) {
        paths.push_back(path("f" + std::to_string(n)));
        vxtest::write_file(paths.back(), data.substr(0, n));
    }
    std::vector<std::string> expected = vxtest::openssl_digests("md5", paths);
    // The loop below indexes both vectors with the same i, so a size mismatch has to end the test
    // here.
    ASSERT_EQ(paths.size(), expected.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        char out[33];
        // With no terminator in the fill, the comparison holds only if the call writes all 32
        // digits and the closing NUL.
        memset(out, 'x', sizeof out);
        EXPECT_TRUE(md5FileHex(paths[i].c_str(), out));
        EXPECT_EQ(expected[i], std::string(out)) << lengths[i] << " bytes";
    }
}

TEST_F(Md5FileTest, NoDigestLeavesTheBufferUntouched) {
    const std::string untouched(32, '#');
    ::mkdir(path("folder").c_str(), 0755);
    struct {
        const char* what;
        const char* path;
    } cases[] = {
        {"no path", nullptr},
        {"missing file", "missing"},
        {"a folder (its read fails)", "folder"},
    };
    for (const auto& c : cases) {
        char out[33];
        memcpy(out, untouched.c_str(), 33);
        EXPECT_FALSE(md5FileHex(c.path, out)) << c.what;
        EXPECT_EQ(untouched, std::string(out)) << c.what;
    }
}

// A stream that delivers `good` bytes and then fails.
struct FailingCookie {
    size_t left;
};

// Gives short reads until the count is used up, then -1 with errno set. It does not return 0
// there, which stdio would take for a normal end of file.
ssize_t failingRead(void* cookie, char* buf, size_t n) {
    auto* c = static_cast<FailingCookie*>(cookie);
    if (c->left == 0) {
        errno = EIO;
        return -1;
    }
    size_t k = std::min(n, c->left);
    memset(buf, 'a', k);
    c->left -= k;
    return static_cast<ssize_t>(k);
}

TEST(Md5StreamTest, AReadErrorMidStreamGivesNoDigest) {
    // With 0 the first read fails; with the others the error comes after some data has already
    // been delivered.
    for (size_t good : {0, 1000, 5000}) {
        FailingCookie cookie{good};
        cookie_io_functions_t io{};
        io.read = failingRead;
        FILE* f = fopencookie(&cookie, "r", io);
        ASSERT_NE(nullptr, f);
        char out[33] = "unchanged";
        EXPECT_FALSE(md5StreamHex(f, out)) << good << " good bytes";
        EXPECT_STREQ("unchanged", out);
        fclose(f);
    }
}

} // namespace
