// Nodes and node lists: the 23-byte record against Python's struct, the
// printed form, the list operations, the distance order against a Python
// reference, and "contact.dat" written and read by Python's struct.
#include "serverless/node.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "net/blacklist.h"
#include "net/ipaddress.h"
#include "serverless/contactlist.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/kill_loop.h"
#include "tests/support/sandbox.h"
#include "zumin/file/file.h"
#include "zumin/string/zustring.h"

namespace {

// The tests put small hand-made nodes through the record format, the list operations and the
// contact file. Where a byte layout or an order matters, Python supplies the expected result, so
// an error shared by the C++ reader and writer still shows. The file tests work in a sandbox
// folder where Python handles one side of contact.dat and NodeList the other. The last test runs
// the disabled save loop as a child process, names the folder to it through an environment
// variable, and checks the file it leaves after each kill.
const char kIdHex[] = "0123456789abcdef0011223344556677";

// Only the first id byte is set and it is cut to 8 bits, so idByte 1 and 257 give the same id.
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
    // The "<" format is little-endian without padding: 16 id bytes, 4 for the address, 2 for the
    // port and 1 for the type make 23. The address 0x04030201 is therefore stored as 01 02 03 04.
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
    // With 22 bytes only the type is missing, while id, address and port are complete. The node
    // starts with values of its own, so a reader that assigned fields as it went would be caught.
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
    // The flag true puts the copy in front, so the order is now 2, 1. The null node that follows
    // is ignored.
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
    // An unknown id is appended, giving 2, 1, 3; the front variant below then gives 4, 2, 1, 3.
    EXPECT_EQ(list.nodeAt(2), list.addOrUpdate(&c));
    Node d = nodeOf(4, 0x05050505, 500);
    EXPECT_EQ(list.nodeAt(0), list.addOrUpdateFront(&d));
    EXPECT_EQ(4, list.count());

    // Address and port must both match, and the lookup sees the values the update wrote, not the
    // ones the node was added with.
    EXPECT_EQ(list.nodeAt(2), list.findAddress(0x03030303, 300));
    EXPECT_EQ(nullptr, list.findAddress(0x03030303, 301));
    EXPECT_EQ(nullptr, list.findAddress(0x01010101, 100));  // moved away
    // Trimming keeps the front of the list, here ids 4 and 2, so the node at 0x04040404 is gone. A
    // negative limit empties the list.
    list.trim(2);
    EXPECT_EQ(2, list.count());
    EXPECT_EQ(nullptr, list.findAddress(0x04040404, 400));
    list.trim(-1);
    EXPECT_EQ(0, list.count());
}

TEST(NodeListTest, SortByDistanceAgreesWithPython) {
    // The fixed seed gives the same sixty ids in each run.
    std::mt19937 rng(30);
    NodeList list;
    std::string ids;
    for (int i = 0; i < 60; ++i) {
        Node n;
        for (uint8_t& b : n.id.data) b = uint8_t(rng());
        // The target has distance zero to itself, so it must move from index 7 to the front.
        if (i == 7) n.id = Hash128::fromHex(kIdHex);  // the target itself
        list.addCopy(&n, false);
        ids += n.id.toHexString() + " ";
    }
    vxtest::ChildOptions input;
    input.input = "0\n" + ids + "\n" + kIdHex + "\n";
    vxtest::ChildResult ref = vxtest::run_python("xor_ref.py", {}, input);
    ASSERT_EQ(0, ref.status) << ref.err;
    list.sortByDistance(Hash128::fromHex(kIdHex));
    std::string sorted;
    // Blanks go only between the ids, because the text is compared with the Python output
    // character by character.
    for (int i = 0; i < list.count(); ++i) sorted += (i ? " " : "") + list.nodeAt(i)->id.toHexString();
    EXPECT_EQ(ref.out, sorted + "\n");
    EXPECT_EQ(kIdHex, list.nodeAt(0)->id.toHexString());
}

TEST(NodeListTest, BlackListingTakesTheNodeOutOfTheContactTable) {
    ContactList table(Hash128::fromHex(kIdHex));
    Node a = nodeOf(0x80, 0x04030201, 4000, 0), b = nodeOf(0x40, 0x08070605, 5000, 0);
    table.insert(&a);
    table.insert(&b);
    NodeList black;
    // One call does both jobs: it lists the node and removes it from the table passed in. The
    // table may be null, as the repeated call below shows.
    black.blackList(&a, &table);
    EXPECT_EQ(1, black.count());
    EXPECT_EQ(nullptr, table.findById(a.id));
    EXPECT_EQ(1, table.count());
    black.blackList(&a, nullptr);  // already listed: updated, not added
    EXPECT_EQ(1, black.count());

    // Only an address is known here, so the new entry has a zero id and type 1, yet the contact b
    // at that address still leaves the table.
    black.blackListAddress(0x08070605, 5000, &table);
    EXPECT_EQ(2, black.count());
    EXPECT_TRUE(black.nodeAt(1)->id.isZero());
    EXPECT_EQ(1, black.nodeAt(1)->type);
    EXPECT_EQ(0, table.count());
    // b is put back to show that an address already listed ends the call before the table is
    // touched: b stays in it.
    table.insert(&b);
    black.blackListAddress(0x08070605, 5000, &table);  // listed: nothing happens
    EXPECT_EQ(2, black.count());
    EXPECT_EQ(1, table.count());
}

// ---------------------------------------------------------------- contact.dat

class ContactFileTest : public vxtest::SandboxTest {
protected:
    void TearDown() override {
        // The blacklist is process-wide. A range added by one test would otherwise make load()
        // refuse nodes in later ones.
        PersistedBlacklist::instance().load(nullptr);  // empty again
        vxtest::SandboxTest::TearDown();
    }
    // contact.dat written by Python: count ("-" for the records' number)
    // and records "IDHEX:DOTTED:PORT:TYPE".
    void pythonWrite(const std::string& count, const std::vector<std::string>& records) {
        std::vector<std::string> args = {"write", path("contact.dat"), count};
        args.insert(args.end(), records.begin(), records.end());
        vxtest::ChildResult r = vxtest::run_python("contact_dat.py", args);
        // A failed ASSERT leaves only this helper, and the calling test goes on. pythonRead uses
        // EXPECT because ASSERT needs a function returning void.
        ASSERT_EQ(0, r.status) << r.err;
    }
    std::string pythonRead() {
        vxtest::ChildResult r = vxtest::run_python("contact_dat.py", {"read", path("contact.dat")});
        EXPECT_EQ(0, r.status) << r.err;
        return r.out;
    }
    static std::string listed(const NodeList& list) {
        std::string out;
        zu_str text;
        // The text buffer is reused for each node, so the printed form is copied into a string
        // before the next print.
        for (int i = 0; i < list.count(); ++i) out += std::string(list.nodeAt(i)->print(&text)) + "\n";
        return out;
    }
    // n nodes of ports 4000 and up.
    static void fill(NodeList& list, int n) {
        // Ids repeat after 256 nodes, but the ports differ. Keep n at 672 or below: node 672 would
        // get port 4672, which load() skips, and the counts would no longer agree.
        for (int i = 0; i < n; ++i) {
            Node node = nodeOf(i, 0x04030201, 4000 + i);
            list.addCopy(&node, false);
        }
    }
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        DIR* d = opendir(root().c_str());
        // A folder that can't be opened gives an empty list. Names with a leading dot, including
        // "." and "..", are left out.
        while (dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        if (d) closedir(d);
        // readdir promises no order, so the names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    vxtest::CaptureUI ui_;
};

// Gives 32 hex digits: the low byte of i in two, then i again in thirty. idOf(3) is "03", 29 zeros
// and "3".
std::string idOf(int i) {
    char text[33];
    snprintf(text, sizeof text, "%02x%030x", i & 0xFF, i);
    return text;
}

TEST_F(ContactFileTest, APythonWrittenFileLoadsWithItsTypes) {
    // 65535 and 255 are the largest values that the two-byte port and the one-byte type can hold.
    pythonWrite("-", {idOf(1) + ":1.2.3.4:4000:0", idOf(2) + ":5.6.7.8:5000:3", idOf(3) + ":9.9.9.9:65535:255"});
    NodeList list;
    // A node is already in the list to show that load() appends and does not replace.
    Node already = nodeOf(9, 0x01010101, 1);
    list.addCopy(&already, false);
    ASSERT_TRUE(list.load(path("contact.dat").c_str()));
    EXPECT_EQ("1) 1.1.1.1:1 (09000000000000000000000000000000)\n"
              "0) 1.2.3.4:4000 (" + idOf(1) + ")\n"
              "3) 5.6.7.8:5000 (" + idOf(2) + ")\n"
              "255) 9.9.9.9:65535 (" + idOf(3) + ")\n",
              listed(list));
}

TEST_F(ContactFileTest, TheSaveDecodesWithPython) {
    NodeList list;
    for (int i = 1; i <= 3; ++i) {
        Node n = nodeOf(i, textToIp(("10.0.0." + std::to_string(i)).c_str()), 4000 + i, i);
        n.id = Hash128::fromHex(idOf(i).c_str());
        list.addCopy(&n, false);
    }
    // The limit 2 writes the first two of three nodes, and the count in the header is the number
    // written, not the length of the list.
    ASSERT_TRUE(list.save(path("contact.dat").c_str(), 2));
    EXPECT_EQ("count 2\n" + idOf(1) + " 10.0.0.1 4001 1\n" + idOf(2) + " 10.0.0.2 4002 2\nrest 0\n", pythonRead());
    ASSERT_TRUE(list.save(path("contact.dat").c_str(), 10));  // n above the count
    // The file is a four-byte count and 23 bytes for each node, here 73. A limit above the count
    // adds no padding.
    EXPECT_EQ(4u + 3 * 23, vxtest::read_file(path("contact.dat")).size());
    // The folder listing shows that a successful save leaves no second file behind.
    EXPECT_EQ((std::vector<std::string>{"contact.dat"}), folder());
}

TEST_F(ContactFileTest, SixHundredNodesSavedWithFiveHundredGiveElevenThousandFiveHundredFourBytes) {
    NodeList list;
    fill(list, 600);
    ASSERT_TRUE(list.save(path("contact.dat").c_str(), 500));
    // 4 + 500 * 23 = 11504. The list holds repeated ids, and neither saving nor loading merges
    // them.
    EXPECT_EQ(11504u, vxtest::read_file(path("contact.dat")).size());
    std::istringstream lines(pythonRead());
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ("count 500", first);
    NodeList back;
    ASSERT_TRUE(back.load(path("contact.dat").c_str()));
    EXPECT_EQ(500, back.count());
}

TEST_F(ContactFileTest, LoadsAsTheFormSays) {
    PersistedBlacklist::instance().addRange(textToIp("200.0.0.0"), 8, false);
    const std::string a = idOf(1) + ":1.2.3.4:4000:0", b = idOf(2) + ":5.6.7.8:5000:2";
    const std::string refusedPort = idOf(3) + ":1.2.3.4:4672:0";
    const std::string refusedAddress = idOf(4) + ":200.1.2.3:4000:0";
    // A refused record is skipped and reading goes on; the answer is true only if some node was
    // added. Counts with the top bit set are rejected outright, while a count that is merely too
    // large reads until the records end. With the last record cut, two records make 50 bytes, 49
    // remain, and the second has only 22 of its 23, so just the first loads.
    struct {
        const char* name;
        std::string count;
        std::vector<std::string> records;
        int cutBytes;  // taken off the end of the file
        bool answer;
        std::vector<int> ids;
    } cases[] = {
        {"port 4672 first", "-", {refusedPort, a, b}, 0, true, {1, 2}},
        {"only port 4672", "-", {refusedPort, refusedPort}, 0, false, {}},
        {"refused address", "-", {a, refusedAddress, b}, 0, true, {1, 2}},
        {"count 2^31", "0x80000000", {a, b}, 0, false, {}},
        {"count 2^32 - 1", "0xFFFFFFFF", {a, b}, 0, false, {}},
        {"count 2^31 - 1 reads to the end", "0x7FFFFFFF", {a, b}, 0, true, {1, 2}},
        {"count above the records", "5", {a, b}, 0, true, {1, 2}},
        {"last record cut", "-", {a, b}, 1, true, {1}},
        {"count below the records", "1", {a, b}, 0, true, {1}},
        {"count 0", "0", {a, b}, 0, false, {}},
        {"header cut", "-", {}, 1, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pythonWrite(c.count, c.records);
        std::string bytes = vxtest::read_file(path("contact.dat"));
        vxtest::write_file(path("contact.dat"), bytes.substr(0, bytes.size() - size_t(c.cutBytes)));
        NodeList list;
        EXPECT_EQ(c.answer, list.load(path("contact.dat").c_str()));
        // This has to be fatal, because the loop below indexes the list by the expected number of
        // ids.
        ASSERT_EQ(c.ids.size(), size_t(list.count()));
        for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(idOf(c.ids[i]), list.nodeAt(int(i))->id.toHexString());
    }
    NodeList none;
    EXPECT_FALSE(none.load(path("missing.dat").c_str()));
    EXPECT_FALSE(none.load(nullptr));
}

TEST_F(ContactFileTest, ASaveThatRunsOutOfRoomKeepsThePreviousFile) {
    NodeList list;
    fill(list, 500);
    // Three nodes take 73 bytes and give the failed save below something to preserve.
    ASSERT_TRUE(list.save(path("contact.dat").c_str(), 3));
    const std::string before = vxtest::read_file(path("contact.dat"));
    {
        // 500 nodes need 11504 bytes, so the write fails partway. The limit ends with this scope.
        vxtest::FileSizeLimit limit(4096);  // less than 500 records
        EXPECT_FALSE(list.save(path("contact.dat").c_str(), 500));
    }
    EXPECT_EQ(vxtest::hex(before), vxtest::hex(vxtest::read_file(path("contact.dat"))));
    EXPECT_EQ((std::vector<std::string>{"contact.dat"}), folder());
    EXPECT_NE(std::string::npos, ui_.errors().find("error saving NodeList"));

    // Clearing the captured errors makes sure that the message found below comes from the second
    // failure.
    ui_.clear();
    EXPECT_FALSE(list.save(path("no/such/folder/contact.dat").c_str(), 500));
    EXPECT_NE(std::string::npos, ui_.errors().find("error saving NodeList"));
}

constexpr char kSaveFolderVariable[] = "VX_CONTACT_SAVE_FOLDER";

// Goes on from the file a killed run left, saving one node more each time
// (up to 500) and announcing every save.
TEST(ContactSaveChild, DISABLED_SavesInALoop) {
    const char* folder = getenv(kSaveFolderVariable);
    ASSERT_TRUE(folder);
    const std::string file = std::string(folder) + "/contact.dat";
    NodeList list;
    // The result is ignored, because in the first round there is no file yet and the loop starts
    // from an empty list.
    list.load(file.c_str());
    for (int n = 1;; ++n) {
        if (list.count() < 500) {
            // While the list is below 500 the port stays at or under 4499, clear of 4672, which
            // load() would skip and so make the list look shorter after a restart.
            Node node = nodeOf(list.count() + 1, 0x04030201, 4000 + list.count() % 600);
            list.addCopy(&node, false);
        }
        if (!list.save(file.c_str(), 500)) return;
        printf("saved %d\n", n);
        // Without the flush, announcements could sit in the output buffer and be lost when the
        // process is killed.
        fflush(stdout);
    }
}

TEST_F(ContactFileTest, KilledWhileSavingLeavesAWholeFile) {
    vxtest::KillLoopOptions loop;
    loop.argv = vxtest::child_test_argv("ContactSaveChild.DISABLED_SavesInALoop");
    loop.child.env[kSaveFolderVariable] = root();
    loop.rounds = 20;
    loop.max_saves = 40;
    // Kept across rounds, so that each file is compared with the one the previous kill left.
    int last = 0;
    vxtest::KillLoopResult result = vxtest::kill_loop(loop, [&](int) -> std::string {
        const std::string bytes = vxtest::read_file(path("contact.dat"));
        NodeList list;
        if (!list.load(path("contact.dat").c_str())) return "contact.dat holds no node";
        // load() accepts a file whose last record is cut, so the size is checked as well: 7 nodes
        // must give exactly 165 bytes.
        if (bytes.size() != 4 + 23 * size_t(list.count())) return "a cut file of " + std::to_string(bytes.size());
        // An equal count is fine, since the kill can come before a longer list is saved or after
        // the list has reached 500. Only a shorter list means that a finished save was lost.
        if (list.count() < last) return "the list went back to " + std::to_string(list.count());
        last = list.count();
        return "";
    });
    EXPECT_EQ("", result.failure);
    EXPECT_EQ(loop.rounds, result.rounds);
}

}  // namespace
