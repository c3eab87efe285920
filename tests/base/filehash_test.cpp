/*
 * Checks MD4 hashing of files, whole, by range and in parts, against outside tools and against
 * md4Buffer. A file of several parts gets the MD4 of its part digests joined in order, and those
 * digests are handed out through a list whose entries the caller deletes; a one-part file gets its
 * plain MD4 and lists nothing. Failures are produced by two streams, one put in place of a real
 * disk file through the open hook and one held in memory. Marker digests show that a failed hash
 * leaves the caller's value alone.
 */
#include "base/filehash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/list.h"
#include "base/md4.h"
#include "tests/support/captured_output.h"
#include "tests/support/reference_digests.h"
#include "tests/support/sandbox.h"
#include "zumin/error.h"
#include "zumin/file/linux/open.h"

namespace {

// The MD4 of zero bytes, expected for an empty range and for a chunk read at the end of a stream.
const std::string kEmptyMd4 = "31d6cfe0d16ae931b73c59d7e0c089c0";

// Patterned (not sparse) contents, so that equal parts cannot hide a mix-up.
std::string pattern(size_t n, size_t offset = 0) {
    // A byte depends only on i + offset, so a shorter pattern is a prefix of a longer one. Tests
    // use this to compare a stream with the start of another pattern. The multiplication wraps at
    // 32 bits, which is why the index is narrowed first.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        uint32_t x = static_cast<uint32_t>(i + offset) * 2654435761u;
        s[i] = static_cast<char>(x >> 24 ^ x >> 11);
    }
    return s;
}

// Empties the list from the front, so the hex strings keep the order of the parts. The list does
// not delete the hashes, so this also serves as its cleanup.
std::vector<std::string> takeHexes(LL* list) {
    std::vector<std::string> hexes;
    while (Hash128* h = static_cast<Hash128*>(list->removeAt(0))) {
        hexes.push_back(h->toHexString());
        delete h;
    }
    return hexes;
}

class FileHashTest : public vxtest::SandboxTest {};

TEST_F(FileHashTest, ChunkedHashMatchesIndependentTools) {
    // The sizes sit on both sides of a part border. A file of exactly one part counts as one part
    // and lists nothing; one byte more makes two parts, the second of them a single byte.
    const unsigned part = kPartSize;
    struct {
        size_t size;
        size_t parts;  // part hashes listed (none for a one-part file)
        bool rhashAgrees;  // rhash adds an empty part after an exact multiple
    } cases[] = {
        {1, 0, true},
        {part, 0, false},
        {part + 1ul, 2, true},
        {2ul * part, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        std::string data = pattern(c.size);
        std::string file = path("file");
        vxtest::write_file(file, data);

        Hash128 digest;
        LL list;
        // ASSERT, because the digest and the list are only worth comparing after a success.
        ASSERT_TRUE(md4FileChunks(&digest, file.c_str(), kPartKiB, &list));
        std::vector<std::string> listed = takeHexes(&list);
        ASSERT_EQ(c.parts, listed.size());

        if (c.parts == 0) {
            // One part: the plain MD4 of the file.
            EXPECT_EQ(vxtest::openssl_digest("md4", file), digest.toHexString());
        } else {
            // Several: each part's MD4, and the MD4 of those digests in order.
            std::vector<std::string> partFiles;
            for (size_t p = 0; p < c.parts; ++p) {
                partFiles.push_back(path("part" + std::to_string(p)));
                // substr stops at the end of the data, so the last part file may be shorter than a
                // part.
                vxtest::write_file(partFiles.back(), data.substr(p * part, part));
            }
            EXPECT_EQ(vxtest::openssl_digests("md4", partFiles), listed);
            // The outer MD4 runs over the raw 16-byte digests, not over their hex text, so each
            // pair of digits is turned back into one byte: "ff" becomes 255 and then the byte ff.
            // Two parts give 32 bytes.
            std::string joined;
            for (const std::string& h : listed)
                for (size_t i = 0; i < 32; i += 2) joined += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
            vxtest::write_file(path("joined"), joined);
            EXPECT_EQ(vxtest::openssl_digest("md4", path("joined")), digest.toHexString());
        }
        // After an exact multiple of the part size the two results must differ, so the table pins
        // down that difference as well as the agreement.
        std::string rhash = vxtest::rhash_ed2k(file);
        if (c.rhashAgrees)
            EXPECT_EQ(rhash, digest.toHexString());
        else
            EXPECT_NE(rhash, digest.toHexString());
    }
}

TEST_F(FileHashTest, NoHashForEmptyOrMissingFiles) {
    vxtest::write_file(path("empty"), "");
    // A recognisable value that no failed call may overwrite.
    const Hash128 marker = Hash128::fromHex("0123456789abcdef0123456789abcdef");
    for (const char* name : {"empty", "missing"}) {
        Hash128 digest = marker;
        LL list;
        EXPECT_FALSE(md4FileChunks(&digest, path(name).c_str(), kPartKiB, &list)) << name;
        // A failure leaves no part hashes behind for the caller to delete.
        EXPECT_EQ(0, list.count()) << name;
        EXPECT_TRUE(digest.equals(marker)) << name;
    }
}

TEST_F(FileHashTest, SmallChunksAndWholeFiles) {
    // With 1 KiB chunks a 2,500-byte file has three parts: 1024, 1024, 452.
    std::string data = pattern(2500);
    vxtest::write_file(path("f"), data);
    vxtest::write_file(path("p0"), data.substr(0, 1024));
    vxtest::write_file(path("p1"), data.substr(1024, 1024));
    // The remaining 452 bytes.
    vxtest::write_file(path("p2"), data.substr(2048));
    Hash128 digest;
    LL list;
    ASSERT_TRUE(md4FileChunks(&digest, path("f").c_str(), 1, &list));
    EXPECT_EQ(vxtest::openssl_digests("md4", {path("p0"), path("p1"), path("p2")}), takeHexes(&list));

    // The whole-file hash takes no notice of parts: the same 2,500 bytes give their plain MD4
    // here.
    Hash128 whole;
    EXPECT_TRUE(md4File(&whole, path("f").c_str()));
    EXPECT_EQ(vxtest::openssl_digest("md4", path("f")), whole.toHexString());
    EXPECT_FALSE(md4File(&whole, path("missing").c_str()));
}

// A disk file whose reads fail once `good` bytes have been delivered.
class FailingFile : public zu_unix_file_class {
public:
    // The budget is counted in bytes delivered, not in calls, so the failure comes at the same
    // offset whatever buffer size the reader uses.
    FailingFile(int fd, unsigned good) : zu_unix_file_class(fd), left_(good) {}
    int read(void* buf, unsigned n) override {
        if (left_ == 0) return -1;
        // The request is cut to the budget. With 100 good bytes, a read of 4096 returns at most
        // 100, and once those are used up the next read returns -1.
        int got = zu_unix_file_class::read(buf, n < left_ ? n : left_);
        // An end of file or an error from the real read uses up nothing, and a negative result
        // must not be subtracted from an unsigned count.
        if (got > 0) left_ -= static_cast<unsigned>(got);
        return got;
    }

private:
    unsigned left_;
};

// Handed over in a global because the hook function has no parameter for it. It is copied into
// each new file, so every open starts with the full budget.
unsigned g_goodBytes;
// Ignores the mode argument and opens for reading only. A file that can't be opened gives null.
zu_unix_file_class* openFailing(const char* path, int) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? nullptr : new FailingFile(fd, g_goodBytes);
}

// Installs the failing open for one scope. The destructor clears the hook, so later tests open
// real files even after an early return. It sets null and does not restore an earlier hook, so two
// of these must not be nested.
struct OpenHook {
    explicit OpenHook(unsigned good) {
        g_goodBytes = good;
        zu_open_before = openFailing;
    }
    ~OpenHook() { zu_open_before = nullptr; }
};

TEST_F(FileHashTest, AReadErrorFailsTheHash) {
    std::string file = path("f");
    vxtest::write_file(file, pattern(kPartSize + 5000));
    const Hash128 marker = Hash128::fromHex("0123456789abcdef0123456789abcdef");
    // In the first part, exactly at the part border, and in the second part.
    for (unsigned good : {0u, 100u, kPartSize, kPartSize + 10}) {
        // Lives for one round, so the next budget gets its own hook.
        OpenHook hook(good);
        Hash128 digest = marker;
        LL list;
        EXPECT_FALSE(md4FileChunks(&digest, file.c_str(), kPartKiB, &list)) << good;
        // With kPartSize good bytes the first part is read completely before the error, and still
        // its hash must not remain in the list.
        EXPECT_EQ(0, list.count()) << good;
        EXPECT_TRUE(digest.equals(marker)) << good;
        EXPECT_FALSE(md4File(&digest, file.c_str())) << good;
        EXPECT_TRUE(digest.equals(marker)) << good;
    }
}

// A stream of `size` patterned bytes that fails after `good` of them, with a
// seek that can refuse.
class ScriptedFile : public zu_file {
public:
    ScriptedFile(unsigned size, unsigned good, bool seekWorks)
        : data_(pattern(size)), good_(good), seekWorks_(seekWorks) {}
    int read(void* buf, unsigned n) override {
        // Fails only while data is left. With good equal to size there is no failure, and the end
        // is reported as 0 bytes.
        if (pos_ >= good_ && pos_ < data_.size()) return -1;
        unsigned k = std::min<unsigned>(n, static_cast<unsigned>(data_.size()) - pos_);
        // Stops exactly at the failing offset, so the good bytes before it are delivered first and
        // the error comes with the next call.
        k = std::min(k, pos_ < good_ ? good_ - pos_ : k);
        // Readers must loop until they have enough: 2048 bytes arrive as 777, 777 and 494.
        k = std::min(k, 777u);  // short reads on purpose
        memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return static_cast<int>(k);
    }
    int write(const void*, unsigned) override { return -1; }
    unsigned seek(unsigned offset) override {
        // A refused seek leaves the position alone and returns an offset other than the one asked
        // for, which is how the caller can tell.
        if (seekWorks_) pos_ = offset;
        return seekWorks_ ? offset : offset + 1;
    }
    unsigned size() override { return static_cast<unsigned>(data_.size()); }
    unsigned tell() override { return pos_; }

private:
    std::string data_;
    unsigned pos_ = 0;
    unsigned good_;
    bool seekWorks_;
};

TEST(Md4FileRangeTest, RangesOfAnOpenFile) {
    std::string data = pattern(200000);
    // Ranges include start and exclude end: 65535..131073 is 65538 bytes, 199999..200000 is the
    // last byte alone, and 1000..1000 is empty but valid.
    struct {
        unsigned start, end;
        bool ok;
    } cases[] = {
        {0, 200000, true}, {1000, 1000, true}, {65535, 131073, true}, {199999, 200000, true},
        {100, 200001, false},  // past the end of the data
        {500, 400, false},     // end before start
    };
    for (const auto& c : cases) {
        ScriptedFile f(200000, 200000, true);
        const Hash128 marker = Hash128::fromHex("0123456789abcdef0123456789abcdef");
        Hash128 digest = marker;
        EXPECT_EQ(c.ok, md4FileRange(&digest, &f, c.start, c.end)) << c.start << ".." << c.end;
        if (c.ok) {
            Hash128 expected;
            md4Buffer(&expected, data.data() + c.start, c.end - c.start);
            EXPECT_TRUE(digest.equals(expected)) << c.start << ".." << c.end;
        } else {
            // A range that fails, even after reading up to the end of the data, leaves the digest
            // as it was.
            EXPECT_TRUE(digest.equals(marker));
        }
    }
    Hash128 empty;
    ScriptedFile f(10, 10, true);
    EXPECT_TRUE(md4FileRange(&empty, &f, 3, 3));
    EXPECT_EQ(kEmptyMd4, empty.toHexString());
}

TEST(Md4FileRangeTest, FailedSeekOrReadGivesFalse) {
    Hash128 digest;
    ScriptedFile noSeek(1000, 1000, false);
    EXPECT_FALSE(md4FileRange(&digest, &noSeek, 10, 20));
    ScriptedFile failing(100000, 70000, true);
    EXPECT_FALSE(md4FileRange(&digest, &failing, 0, 100000));
    ScriptedFile failingLater(100000, 70000, true);
    // The range ends just where the stream starts failing, so it succeeds only if nothing is read
    // beyond end.
    EXPECT_TRUE(md4FileRange(&digest, &failingLater, 0, 70000));
    Hash128 expected;
    md4Buffer(&expected, pattern(70000).data(), 70000);
    EXPECT_TRUE(digest.equals(expected));
}

TEST(Md4NextChunkTest, ReportsReadErrorsAndTheEnd) {
    ScriptedFile f(5000, 3000, true);
    Hash128 digest;
    // Starts true to show that a good chunk clears it.
    bool failed = true;
    EXPECT_TRUE(md4NextChunk(&digest, &f, 2, &failed));  // 2048 bytes
    EXPECT_FALSE(failed);
    Hash128 expected;
    std::string data = pattern(5000);
    md4Buffer(&expected, data.data(), 2048);
    EXPECT_TRUE(digest.equals(expected));
    EXPECT_TRUE(md4NextChunk(&digest, &f, 2, &failed));  // 952 bytes, then the failure
    // The call returned true because bytes were hashed, yet the chunk is incomplete: 3000 - 2048 =
    // 952 bytes. Callers therefore have to look at failed even after true.
    EXPECT_TRUE(failed);

    // The same 952 bytes, this time before a regular end, so the short chunk is no failure.
    ScriptedFile g(3000, 3000, true);
    EXPECT_TRUE(md4NextChunk(&digest, &g, 2, &failed));
    EXPECT_TRUE(md4NextChunk(&digest, &g, 2, &failed));  // the last 952 bytes
    md4Buffer(&expected, data.data() + 2048, 952);
    EXPECT_TRUE(digest.equals(expected));
    EXPECT_FALSE(md4NextChunk(&digest, &g, 2, &failed));  // the end: MD4 of nothing
    EXPECT_FALSE(failed);
    EXPECT_EQ(kEmptyMd4, digest.toHexString());
}

TEST(Md4CombineTest, OneOrSeveralPartHashes) {
    LL list;
    Hash128 digest;
    EXPECT_FALSE(md4CombineChunks(&digest, 0, &list));

    // With a single part its hash is the result, with no further MD4. The call deletes the object,
    // so this pointer must not be used afterwards.
    Hash128* only = new Hash128(Hash128::fromHex("00112233445566778899aabbccddeeff"));
    list.append(only);
    EXPECT_TRUE(md4CombineChunks(&digest, 1, &list));
    EXPECT_EQ("00112233445566778899aabbccddeeff", digest.toHexString());
    EXPECT_EQ(0, list.count());  // taken off and deleted

    Hash128* a = new Hash128(Hash128::fromHex("00000000000000000000000000000001"));
    Hash128* b = new Hash128(Hash128::fromHex("00000000000000000000000000000002"));
    list.append(a);
    list.append(b);
    EXPECT_TRUE(md4CombineChunks(&digest, 2, &list));
    // Reading a and b after the call is valid only because the list still holds them when there
    // are several parts.
    std::string joined(reinterpret_cast<char*>(a->data), 16);
    joined.append(reinterpret_cast<char*>(b->data), 16);
    Hash128 expected;
    md4Buffer(&expected, joined.data(), 32);
    EXPECT_TRUE(digest.equals(expected));
    EXPECT_EQ(2, list.count());  // the list keeps the part hashes
    // Called just to delete the two hashes.
    takeHexes(&list);
}

TEST_F(FileHashTest, TestFilePrintsWhatCannotBeOpened) {
    vxtest::write_file(path("there"), "abc");
    vxtest::CapturedOutput out;
    md4TestFile("no-such-file");
    md4TestFile(path("there").c_str());
    // The file that opens adds nothing to the output.
    EXPECT_EQ("no-such-file can't be opened\n", out.text());
}

} // namespace
