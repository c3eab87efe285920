/*
 * Checks the bytes that the field writers and the list savers of Serializable put into a RAM file.
 * Single fields are compared with Python's struct packing, lists with fixed hex. Small Item
 * objects serve as list members: one fails on purpose, and others read the mutex depth while they
 * write, which shows whether the saver held the lock.
 */
#include "meta/serializable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/list.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "zumin/file/file.h"

namespace {

// An item that writes one byte, or fails; it notes whether the list's
// mutex was held while it wrote.
struct Item : Serializable {
    Item(char b, bool ok, LLsafe* watched = nullptr) : byte(b), good(ok), list(watched) {}
    bool write(zu_file* f) {
        if (list) lockedDepth = list->mutex.depth();
        return good && writeU8(f, static_cast<uint8_t>(byte));
    }
    bool toNetwork(zu_file* f) override { return write(f); }
    bool fromNetwork(zu_file*) override { return false; }
    bool toDisk(zu_file* f) override { return write(f); }
    bool fromDisk(zu_file*) override { return false; }
    int byteSize() override { return 1; }

    char byte;
    bool good;
    LLsafe* list;
    // Stays at -1 until a write looks at the mutex, so a write that never ran differs from one at
    // depth 0.
    int lockedDepth = -1;
};

// tell() serves as the length, so the file must still stand at the end of what was written.
std::string bytesOf(zuSelfCleaningRamFile& f) { return std::string(f.memory_at(0), f.tell()); }

TEST(SerializableTest, FieldWritersMatchStruct) {
    zuSelfCleaningRamFile f(1, 64);
    ASSERT_TRUE(writeU8(&f, 0xAB));
    ASSERT_TRUE(writeU16(&f, 0x1234));
    ASSERT_TRUE(writeU32(&f, 0xDEADBEEF));
    ASSERT_TRUE(writeU64(&f, 0x0102030405060708ULL));
    ASSERT_TRUE(writeFloat(&f, -2.5f));
    ASSERT_TRUE(writeBytes(&f, "xy", 2));
    ASSERT_TRUE(writeBytes(&f, nullptr, 0));
    // The < packs little-endian without padding, giving 1+2+4+8+4+2 = 21 bytes; the empty
    // writeBytes call must add none.
    std::string expected = vxtest::py_pack(
        "<BHIQf2s", {"0xAB", "0x1234", "0xDEADBEEF", "0x0102030405060708", "-2.5", "s:xy"});
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(bytesOf(f)));
    char area[3];
    zu_ram_file_class full(area, 3, 0);
    EXPECT_FALSE(writeU32(&full, 1));
    EXPECT_FALSE(writeU8(nullptr, 1));
}

TEST(SerializableTest, ListWriters) {
    // Each list starts with its item count, 3 as 03000000, though the second item then fails. The
    // unlocked forms stop there, after 61 for a; the locked ones go on to 63 for c and still
    // answer false.
    struct {
        const char* label;
        bool locked;
        bool network;
        const char* written;  // hex
        bool ok;
        const char* error;
    } cases[] = {
        {"disk", false, false, "03000000" "61", false, "ERROR: Serializable::saveList()3\n"},
        {"network", false, true, "03000000" "61", false, "ERROR: Serializable::saveList()3\n"},
        // The locked forms write every item they can.
        {"locked disk", true, false, "03000000" "6163", false, "ERROR: Serializable::saveList()\n"},
        {"locked network", true, true, "03000000" "6163", false, "ERROR: Serializable::saveList()2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vxtest::CaptureUI ui;
        LLsafe list;
        Item a('a', true, &list), b('b', false), d('c', true, &list);
        list.append(static_cast<Serializable*>(&a));
        list.append(static_cast<Serializable*>(&b));
        list.append(static_cast<Serializable*>(&d));
        zuSelfCleaningRamFile f(1, 64);
        bool ok = c.locked ? (c.network ? Serializable::saveListNetworkLocked(&f, &list)
                                        : Serializable::saveListLocked(&f, &list))
                           : (c.network ? Serializable::saveListNetwork(&f, &list)
                                        : Serializable::saveList(&f, &list));
        EXPECT_EQ(c.ok, ok);
        EXPECT_EQ(c.written, vxtest::hex(bytesOf(f)));
        EXPECT_EQ(c.error, ui.errors());
        EXPECT_EQ(c.locked ? 1 : 0, a.lockedDepth);
        EXPECT_EQ(0, list.mutex.depth());
        // Four bytes of count and one per item, 4 + 3 = 7, whether or not an item can be written.
        EXPECT_EQ(7, Serializable::listByteSize(&list));
    }
    LL empty;
    zuSelfCleaningRamFile f(1, 64);
    EXPECT_TRUE(Serializable::saveList(&f, &empty));
    EXPECT_EQ("00000000", vxtest::hex(bytesOf(f)));
    EXPECT_FALSE(Serializable::saveList(nullptr, &empty));
    EXPECT_EQ(4, Serializable::listByteSize(nullptr));
}

} // namespace
