/*
 * Checks a packed bit array mainly through the bytes it writes to a stream. Patterns of '0' and
 * '1' become arrays through fromPattern, storedForm turns an array back into bytes, and these are
 * compared with forms built by a Python script or spelled out in hex. The stored form is a
 * two-byte little-endian count, followed for a non-empty array by count / 8 + 1 bit bytes. Other
 * tests cover index limits, filling, copying, cut streams and text.
 */
#include "base/boolarray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/sandbox.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

// The stored forms of bit patterns as Python's struct module builds them.
std::vector<std::string> pythonForms(const std::vector<std::string>& patterns) {
    // The script prints one line of hex per pattern. The checks here are EXPECT because ASSERT
    // can't be used in a function that returns a value, so the caller asserts the number of forms
    // again before indexing them.
    vxtest::ChildResult r = vxtest::run_python("bitfield.py", patterns);
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> forms;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) forms.push_back(vxtest::unhex(line));
    EXPECT_EQ(patterns.size(), forms.size());
    return forms;
}

std::string storedForm(const BoolArray& a) {
    zuSelfCleaningRamFile f(0, 64);
    f.seek(0);
    EXPECT_TRUE(a.write(&f));
    return std::string(f.memory_at(0), f.tell());
}

// Passes one flag byte per bit, so "101" becomes 01 00 01. The size goes along because the flags
// contain zero bytes. The caller owns the array.
BoolArray* fromPattern(const std::string& bits) {
    std::string flags;
    for (char c : bits) flags += c == '1' ? '\x01' : '\0';
    return new BoolArray(flags.data(), static_cast<unsigned>(bits.size()));
}

std::string zu_err_text(const zu_err& e) { return e.message.c_str(); }

TEST(BoolArrayTest, StoredFormMatchesIndependentBytes) {
    const std::vector<std::string> patterns = {
        "", "1", "10000000", "00000001", "101", "1111111111111111",
        "0101010101010101010101010101010101010101010101010101010101010101011",
        "000000001",
    };
    std::vector<std::string> expected = pythonForms(patterns);
    ASSERT_EQ(patterns.size(), expected.size());
    for (size_t i = 0; i < patterns.size(); ++i) {
        const std::string& p = patterns[i];
        std::unique_ptr<BoolArray> a(fromPattern(p));
        std::string form = storedForm(*a);
        EXPECT_EQ(vxtest::hex(expected[i]), vxtest::hex(form)) << "bits '" << p << "'";
        EXPECT_EQ(p.size() / 8 + 3, a->byteSize());

        // And read back.
        zuSelfCleaningRamFile f(0, 64);
        f.seek(0);
        f.write(form.data(), static_cast<unsigned>(form.size()));
        f.seek(0);
        // Starts with another count, so read has to replace the size as well as the bits.
        BoolArray back(3);
        back.read(&f);
        EXPECT_EQ(p.size(), back.count());
        EXPECT_EQ(form, storedForm(back));
    }
}

TEST(BoolArrayTest, SizesOfTheStoredForm) {
    struct {
        unsigned bits;
        size_t stored;  // bytes written
        // This is bits / 8 + 3 even for an empty array: 0 bits store 2 bytes but give 3 here,
        // while 8 bits give 4 in both columns.
        unsigned byteSize;
    } cases[] = {{0, 2, 3}, {1, 3, 3}, {7, 3, 3}, {8, 4, 4}, {15, 4, 4}, {16, 5, 5}};
    for (const auto& c : cases) {
        BoolArray a;
        a.resize(c.bits);
        EXPECT_EQ(c.stored, storedForm(a).size()) << c.bits;
        EXPECT_EQ(c.byteSize, a.byteSize()) << c.bits;
    }
}

TEST(BoolArrayTest, BitZeroIsTheLowBitOfByteZero) {
    BoolArray a(16);
    a.set(0, true);
    a.set(9, true);
    // Count 16 is 10 00, bit 0 gives 01, bit 9 is bit 1 of the second byte and gives 02, and 16 /
    // 8 + 1 = 3 bit bytes leave a last 00.
    EXPECT_EQ(vxtest::unhex("1000" "0102" "00"), storedForm(a));
    EXPECT_TRUE(a.get(0));
    EXPECT_FALSE(a.get(1));
    EXPECT_TRUE(a.get(9));
    a.set(0, false);
    EXPECT_FALSE(a.get(0));
}

TEST(BoolArrayTest, IndexesAtOrBeyondTheCountRaise) {
    BoolArray a(8);
    BoolArray none;
    struct {
        BoolArray* array;
        unsigned index;
    } cases[] = {{&a, 8}, {&a, 9}, {&a, 0xFFFFFFFFu}, {&none, 0}};
    for (const auto& c : cases) {
        try {
            c.array->get(c.index);
            ADD_FAILURE() << "get(" << c.index << ") did not raise";
        } catch (const zu_err& e) {
            EXPECT_EQ("boolarray out of bounds", zu_err_text(e));
        }
        EXPECT_THROW(c.array->set(c.index, true), zu_err);
    }
    EXPECT_NO_THROW(a.set(7, true));
}

TEST(BoolArrayTest, SetAllFillsTheWholeBuffer) {
    BoolArray a(3);
    a.setAll(true);
    // Three bits take one byte, and the fill also sets its five unused bits, which are then
    // stored: ff, not 07.
    EXPECT_EQ(vxtest::unhex("0300" "ff"), storedForm(a));
    EXPECT_TRUE(a.allEqual(true));
    a.setAll(false);
    EXPECT_EQ(vxtest::unhex("0300" "00"), storedForm(a));
    EXPECT_TRUE(a.allEqual(false));

    BoolArray empty;
    empty.setAll(true);  // nothing to fill
    EXPECT_EQ(vxtest::unhex("0000"), storedForm(empty));
    EXPECT_TRUE(empty.allEqual(true));
    EXPECT_TRUE(empty.allEqual(false));
}

TEST(BoolArrayTest, CopyFrom) {
    std::unique_ptr<BoolArray> source(fromPattern("1100101"));
    // Larger than the source, so the copy must also bring the count from 40 down to 7.
    BoolArray a(40);
    a.copyFrom(source.get());
    EXPECT_EQ(storedForm(*source), storedForm(a));
    a.copyFrom(&a);  // itself: unchanged
    EXPECT_EQ(storedForm(*source), storedForm(a));

    a.copyFrom(nullptr);  // no source: all clear, count kept
    EXPECT_EQ(7u, a.count());
    EXPECT_TRUE(a.allEqual(false));

    BoolArray none;
    a.copyFrom(&none);
    EXPECT_EQ(0u, a.count());
    EXPECT_EQ(vxtest::unhex("0000"), storedForm(a));
}

TEST(BoolArrayTest, ReadOfAShortStream) {
    // The count is cut: "read_16 error", and the old bits stay.
    std::unique_ptr<BoolArray> a(fromPattern("1"));
    char one = 5;
    zu_ram_file_class cut(&one, 1, 0);
    EXPECT_THROW(a->read(&cut), zu_err);
    EXPECT_EQ(1u, a->count());
    EXPECT_TRUE(a->get(0));

    // The bit bytes are cut: the missing bytes read 0.
    char form[] = {20, 0, '\xff'};
    zu_ram_file_class part(form, sizeof form, 0);
    a->read(&part);
    // The count is taken over although its bits are incomplete: 20 bits need 20 / 8 + 1 = 3 bytes,
    // and the stream held one.
    EXPECT_EQ(20u, a->count());
    EXPECT_EQ(vxtest::unhex("1400" "ff0000"), storedForm(*a));
}

TEST(BoolArrayTest, TextShowsBitZeroFirst) {
    std::unique_ptr<BoolArray> a(fromPattern("1101"));
    char buf[10];
    a->toText(buf, 9);
    EXPECT_STREQ("1101", buf);
    // The limit leaves out the terminator: 2 gives two characters, so the buffer needs one byte
    // more than the limit.
    a->toText(buf, 2);
    EXPECT_STREQ("11", buf);
}

TEST(BoolArrayTest, RandomizeDrawsBothValues) {
    BoolArray a(300);
    a.randomize();
    EXPECT_EQ(300u, a.count());
    EXPECT_FALSE(a.allEqual(true));
    EXPECT_FALSE(a.allEqual(false));
}

} // namespace
