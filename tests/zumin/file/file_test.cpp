/*
 * Tests the RAM file, the typed read helpers, write_fill() and the buffered file laid over another
 * stream. The RAM file comes first because the later tests build on it, as inner stream, as model
 * to compare with, and as base of two doubles that record or refuse writes. Data written to a
 * buffered file may wait in its buffer, so the tests flush it before they look at the inner
 * stream. Errors show in two ways: the read helpers throw, while write() and read() return a count
 * or -1.
 */
#include "zumin/file/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "zumin/error.h"

namespace {

// Reads the whole file from its start and leaves the position at the end, so the caller's own
// position is lost.
std::string contents(zu_file& f) {
    unsigned n = f.size();
    std::string s(n, '\0');
    f.seek(0);
    if (n) f.readAll(&s[0], n);
    return s;
}

TEST(RamFileTest, FreshSelfCleaningFileHoldsOneZeroByte) {
    zuSelfCleaningRamFile f(0, 1024);
    EXPECT_EQ(1u, f.size());
    EXPECT_EQ(0u, f.tell());
    EXPECT_EQ(0, *f.memory_at(0));
    EXPECT_EQ(10, f.write("0123456789", 10));
    // The first write starts at 0 and replaces the initial zero byte, so the size is 10 and not
    // 11.
    EXPECT_EQ(10u, f.size());
}

TEST(RamFileTest, FixedBufferCutsWritesAndSeeks) {
    char area[4];
    // With an increment of 0 the file can't grow: 4 of 6 bytes are taken, the next write returns 0
    // rather than -1, and a seek to 100 stops at 4.
    zu_ram_file_class f(area, 4, 0);
    EXPECT_EQ(4, f.write("abcdef", 6));
    EXPECT_EQ(0, f.write("g", 1));
    EXPECT_EQ(4u, f.seek(100));
    EXPECT_EQ(0, memcmp(area, "abcd", 4));
}

TEST(RamFileTest, GrowsByWholeIncrements) {
    struct {
        unsigned write;
        unsigned capacity;
    } cases[] = {{5, 26}, {20, 42}, {2, 10}, {18, 26}, {19, 42}};
    // Each file starts with room for 10, grows in steps of 16 and is written from position 8.
    // Writing 5 ends at 13 and needs one step, 26; 20 ends at 28 and needs two, 42. Writing 2 or
    // 18 ends exactly at 10 or 26 and adds no step, while 19 ends at 27 and does.
    for (const auto& c : cases) {
        zuSelfCleaningRamFile f(10, 16);
        f.seek(8);
        std::string data(c.write, 'x');
        EXPECT_EQ(static_cast<int>(c.write), f.write(data.data(), c.write));
        EXPECT_EQ(c.capacity, f.capacity()) << "write of " << c.write;
    }
}

TEST(RamFileTest, NeverWrittenBytesReadZero) {
    zuSelfCleaningRamFile f(4, 512);
    f.seek(0);
    f.write("ab", 2);
    f.seek(3000);  // past the capacity: grows, the gap reads 0
    f.write("z", 1);
    std::string all = contents(f);
    ASSERT_EQ(3001u, all.size());
    EXPECT_EQ("ab", all.substr(0, 2));
    EXPECT_EQ(std::string(2998, '\0'), all.substr(2, 2998));
    EXPECT_EQ('z', all[3000]);
}

TEST(RamFileTest, ReadStopsAtTheDataLength) {
    char area[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    zu_ram_file_class f(area, 6, 0);
    char out[10];
    f.seek(4);
    EXPECT_EQ(2, f.read(out, 10));
    EXPECT_EQ(0, f.read(out, 10));
    zu_ram_file_class empty(nullptr, 0, 0);
    EXPECT_EQ(0, empty.read(out, 1));
    EXPECT_EQ(0u, empty.seek(5));
    EXPECT_EQ(nullptr, empty.memory_at(0));
    // The clone takes over the position, 6 after the reads above, and belongs to the caller.
    zu_ram_file_class* copy = f.clone();
    EXPECT_EQ(6u, copy->tell());
    delete copy;
}

TEST(ReadHelpersTest, LittleEndianValuesMatchPythonStruct) {
    std::string bytes = vxtest::py_pack(
        "<BHIQf", {"0xab", "0x1234", "0xdeadbeef", "0x0102030405060708", "1.5"});
    // The "<" format adds no padding: 1 + 2 + 4 + 8 + 4 = 19. The five reads use up the data, so
    // one more must throw.
    ASSERT_EQ(19u, bytes.size());
    zu_ram_file_class f(&bytes[0], static_cast<unsigned>(bytes.size()), 0);
    EXPECT_EQ(0xab, f.read_8());
    EXPECT_EQ(0x1234, f.read_16());
    EXPECT_EQ(0xdeadbeefu, f.read_32());
    EXPECT_EQ(0x0102030405060708ull, f.read_64());
    EXPECT_EQ(1.5f, f.read_float());
    EXPECT_THROW(f.read_8(), zu_err);
}

TEST(ReadHelpersTest, ShortReadsRaiseTheirOwnErrors) {
    struct {
        int which;
        unsigned available;
        const char* text;
        int line;
    } cases[] = {
        {8, 0, "read_8 error", 33},  {16, 1, "read_16 error", 99}, {32, 3, "read_32 error", 119},
        {64, 7, "readAll error", 46},
    };
    // Each file is one byte short of what its read needs. read_64() has no text of its own and
    // reports the error of readAll(). The line numbers are compared exactly, so changing one in
    // the library fails this test.
    for (const auto& c : cases) {
        char area[8] = {};
        zu_ram_file_class f(area, c.available, 0);
        try {
            switch (c.which) {
            case 8: f.read_8(); break;
            case 16: f.read_16(); break;
            case 32: f.read_32(); break;
            default: f.read_64(); break;
            }
            ADD_FAILURE() << c.text;
        } catch (zu_err& e) {
            EXPECT_STREQ(c.text, e.message.c_str());
            const char* file;
            int line;
            zu_get_error_location(&file, &line);
            EXPECT_STREQ("zumin/file/file", file);
            EXPECT_EQ(c.line, line);
        }
    }
}

// Records the size of every write it is given.
class CountingFile : public zu_ram_file_class {
public:
    CountingFile() : zu_ram_file_class(nullptr, 0, 4096) {}
    // The base class is also used over arrays on the stack, so the buffer it grew for this object
    // is freed here.
    ~CountingFile() override { free(buffer_); }
    int write(const void* buf, unsigned n) override {
        // The size is recorded before the failure check, so a refused write is counted too. With
        // fail_after at 1 the first write passes and the second returns -1; a negative value turns
        // failures off.
        pieces.push_back(n);
        if (fail_after >= 0 && static_cast<int>(pieces.size()) > fail_after) return -1;
        return zu_ram_file_class::write(buf, n);
    }
    std::vector<unsigned> pieces;
    int fail_after = -1;
};

TEST(WriteFillTest, WritesPiecesOfAtMost1024Bytes) {
    CountingFile f;
    EXPECT_TRUE(f.write_fill(0, 2500));
    EXPECT_EQ((std::vector<unsigned>{1024, 1024, 452}), f.pieces);
    EXPECT_EQ(2500u, f.size());
    CountingFile failing;
    failing.fail_after = 1;
    EXPECT_FALSE(failing.write_fill('x', 2500));
}

// The buffered file must read back what a plain RAM file would hold after
// the same writes and seeks.
TEST(BufferedFileTest, MatchesAPlainFileUnderRandomUse) {
    // The fixed seed makes a failing step repeatable.
    std::mt19937 rng(7);
    for (int buffer_size : {1, 7, 64, 1000}) {
        auto* inner = new zuSelfCleaningRamFile(0, 256);
        inner->seek(0);
        zuSelfCleaningRamFile model(0, 256);
        model.seek(0);
        {
            zu_buffered_file_class f(inner, buffer_size, 0);
            for (int step = 0; step < 400; ++step) {
                unsigned end = model.size();
                // The position may equal the end but never lies past it, so writes overwrite,
                // straddle the end or append, and reads can come back short or empty.
                unsigned at = std::uniform_int_distribution<unsigned>(0, end)(rng);
                f.seek(at);
                model.seek(at);
                if (rng() % 2) {
                    std::string data(std::uniform_int_distribution<int>(1, 90)(rng), 'a');
                    for (auto& ch : data) ch = static_cast<char>('a' + rng() % 26);
                    ASSERT_EQ(static_cast<int>(data.size()),
                              f.write(data.data(), static_cast<unsigned>(data.size())));
                    model.write(data.data(), static_cast<unsigned>(data.size()));
                } else {
                    char a[100], b[100];
                    unsigned n = std::uniform_int_distribution<unsigned>(1, 100)(rng);
                    int got = f.read(a, n);
                    int want = model.read(b, n);
                    ASSERT_EQ(want, got) << "buffer " << buffer_size << " step " << step;
                    ASSERT_EQ(0, memcmp(a, b, static_cast<size_t>(got)));
                }
            }
            // Bytes may still be waiting in the buffer; without the flush the inner file could
            // lack the last writes.
            f.flush();
            ASSERT_EQ(contents(model), contents(*inner));
        }
    }
}

// Takes at most limit bytes per write, and after refuse_after bytes in all
// fails every write.
class ShortWritingFile : public zu_ram_file_class {
public:
    ShortWritingFile(unsigned limit, unsigned refuse_after)
        : zu_ram_file_class(nullptr, 0, 4096), limit_(limit), refuse_after_(refuse_after) {}
    ~ShortWritingFile() override { free(buffer_); }
    int write(const void* buf, unsigned n) override {
        if (taken_ >= refuse_after_) return -1;
        // The smallest of three limits wins: with limit_ 5 and refuse_after_ 23, a write of 11
        // bytes when 21 are taken accepts 2, and the one after it returns -1.
        unsigned take = std::min({n, limit_, refuse_after_ - taken_});
        taken_ += take;
        return zu_ram_file_class::write(buf, take);
    }

private:
    unsigned limit_;
    unsigned refuse_after_;
    unsigned taken_ = 0;
};

std::string lettersOf(size_t n) {
    std::string s(n, 0);
    // Each run of 26 starts one character further on, 'a' at 0 and 'b' at 26, and the pattern
    // repeats only after 182 bytes. A block that lands 26 bytes off therefore shows up in the
    // comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26 + (i / 26) % 7);
    return s;
}

// A short inner write moves the buffer on by what it took: every byte
// lands once, in its place, whatever the inner stream takes at a time.
TEST(BufferedFileTest, ShortInnerWritesLandEveryByteOnce) {
    const std::string data = lettersOf(5000);
    for (unsigned buffer_size : {1u, 16u, 1000u}) {
        for (unsigned limit : {1u, 3u, 999u}) {
            auto* inner = new ShortWritingFile(limit, UINT32_MAX);
            inner->seek(0);
            zu_buffered_file_class f(inner, static_cast<int>(buffer_size), 0);
            // Pieces of 77 bytes don't line up with buffers of 16 or 1000, so writes cross the
            // buffer's edge at changing places; the last piece is 72 bytes.
            for (size_t at = 0; at < data.size(); at += 77) {
                unsigned n = static_cast<unsigned>(std::min<size_t>(77, data.size() - at));
                ASSERT_EQ(static_cast<int>(n), f.write(data.data() + at, n)) << buffer_size << "/" << limit;
            }
            // Over written bytes, then past the end again.
            f.seek(100);
            ASSERT_EQ(5, f.write("HELLO", 5));
            f.seek(5000);
            ASSERT_EQ(3, f.write("END", 3));
            f.flush();
            EXPECT_FALSE(f.failed());
            std::string want = data + "END";
            want.replace(100, 5, "HELLO");
            EXPECT_EQ(want, contents(*inner)) << buffer_size << "/" << limit;
        }
    }
}

// When the inner stream refuses, the write that needed it fails, so does
// every later one, and nothing is written twice.
TEST(BufferedFileTest, FailedInnerWriteReachesTheCaller) {
    // In the second case 10 bytes wait after write 0, and write 1 makes 20, so 16 go out and 4
    // stay. Write 2 makes 14, and write 3 needs the second write-out, which is refused. In the
    // last case all 50 bytes fit into the buffer of 64, so no write can fail.
    const struct {
        unsigned buffer_size;
        unsigned limit;         // bytes the inner stream takes per write
        unsigned refuse_after;  // bytes it takes in all
        int first_failing;      // the first write of 10 bytes that fails
    } cases[] = {
        {4, 100, 0, 0},
        {16, 100, 16, 3},  // the second write-out refused
        {16, 5, 23, 3},    // short writes, then refused half-way through a write-out
        {64, 7, 40, -1},   // only the final flush fails
    };
    const std::string data = lettersOf(50);
    for (const auto& c : cases) {
        auto* inner = new ShortWritingFile(c.limit, c.refuse_after);
        inner->seek(0);
        zu_buffered_file_class f(inner, static_cast<int>(c.buffer_size), 0);
        int failed_at = -1;
        for (int i = 0; i < 5; ++i) {
            int w = f.write(data.data() + 10 * i, 10);
            if (failed_at < 0 && w != 10) failed_at = i;
            // Once a write has failed, the later ones must return -1 as well, even where the
            // buffer might have room.
            if (failed_at >= 0) {
                EXPECT_EQ(-1, w) << c.buffer_size << " write " << i;
            }
        }
        EXPECT_EQ(c.first_failing, failed_at) << c.buffer_size;
        // The last case needs this flush to meet the refusal, after 40 of its 50 bytes. The
        // failure then sticks, and reads return -1 too.
        f.flush();
        EXPECT_TRUE(f.failed()) << c.buffer_size;
        char byte;
        EXPECT_EQ(-1, f.read(&byte, 1)) << c.buffer_size;
        // What reached the inner stream is a prefix: no byte twice.
        EXPECT_EQ(data.substr(0, c.refuse_after), contents(*inner)) << c.buffer_size;
    }
}

} // namespace
