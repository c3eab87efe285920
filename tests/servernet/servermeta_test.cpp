// Server records: both byte forms against Python's struct, the fields read
// back from the tags, and the connect rank.
#include "servernet/servermeta.h"

#include <gtest/gtest.h>

#include <string>

#include "meta/tag.h"
#include "zumin/file/file.h"
#include "tests/support/bytes.h"
#include "tests/support/tag_tables.h"

namespace {

using vxtest::py_pack;

class ServerMetaTest : public vxtest::TagTablesTest {};

// The string is built from a pointer and a length, not as C text, because both byte forms can hold
// zero bytes. After the write, tell() gives the number of bytes written.
std::string networkBytes(ServerMeta& record) {
    zuSelfCleaningRamFile out;
    EXPECT_TRUE(record.toNetwork(&out));
    return std::string(out.memory_at(0), out.tell());
}

std::string diskBytes(ServerMeta& record) {
    zuSelfCleaningRamFile out;
    EXPECT_TRUE(record.toDisk(&out));
    return std::string(out.memory_at(0), out.tell());
}

TEST_F(ServerMetaTest, TheNetworkFormStartsWithSixteenZerosThenAddressPortAndTags) {
    ServerMeta record;
    // The first octet sits in the lowest byte, so packing the value little-endian gives C0 A8 01
    // 04, which reads as 192, 168, 1, 4.
    record.address = 0x0401A8C0;  // 192.168.1.4
    record.port = 4661;
    record.setOrAddTag("\x01", "Big", MetaTag::kString);
    // Tag: type 2, name string16 "\x01", value string16 "Big".
    std::string expected = py_pack("<16xIHI BH1s H3s", {"0x0401A8C0", "4661", "1", "2", "1", "x:01", "3", "s:Big"});
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(networkBytes(record)));
    // byteSize counts the network form: 16 reserved bytes, 4 of address, 2 of port and 4 of tag
    // count make 26, then 4 for the tag's type and name and 5 for its value, 35 in all.
    EXPECT_EQ(static_cast<int>(expected.size()), record.byteSize());
}

TEST_F(ServerMetaTest, TheDiskFormStoresTheFailCountInTag13) {
    ServerMeta record;
    record.address = 0x0100007F;
    record.port = 4242;
    // No tag is added by hand: the plain field alone makes toDisk write an int tag named 0x0d, and
    // the tag count of 1 includes it.
    record.failCount = 3;
    std::string expected = py_pack("<IHI BH1si", {"0x0100007F", "4242", "1", "3", "1", "x:0d", "3"});
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(diskBytes(record)));
}

TEST_F(ServerMetaTest, TheNetworkFormLeavesThePasswordOut) {
    ServerMeta record;
    record.address = 0x0401A8C0;
    record.port = 4661;
    record.setOrAddTag("password", "sesame", MetaTag::kString);
    // The tag count has to be 0, not 1: it counts the tags written, not those held, or a reader
    // would look for a tag that never comes. byteSize follows the same rule and gives 26.
    std::string expected = py_pack("<16xIHI", {"0x0401A8C0", "4661", "0"});
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(networkBytes(record)));
    EXPECT_EQ(static_cast<int>(expected.size()), record.byteSize());
    EXPECT_NE(nullptr, record.findTag("password"));  // the record keeps it
    EXPECT_NE(std::string::npos, diskBytes(record).find("sesame"));
}

TEST_F(ServerMetaTest, ANetworkReadNeverSetsTheLocalTags) {
    // Priority 2, fail history 4, ping 9 and a password from outside, after
    // reserved bytes that are not zero (skipped).
    std::string bytes = py_pack("<16sIHI BH1si BH1si BH1si BH8sH3s", {"s:ABCDEFGHIJKLMNOP", "0x0200000A", "4661", "4", "3", "1", "x:0e",
                                                                     "2", "3", "1", "x:0d", "4", "3", "1", "x:0c",
                                                                     "9", "2", "8", "s:password", "3", "s:abc"});
    zu_ram_file_class in(const_cast<char*>(bytes.data()), static_cast<unsigned>(bytes.size()), 0);
    ServerMeta record;
    ASSERT_TRUE(record.fromNetwork(&in));
    EXPECT_EQ(0, record.priority);
    EXPECT_EQ(0, record.failCount);
    EXPECT_EQ(nullptr, record.findTag("password"));
    EXPECT_EQ(nullptr, record.findTag("\x0e"));
    // The disk form keeps them.
    std::string disk = py_pack("<IHI BH1si BH1si BH8sH3s", {"0x0200000A", "4661", "3", "3", "1", "x:0e", "2", "3",
                                                            "1", "x:0d", "4", "2", "8", "s:password", "3", "s:abc"});
    zu_ram_file_class din(const_cast<char*>(disk.data()), static_cast<unsigned>(disk.size()), 0);
    ServerMeta stored;
    // The same local tags come in here as above, so the reader that is called decides whether they
    // are kept, not the bytes.
    ASSERT_TRUE(stored.fromDisk(&din));
    EXPECT_EQ(2, stored.priority);
    EXPECT_EQ(4, stored.failCount);
    EXPECT_NE(nullptr, stored.findTag("password"));
}

TEST_F(ServerMetaTest, AReadRecordTakesPriorityAndFailsFromItsTagsAndClearsTheCounts) {
    // Disk form: the priority and the fail history are its own.
    std::string bytes = py_pack("<IHI BH1si BH1si BH5si", {"0x0200000A", "4661", "3", "3", "1", "x:0e", "2", "3",
                                                          "1", "x:0d", "4", "3", "5", "s:users", "900"});
    zu_ram_file_class in(const_cast<char*>(bytes.data()), static_cast<unsigned>(bytes.size()), 0);
    ServerMeta record;
    ASSERT_TRUE(record.fromDisk(&in));
    EXPECT_EQ(0x0200000Au, record.address);
    EXPECT_EQ(4661, record.port);
    EXPECT_EQ(2, record.priority);
    EXPECT_EQ(4, record.failCount);
    // The bytes say 900 users, but the count does not survive the read.
    EXPECT_EQ(0, record.intTag("users"));
    EXPECT_EQ(0, record.intTag("\x0c"));
    // A ping of 1 means not measured, and it holds the weight at 0 even though the priority here
    // is 2.
    EXPECT_EQ(1, record.ping);
    EXPECT_EQ(0, record.weight);  // never measured
}

TEST_F(ServerMetaTest, ACutRecordDoesNotRead) {
    std::string bytes = py_pack("<16sIH", {"s:ABCDEFGHIJKLMNOP", "1", "2"});
    // Lengths 0 to 21 are tried, so the cut falls in the reserved bytes below 16, in the address
    // from 16 to 19 and in the port at 20 and 21.
    for (size_t n = 0; n < bytes.size(); ++n) {
        zu_ram_file_class in(const_cast<char*>(bytes.data()), static_cast<unsigned>(n), 0);
        ServerMeta record;
        EXPECT_FALSE(record.fromNetwork(&in)) << n;
    }
}

TEST_F(ServerMetaTest, TheWeightFollowsPriorityAndPing) {
    // A measured server's weight is a base chosen by priority, minus the ping, plus 100000:
    // priority 0 at ping 50 gives 2099950. The bases do not rise evenly with the priority: -2 has
    // 1000000 but -1 has -3000000, so -1 ranks below -2. A ping of 0 or 1 gives 0 whatever the
    // base.
    struct Case {
        int priority;
        int ping;
        int weight;
    } cases[] = {
        {0, 50, 2000000 - 50 + 100000}, {-2, 50, 1000000 - 50 + 100000}, {2, 50, 6000000 - 50 + 100000},
        {1, 10, 3000000 - 10 + 100000}, {-1, 10, -3000000 - 10 + 100000}, {2, 1, 0},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        ServerMeta record;
        // The ping goes in first, because setPriority works out the weight from the ping it finds.
        record.ping = c.ping;
        record.setPriority(c.priority);
        EXPECT_EQ(c.weight, record.weight) << c.priority << " " << c.ping;
        // The priority is kept twice, as a field and as tag 0x0e, and setPriority has to change
        // both.
        EXPECT_EQ(c.priority, record.intTag("\x0e"));
    }
}

TEST_F(ServerMetaTest, CopiesKeepTagsAndFields) {
    ExServer entry;
    entry.address = 7;
    entry.port = 8;
    entry.ping = 30;
    entry.setPriority(2);
    // ServerMeta is the base of ExServer, so this copy takes the record's fields and tags and
    // leaves the pool's own data, such as the credit, behind.
    ServerMeta copy(entry);
    EXPECT_EQ(7u, copy.address);
    EXPECT_EQ(8, copy.port);
    EXPECT_EQ(entry.weight, copy.weight);
    EXPECT_EQ(2, copy.intTag("\x0e"));
    EXPECT_EQ(ExServer::kStartCredit, entry.credit);
}

} // namespace
