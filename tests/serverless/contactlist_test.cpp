// The contact table: nearest nodes against a Python reference of XOR order
// over random ids, the splits and merges around the own id, the
// replacement rule of full far leaves, misses, the size estimate and its
// clamp, and the listings.
#include "serverless/contactlist.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/capture_ui.h"
#include "tests/support/sandbox.h"

namespace {

// An id whose first bits are the given '0'/'1' text and whose other bits
// come from the generator.
Hash128 idWithPrefix(const std::string& bits, std::mt19937& rng) {
    // The first loop takes the low 8 bits of one generator step per byte, then the prefix bits are
    // forced over the random ones. With "01", bit 0 becomes 0, bit 1 becomes 1 and bits 2 onward
    // stay random, so ids sharing a prefix still differ. An empty prefix gives a fully random id.
    Hash128 id;
    for (uint8_t& b : id.data) b = uint8_t(rng());
    for (size_t i = 0; i < bits.size(); ++i) id.setBit(unsigned(i), bits[i] == '1');
    return id;
}

// The static counter gives each node built in this process its own port, starting at 1001, so two
// nodes never share an address by accident even though they default to the same IPv4. That address
// is raw with the first octet in the low byte: 0x04030201 is 1.2.3.4.
Node nodeWith(const Hash128& id, int type = 0, uint32_t ipv4 = 0x04030201) {
    static int port = 1000;
    Node n;
    n.id = id;
    n.ipv4 = ipv4;
    n.port = ++port;
    n.type = type;
    return n;
}

// The table's own id is all zero bits: "0" prefixes are the own side.
class ContactListTest : public ::testing::Test {
protected:
    // A default Hash128 is zero, and the prefixes used throughout this fixture rely on that.
    ContactListTest() : table_(Hash128()) {}
    // Hands back the id whether or not the table kept the node, so a caller that cares must ask
    // findById. The local node may go out of scope because the table lists a copy.
    Hash128 add(const std::string& prefix, int type = 0) {
        Node n = nodeWith(idWithPrefix(prefix, rng_), type);
        table_.insert(&n);
        return n.id;
    }
    // Following child 0 at every level is enough only because the own id has no set bit; a table
    // with another own id would need the bits of that id to pick the child.
    const Bucket* ownLeaf() const {
        const Bucket* b = table_.root();
        while (!b->isLeaf()) b = b->child(0);
        return b;
    }

    // The fixed seed makes each run insert the same ids in the same order.
    std::mt19937 rng_{30};
    ContactList table_;
    vxtest::CaptureUI ui_;
};

// Python ranks the ids the table really holds for each target, and the test then checks that
// closest picks exactly the first n of that ranking.
TEST_F(ContactListTest, ClosestAgreesWithPythonXorOrder) {
    std::mt19937 rng(4662);
    Hash128 own;
    for (uint8_t& b : own.data) b = uint8_t(rng());
    ContactList table(own);
    for (int i = 0; i < 3000; ++i) {
        Node n = nodeWith(idWithPrefix("", rng));
        table.insert(&n);
    }
    // Far leaves stop at 20 nodes, so many of the 3000 are turned away. The reference must rank
    // only what is held, or it would expect nodes the table cannot return.
    LL held;
    table.allNodes(held);
    ASSERT_EQ(table.count(), held.count());
    ASSERT_GT(held.count(), 100);
    std::string ids;
    for (int i = 0; i < held.count(); ++i) ids += static_cast<Node*>(held.get(i))->id.toHexString() + " ";
    std::vector<Hash128> targets;
    std::string targetLines;
    for (int i = 0; i < 40; ++i) {
        // Near the own id too, where the table is deep.
        targets.push_back(i % 2 ? idWithPrefix("", rng) : own);
        // Targets cycle by index: 0 is the own id itself, 2 is the own id with its last byte
        // altered, and 1 and 3 are random.
        if (i % 4 == 2) targets.back().data[15] ^= uint8_t(rng());
        targetLines += targets.back().toHexString() + "\n";
    }
    vxtest::ChildOptions input;
    input.input = "0\n" + ids + "\n" + targetLines;
    vxtest::ChildResult ref = vxtest::run_python("xor_ref.py", {}, input);
    ASSERT_EQ(0, ref.status) << ref.err;
    std::istringstream lines(ref.out);
    for (const Hash128& target : targets) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream words(line);
        std::vector<std::string> ranked;
        for (std::string w; words >> w;) ranked.push_back(w);
        // The sizes run from a single node to more than several leaves can supply; when n exceeds
        // what is held, the smaller number is expected.
        for (int n : {1, 5, 20, 33, 200}) {
            LL out;
            const int got = table.closest(target, n, out);
            const int expected = std::min(n, int(ranked.size()));
            ASSERT_EQ(expected, got);
            ASSERT_EQ(expected, out.count());
            // Comparing sets checks which nodes were chosen and leaves the order inside the answer
            // open.
            std::set<std::string> mine(ranked.begin(), ranked.begin() + expected), theirs;
            for (int i = 0; i < out.count(); ++i) theirs.insert(static_cast<Node*>(out.get(i))->id.toHexString());
            EXPECT_EQ(mine, theirs) << "target " << target.toHexString() << " n " << n;
        }
    }
}

TEST_F(ContactListTest, OnlyRoutableNodesWithAnIdEnter) {
    struct {
        uint32_t ipv4;
        bool zeroId;
        bool enters;
    } cases[] = {
        {0x0100000A, false, false},  // 10.0.0.1
        {0x0101A8C0, false, false},  // 192.168.1.1
        {0x010010AC, false, false},  // 172.16.0.1
        {0x0101FEA9, false, false},  // 169.254.1.1
        {0x00FFFFFF, false, false},  // a low id
        {0x04030201, true, false},   // zero id
        {0x04030201, false, true},
    };
    for (const auto& c : cases) {
        // The own id is nonzero here so that the zero-id case tests the zero id as such; in the
        // fixture's table that id would also be the own id.
        ContactList table(Hash128::fromHex("11111111111111111111111111111111"));
        Node n = nodeWith(c.zeroId ? Hash128() : idWithPrefix("1", rng_), 0, c.ipv4);
        table.insert(&n);
        EXPECT_EQ(c.enters ? 1 : 0, table.count()) << std::hex << c.ipv4;
    }
    // A null node is ignored and leaves the table empty.
    table_.insert(nullptr);
    EXPECT_EQ(0, table_.count());
}

// Inserting a listed id again updates the entry in place: the address and port are replaced and
// the count stays 1. The type stays 3 although the second node says 0, so hearing of a node again
// does not wipe its misses.
TEST_F(ContactListTest, AKnownIdTakesTheNewAddressAndKeepsItsType) {
    Node n = nodeWith(idWithPrefix("1", rng_), 3);
    table_.insert(&n);
    Node moved = n;
    moved.ipv4 = 0x08070605;
    moved.port = 9999;
    moved.type = 0;
    table_.insert(&moved);
    ASSERT_EQ(1, table_.count());
    const Node* listed = table_.findById(n.id);
    ASSERT_NE(nullptr, listed);
    EXPECT_EQ(0x08070605u, listed->ipv4);
    EXPECT_EQ(9999, listed->port);
    EXPECT_EQ(3, listed->type);
    EXPECT_NE(&n, listed);  // a copy
}

// A leaf may hold 20 nodes, and it is the 21st that splits it. The split moves the own-id flag
// down to the child on the own side, and only the leaf with that flag may split again.
TEST_F(ContactListTest, TheOwnLeafSplitsAndTheFlagFollowsTheOwnId) {
    for (int i = 0; i < 20; ++i) add("1");
    EXPECT_TRUE(table_.root()->isLeaf());
    add("00");  // the 21st
    const Bucket* root = table_.root();
    ASSERT_FALSE(root->isLeaf());
    EXPECT_FALSE(root->holdsOwnId());
    EXPECT_TRUE(root->child(0)->holdsOwnId());
    EXPECT_FALSE(root->child(1)->holdsOwnId());
    EXPECT_EQ(1, root->child(0)->nodeCount());
    EXPECT_EQ(20, root->child(1)->nodeCount());
    // nodeCount covers a bucket's own list and not its subtree, so an inner bucket reports 0.
    EXPECT_EQ(0, root->nodeCount());

    // 20 more on the own side fill it to 21: it splits again at depth 1.
    for (int i = 0; i < 20; ++i) add("01");
    const Bucket* own = root->child(0);
    ASSERT_FALSE(own->isLeaf());
    EXPECT_TRUE(own->child(0)->holdsOwnId());
    EXPECT_EQ(20, own->child(1)->nodeCount());
    EXPECT_EQ(1, own->child(0)->nodeCount());
    // 1 at "00", 20 at "01" and 20 at "1".
    EXPECT_EQ(41, table_.count());
}

// The 21st node splits the root, but all 21 land in child 1. That leaf does not hold the own id,
// so it stays a leaf and keeps 20, while child 0 is left empty.
TEST_F(ContactListTest, TwentyOneNodesAwayFromTheOwnIdKeepTwenty) {
    for (int i = 0; i < 21; ++i) add("1");
    const Bucket* root = table_.root();
    ASSERT_FALSE(root->isLeaf());
    EXPECT_EQ(20, root->child(1)->nodeCount());
    EXPECT_TRUE(root->child(1)->isLeaf());
    EXPECT_EQ(0, root->child(0)->nodeCount());
    EXPECT_EQ(20, table_.count());
}

// A node's type serves as its miss count here. A full far leaf gives up its node with the most
// misses, and only to a newcomer that has fewer.
TEST_F(ContactListTest, AFullFarLeafReplacesOnlyANodeWithMoreMisses) {
    add("0");
    std::vector<Hash128> far;
    for (int i = 0; i < 20; ++i) far.push_back(add("1", 0));
    ASSERT_EQ(20, table_.root()->child(1)->nodeCount());
    // Every listed far node has type 0, so a newcomer of type 1 is turned away and the count stays
    // at 1 + 20.
    const Hash128 dropped = add("1", 1);
    EXPECT_EQ(nullptr, table_.findById(dropped));
    EXPECT_EQ(21, table_.count());

    // One listed node with three misses makes room for a node with one.
    Node worse;
    worse.id = far[7];
    // Only the id is set on this node: noteFailure looks the entry up by id and raises the type of
    // the listed copy.
    for (int i = 0; i < 3; ++i) table_.noteFailure(&worse);
    const Hash128 taken = add("1", 1);
    EXPECT_NE(nullptr, table_.findById(taken));
    EXPECT_EQ(nullptr, table_.findById(far[7]));
    EXPECT_EQ(20, table_.root()->child(1)->nodeCount());
    // Among equals the last in list order goes.
    Node a, b;
    a.id = far[2];
    b.id = far[9];
    for (int i = 0; i < 2; ++i) {
        table_.noteFailure(&a);
        table_.noteFailure(&b);
    }
    // Both candidates stand at 2 misses and the newcomer at 0, so one of them must go; far[9] was
    // inserted after far[2].
    add("1", 0);
    EXPECT_NE(nullptr, table_.findById(far[2]));
    EXPECT_EQ(nullptr, table_.findById(far[9]));
}

// The first four misses raise the type from 0 to 4 and answer false. The fifth removes the node
// and answers true; from then on both noteFailure and remove answer false, since the id is no
// longer listed.
TEST_F(ContactListTest, TheFifthMissRemovesANode) {
    Node n = nodeWith(idWithPrefix("1", rng_), 0);
    table_.insert(&n);
    for (int miss = 1; miss <= 4; ++miss) {
        EXPECT_FALSE(table_.noteFailure(&n)) << miss;
        EXPECT_EQ(miss, table_.findById(n.id)->type);
    }
    EXPECT_TRUE(table_.noteFailure(&n));
    EXPECT_EQ(0, table_.count());
    EXPECT_FALSE(table_.noteFailure(&n));
    EXPECT_FALSE(table_.remove(&n));
}

TEST_F(ContactListTest, RemovingDownToThreeMergesUpward) {
    // Depth 2: root -> 0 -> 00 (own), with 20 at "1" and 20 at "01".
    for (int i = 0; i < 20; ++i) add("1");
    // The order builds the shape. The first "00" is the 21st node and splits the root, the twenty
    // "01" bring child 0 to 21 and split it, and the last four raise the own leaf to 5.
    std::vector<Hash128> own;
    own.push_back(add("00"));
    for (int i = 0; i < 20; ++i) add("01");
    for (int i = 0; i < 4; ++i) own.push_back(add("00"));
    const Bucket* mid = table_.root()->child(0);
    ASSERT_FALSE(mid->isLeaf());
    ASSERT_EQ(5, mid->child(0)->nodeCount());
    ASSERT_TRUE(mid->child(0)->holdsOwnId());

    Node gone;
    gone.id = own[0];
    ASSERT_TRUE(table_.remove(&gone));  // 4 left: no merge
    EXPECT_FALSE(mid->isLeaf());
    gone.id = own[1];
    ASSERT_TRUE(table_.remove(&gone));  // 3: merged into "0", which holds 23 -> 20
    ASSERT_TRUE(mid->isLeaf());
    EXPECT_TRUE(mid->holdsOwnId());
    EXPECT_EQ(1, mid->depth());
    EXPECT_EQ(20, mid->nodeCount());
    EXPECT_EQ(40, table_.count());
    // The merge of 3 and 20 had to drop three nodes, and none of them came from the own leaf.
    for (int i = 2; i < 5; ++i) EXPECT_NE(nullptr, table_.findById(own[i]));

    // Down to 3 at "0": the root merges it with "1" and holds the own id.
    LL nodes;
    mid->allNodes(nodes);
    std::vector<Hash128> ids;
    // The ids are copied out first, so the removal loop does not walk nodes it is taking out of
    // the table.
    for (int i = 0; i < nodes.count(); ++i) ids.push_back(static_cast<Node*>(nodes.get(i))->id);
    // With 20 ids this removes indexes 0 to 16 and leaves 3. Writing i + 3 instead of size() - 3
    // keeps the unsigned arithmetic from wrapping for a short list.
    for (size_t i = 0; i + 3 < ids.size(); ++i) {
        gone.id = ids[i];
        ASSERT_TRUE(table_.remove(&gone));
    }
    EXPECT_TRUE(table_.root()->isLeaf());
    EXPECT_TRUE(table_.root()->holdsOwnId());
    EXPECT_EQ(20, table_.count());  // 3 + 20, the far leaf's rule keeps 20
}

TEST_F(ContactListTest, MergingTwoSmallLeavesGoesOnUpward) {
    // root -> 0 -> {00 (own), 01}; once "01" holds only 2, emptying the own
    // leaf merges "0" to 2 nodes, and the root merges in turn.
    for (int i = 0; i < 20; ++i) add("01");
    std::vector<Hash128> own;
    own.push_back(add("00"));
    ASSERT_FALSE(table_.root()->isLeaf());
    ASSERT_FALSE(table_.root()->child(0)->isLeaf());
    LL nodes;
    table_.allNodes(nodes);
    std::vector<Hash128> ids;
    for (int i = 0; i < nodes.count(); ++i) ids.push_back(static_cast<Node*>(nodes.get(i))->id);
    Node gone;
    // Starts from 21 nodes and stops at 3: own[0], which is skipped, and two under "01". The count
    // is tested before each removal.
    for (const Hash128& id : ids)
        if (!id.equals(own[0]) && table_.count() > 3) {
            gone.id = id;
            table_.remove(&gone);
        }
    EXPECT_EQ(3, table_.count());
    gone.id = own[0];
    ASSERT_TRUE(table_.remove(&gone));
    EXPECT_TRUE(table_.root()->isLeaf());
    EXPECT_TRUE(table_.root()->holdsOwnId());
    EXPECT_EQ(2, table_.count());
}

// Seven nodes fit in one leaf, so the root never splits here. An empty table answers 0 nodes and a
// null random contact.
TEST_F(ContactListTest, ClosestOfSmallAndEmptyTables) {
    LL out;
    EXPECT_EQ(0, table_.closest(Hash128(), 5, out));
    EXPECT_EQ(nullptr, table_.randomContact());
    for (int i = 0; i < 7; ++i) add(i % 2 ? "1" : "0");
    EXPECT_EQ(7, table_.closest(Hash128(), 50, out));
    EXPECT_EQ(7, out.count());
    LL one;
    EXPECT_EQ(1, table_.closest(Hash128(), 0, one));  // n = 0 answers one
    EXPECT_EQ(1, one.count());
    Node* picked = table_.randomContact();
    ASSERT_NE(nullptr, picked);
    // The same pointer comes back, so randomContact hands out the listed node itself and no copy.
    EXPECT_EQ(picked, table_.findById(picked->id));
}

// The estimate scales the own leaf to the whole id space: 8 nodes at depth 3 give 8 * 2^3 = 64.
// The single "000" goes in early so that each later group of 20 brings the own leaf to 21 and
// splits it once more.
TEST_F(ContactListTest, EightNodesAtDepthThreeEstimateSixtyFour) {
    EXPECT_EQ(0, table_.ownBucketEstimate());
    for (int i = 0; i < 20; ++i) add("1");
    add("000");
    for (int i = 0; i < 20; ++i) add("01");
    for (int i = 0; i < 20; ++i) add("001");
    for (int i = 0; i < 7; ++i) add("000");
    ASSERT_EQ(3, ownLeaf()->depth());
    ASSERT_EQ(8, ownLeaf()->nodeCount());
    EXPECT_EQ(64, table_.ownBucketEstimate());
}

TEST_F(ContactListTest, TheEstimateIsClampedForDeepOwnLeaves) {
    // 21 ids sharing 40 leading bits with the own id (all zero), 11 of them
    // also bit 40: the own leaf ends at depth 41 with 11 nodes.
    const std::string shared(40, '0');
    for (int i = 0; i < 21; ++i) add(shared + (i < 11 ? "0" : "1"));
    // All 21 ids stay together through bits 0 to 39, so each split passes them whole to the own
    // child until bit 40 parts them into 11 and 10. The estimate would be 11 * 2^41, far beyond an
    // int.
    ASSERT_EQ(41, ownLeaf()->depth());
    ASSERT_EQ(11, ownLeaf()->nodeCount());
    EXPECT_EQ(INT_MAX, table_.ownBucketEstimate());
    EXPECT_EQ(21, table_.count());
}

TEST_F(ContactListTest, ListingsAndAddressLookups) {
    for (int i = 0; i < 20; ++i) add("1");
    Node near = nodeWith(idWithPrefix("0", rng_));
    near.ipv4 = 0x08070605;
    near.port = 7777;
    table_.insert(&near);

    ui_.clear();
    // With false only the own leaf is listed, one node here, and with true the whole table of 21.
    // The second argument is printed in the brackets unchanged.
    table_.dump(false, 4);
    zu_str text;
    EXPECT_EQ("1 (4) contacts" + std::string(near.print(&text)), ui_.printed());
    ui_.clear();
    table_.dump(true, 0);
    EXPECT_EQ(0u, ui_.printed().find("21 (0) contacts"));
    ui_.clear();
    table_.printOwnBucket();
    EXPECT_EQ("Bucket Depth: 1, Nodes in Bucket: 1", ui_.printed());

    EXPECT_EQ(table_.findById(near.id), table_.findByAddress(0x08070605, 7777));
    // The port must match as well as the IPv4.
    EXPECT_EQ(nullptr, table_.findByAddress(0x08070605, 7778));
    EXPECT_TRUE(table_.removeByAddress(0x08070605, 7777));
    EXPECT_FALSE(table_.removeByAddress(0x08070605, 7777));
    EXPECT_EQ(20, table_.count());
    Hash128 own;
    // Set to nonzero first, so that the zero check below proves ownId wrote the value.
    own.data[0] = 1;
    table_.ownId(own);
    EXPECT_TRUE(own.isZero());
}

}  // namespace
