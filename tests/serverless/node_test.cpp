// Nodes and node lists: the 23-byte record against Python's struct, the
// printed form, and the list operations the black list uses.
#include "serverless/node.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/bytes.h"
#include "zumin/file/file.h"
#include "zumin/string/zustring.h"

namespace {

const char kIdHex[] = "0123456789abcdef0011223344556677";

Node nodeOf(int idByte, uint32_t ipv4, int port, int type = 1) {
    Node n;
    n.id.data[0] = uint8_t(idByte);
    n.ipv4 = ipv4;
    n.port = port;
    n.type = type;
    return n;
}

TEST(NodeTest, TheRecordIsTwentyThreeBytes) {
    Node n;
    n.id = Hash128::fromHex(kIdHex);
    n.ipv4 = 0x04030201;  // 1.2.3.4
    n.port = 4672;
    n.type = 3;
    zuSelfCleaningRamFile f(0, 64);
    ASSERT_TRUE(n.toNetwork(&f));
    const std::string expected =
        vxtest::py_pack("<16sIHB", {std::string("x:") + kIdHex, "0x04030201", "4672", "3"});
    ASSERT_EQ(23u, expected.size());
    EXPECT_EQ(vxtest::hex(expected), vxtest::hex(std::string(f.memory_at(0), f.tell())));

    f.seek(0);
    Node back;
    ASSERT_TRUE(back.fromNetwork(&f));
    EXPECT_EQ(kIdHex, back.id.toHexString());
    EXPECT_EQ(0x04030201u, back.ipv4);
    EXPECT_EQ(4672, back.port);
    EXPECT_EQ(3, back.type);

    // A cut record reads nothing into the node.
    zu_ram_file_class cut(const_cast<char*>(expected.data()), 22, 0);
    Node untouched = nodeOf(9, 7, 8, 2);
    EXPECT_FALSE(untouched.fromNetwork(&cut));
    EXPECT_EQ(9, untouched.id.data[0]);
    EXPECT_EQ(7u, untouched.ipv4);
    EXPECT_EQ(2, untouched.type);
}

TEST(NodeTest, Printed) {
    zu_str text;
    EXPECT_STREQ("1) 0.0.0.0:0 (00000000000000000000000000000000)", Node().print(&text));
    Node n = nodeOf(0xab, 0x0100007f, 5000, 4);
    EXPECT_STREQ("4) 127.0.0.1:5000 (ab000000000000000000000000000000)", n.print(&text));
}

TEST(NodeListTest, MergeTrimAndFind) {
    NodeList list;
    Node a = nodeOf(1, 0x01010101, 100), b = nodeOf(2, 0x02020202, 200);
    list.addCopy(&a, false);
    list.addCopy(&b, true);
    list.addCopy(nullptr, false);
    ASSERT_EQ(2, list.count());
    EXPECT_EQ(2, list.nodeAt(0)->id.data[0]);
    EXPECT_NE(&b, list.nodeAt(0));  // a copy

    Node moved = nodeOf(1, 0x03030303, 300, 4);
    ::Node* listed = list.addOrUpdate(&moved);  // same id: updated in place
    EXPECT_EQ(list.nodeAt(1), listed);
    EXPECT_EQ(0x03030303u, listed->ipv4);
    EXPECT_EQ(4, listed->type);
    Node c = nodeOf(3, 0x04040404, 400);
    EXPECT_EQ(list.nodeAt(2), list.addOrUpdate(&c));
    Node d = nodeOf(4, 0x05050505, 500);
    EXPECT_EQ(list.nodeAt(0), list.addOrUpdateFront(&d));
    EXPECT_EQ(4, list.count());

    EXPECT_EQ(list.nodeAt(2), list.findAddress(0x03030303, 300));
    EXPECT_EQ(nullptr, list.findAddress(0x03030303, 301));
    EXPECT_EQ(nullptr, list.findAddress(0x01010101, 100));  // moved away
    list.trim(2);
    EXPECT_EQ(2, list.count());
    EXPECT_EQ(nullptr, list.findAddress(0x04040404, 400));
    list.trim(-1);
    EXPECT_EQ(0, list.count());
}

}  // namespace
