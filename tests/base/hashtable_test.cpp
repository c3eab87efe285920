/*
 * Checks two hash tables that keep a list of items per key, one with 128-bit keys and one with
 * 32-bit keys. A table needs a bucket count before it can insert; it then makes the list for a new
 * key by asking its prototype for a new instance, and it drops that list once the last item is
 * gone. Items are plain addresses that the table itself does not delete, though a list class may
 * do so. The tests follow this through list contents, visiting order and counters of live lists.
 */
#include "base/hashtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "zumin/error.h"

namespace {

// Fills the key from byte 0 and leaves the rest zero, so keyOf({5}) has the first word 5. At most
// 16 values fit.
Hash128 keyOf(std::initializer_list<int> bytes) {
    Hash128 h;
    int i = 0;
    for (int b : bytes) h.data[i++] = static_cast<uint8_t>(b);
    return h;
}

// Items are addresses of these; the tables never own them.
int items[64];

// An inner-list class that counts its live instances, prototype included.
class CountedList : public HT128_InnerList {
public:
    CountedList() { ++live; }
    ~CountedList() override { --live; }
    // The table calls this on its prototype for each new key, so the lists it creates are counted
    // too.
    HT128_InnerList* newInstance() const override { return new CountedList(); }
    static int live;
};
int CountedList::live = 0;

// Records what it visits; keeps the items whose index is in keep.
class Recorder : public ElementFunctor {
public:
    std::vector<int> seen;
    std::vector<void*> arguments;
    // A plain function pointer, so only lambdas without captures can be assigned.
    bool (*keep)(int index) = [](int) { return true; };
    // Returning true keeps the item in the table, and false makes the table remove it.
    bool visit(void* item, void* argument) override {
        // Subtracting the array start turns the address back into an index, which is valid only
        // for items taken from the array above.
        int index = static_cast<int>(static_cast<int*>(item) - items);
        seen.push_back(index);
        arguments.push_back(argument);
        return keep(index);
    }
};

// Lists the items from front to back, so tests can compare their order too.
std::vector<int> indexesOf(LL* list) {
    std::vector<int> out;
    LLIterator it(list);
    while (void* p = it.next()) out.push_back(static_cast<int>(static_cast<int*>(p) - items));
    return out;
}

TEST(HT128Test, KeysInOneBucketKeepTheirOwnLists) {
    // All three keys have the first word 5, so they share bucket 5 of 7;
    // only later bytes tell them apart.
    const Hash128 a = keyOf({5, 0, 0, 0});
    // Differs from a in the last byte only, so the table has to compare the whole key.
    const Hash128 b = keyOf({5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const Hash128 c = keyOf({5, 0, 0, 0, 9});
    HT128 table;
    table.setBucketCount(7);
    HT128_InnerList* la = table.insert(a, &items[0]);
    HT128_InnerList* lb = table.insert(b, &items[1]);
    // A second insert under a key returns the list that already exists.
    EXPECT_EQ(la, table.insert(a, &items[2]));
    EXPECT_NE(la, lb);
    EXPECT_EQ(la, table.find(a));
    EXPECT_EQ(lb, table.find(b));
    // Its bucket holds two lists, but none with this key.
    EXPECT_EQ(nullptr, table.find(c));
    EXPECT_TRUE(la->key().equals(a));
    EXPECT_TRUE(lb->key().equals(b));
    // A new key's first item is appended, later ones go in front.
    EXPECT_EQ((std::vector<int>{2, 0}), indexesOf(la));
    EXPECT_EQ(3, table.totalCount());
}

TEST(HT128Test, BucketIsTheFirstWordModuloTheCount) {
    // Keys and the bucket their first word (little-endian) picks among 1033;
    // the buckets were worked out with Python.
    struct {
        // The buckets in this table all differ, so the visiting order does not depend on how one
        // bucket orders its keys.
        Hash128 key;
        unsigned bucket;
    } cases[] = {
        {keyOf({0x10, 0x27, 0, 0}), 703},             // 10000
        {keyOf({0, 0, 0, 0, 0xff, 0xff}), 0},         // only later bytes set
        {keyOf({0xff, 0xff, 0xff, 0xff}), 182},       // 4294967295, unsigned
        {keyOf({0x11, 0x08, 0, 0, 7}), 1032},         // 2065
        {keyOf({0x0d, 0x0c, 0x0b, 0x0a}), 412},       // 0x0a0b0c0d
        {keyOf({0x00, 0x00, 0x00, 0x80}), 608},       // 2^31
        {keyOf({0x02}), 2},
        {keyOf({0x03, 0, 0, 0, 0, 0, 0, 0, 9}), 3},
    };

    HT128 table;
    table.setBucketCount(1033);
    // The item index equals the row number, which links a visited item to its row.
    for (unsigned i = 0; i < std::size(cases); ++i) table.insert(cases[i].key, &items[i]);
    Recorder recorder;
    table.visitAll(&recorder, nullptr);

    // visitAll walks the buckets in array order, so the visiting order is the
    // order of the expected buckets.
    std::vector<std::pair<unsigned, int>> expected;
    // Sorting the pairs by bucket gives the row numbers in expected visiting order, starting with
    // row 1 in bucket 0 and row 6 in bucket 2.
    for (unsigned i = 0; i < std::size(cases); ++i) expected.push_back({cases[i].bucket, int(i)});
    std::sort(expected.begin(), expected.end());
    std::vector<int> order;
    for (auto& e : expected) order.push_back(e.second);
    EXPECT_EQ(order, recorder.seen);
}

TEST(HT128Test, VisitAllRemovesWhatTheVisitorRefusesAndDropsEmptyLists) {
    struct {
        const char* name;
        bool (*keep)(int);
        int remaining;
        // A key stays while at least one item is left: dropping the odd items takes one from each
        // key and loses none, while dropping items 0 and 1 empties key 0.
        int keysLeft;  // of the 4 keys below
    } cases[] = {
        {"keep all", [](int) { return true; }, 8, 4},
        {"drop all", [](int) { return false; }, 0, 0},
        {"drop odd", [](int i) { return i % 2 == 0; }, 4, 4},
        {"drop the first key's items", [](int i) { return i >= 2; }, 6, 3},
    };
    for (const auto& c : cases) {
        CountedList::live = 0;
        {
            HT128 table(new CountedList());
            // Four keys in three buckets: 3 % 3 = 0, so keys 0 and 3 share a bucket and one list
            // may be dropped beside another.
            table.setBucketCount(3);
            // Key k holds items 2k and 2k+1.
            for (int k = 0; k < 4; ++k) {
                table.insert(keyOf({k}), &items[2 * k]);
                table.insert(keyOf({k}), &items[2 * k + 1]);
            }
            // The prototype and one list for each of the four keys.
            ASSERT_EQ(5, CountedList::live) << c.name;
            Recorder recorder;
            recorder.keep = c.keep;
            int argument = 0;
            table.visitAll(&recorder, &argument);
            // Removing an item during the walk must not skip the one after it, so all eight are
            // seen in each case.
            EXPECT_EQ(8u, recorder.seen.size()) << c.name;
            for (void* a : recorder.arguments) EXPECT_EQ(&argument, a) << c.name;
            EXPECT_EQ(c.remaining, table.totalCount()) << c.name;
            int keys = 0;
            for (int k = 0; k < 4; ++k) {
                HT128_InnerList* list = table.find(keyOf({k}));
                if (!list) continue;
                ++keys;
                EXPECT_GT(list->count(), 0) << c.name;
                for (int i : indexesOf(list)) EXPECT_TRUE(c.keep(i)) << c.name;
            }
            EXPECT_EQ(c.keysLeft, keys) << c.name;
            EXPECT_EQ(1 + c.keysLeft, CountedList::live) << c.name;  // the prototype, plus one per key
        }
        // The table owns its prototype and deletes it along with the remaining lists.
        EXPECT_EQ(0, CountedList::live) << c.name;
    }
}

TEST(HT128Test, MemoryFollowsTheKeysHeldNotEveryKeyEverStored) {
    CountedList::live = 0;
    HT128 table(new CountedList());
    table.setBucketCount(1033);
    Recorder dropAll;
    dropAll.keep = [](int) { return false; };
    for (int round = 0; round < 3; ++round) {
        for (int n = 0; n < 5000; ++n) {
            // The two low bytes hold n and the third the round, so the 5000 keys of a round are
            // distinct and none returns in a later round.
            Hash128 key = keyOf({n & 0xff, (n >> 8) & 0xff, round, 0, 1});
            table.insert(key, &items[n % 64]);
            table.insert(key, &items[(n + 1) % 64]);
        }
        // 5000 lists plus the prototype. Two items under one key still need only one list.
        ASSERT_EQ(5001, CountedList::live);
        for (int n = 0; n < 5000; ++n) {
            Hash128 key = keyOf({n & 0xff, (n >> 8) & 0xff, round, 0, 1});
            // Each round empties the keys another way.
            if (round == 0) {
                // The first removal leaves one item, the second empties the list and so drops the
                // key, and the third finds nothing.
                EXPECT_TRUE(table.remove(key, &items[n % 64]));
                EXPECT_TRUE(table.remove(key, &items[(n + 1) % 64]));
                EXPECT_FALSE(table.remove(key, &items[n % 64]));
            } else if (round == 1) {
                // Drops the key while it still holds both items.
                EXPECT_TRUE(table.removeKey(key));
                EXPECT_FALSE(table.removeKey(key));
            }
        }
        if (round == 2) table.visitAll(&dropAll, nullptr);
        // Only the prototype is left, whichever way the keys were emptied.
        EXPECT_EQ(1, CountedList::live) << "round " << round;
        EXPECT_EQ(0, table.totalCount());
    }
}

TEST(HT128Test, RemoveTakesOneItemAndKeepsTheRest) {
    HT128 table;
    table.setBucketCount(2);
    const Hash128 k = keyOf({1, 2, 3});
    table.insert(k, &items[0]);
    table.insert(k, &items[1]);
    // An item that isn't in the list and a key that isn't in the table both give false and change
    // nothing.
    EXPECT_FALSE(table.remove(k, &items[5]));
    EXPECT_FALSE(table.remove(keyOf({9}), &items[0]));
    EXPECT_TRUE(table.remove(k, &items[0]));
    ASSERT_NE(nullptr, table.find(k));
    EXPECT_EQ((std::vector<int>{1}), indexesOf(table.find(k)));
}

// An inner list that owns what it holds and merges equal values, as the
// service directory's lists do.
class MergingList : public HT128_InnerList {
public:
    ~MergingList() override {
        LLIterator it(this);
        while (void* p = it.next()) delete static_cast<std::string*>(p);
    }
    HT128_InnerList* newInstance() const override { return new MergingList(); }
    // Takes over the item: a string equal to one already held is deleted at once, so the caller
    // must not use its pointer after inserting.
    void prepend(void* item) override {
        std::string* s = static_cast<std::string*>(item);
        LLIterator it(this);
        while (void* p = it.next()) {
            if (*static_cast<std::string*>(p) == *s) {
                delete s;
                return;
            }
        }
        HT128_InnerList::prepend(item);
    }
};

TEST(HT128Test, ThePrototypeDecidesTheClassAndTheAdding) {
    HT128 table(new MergingList());
    table.setBucketCount(11);
    const Hash128 k = keyOf({7});
    HT128_InnerList* list = table.insert(k, new std::string("x"));
    EXPECT_NE(nullptr, dynamic_cast<MergingList*>(list));
    // A second "x" ends in the same list but is merged, so with "y" the total is 2, not 3.
    EXPECT_EQ(list, table.insert(k, new std::string("x")));
    EXPECT_EQ(list, table.insert(k, new std::string("y")));
    EXPECT_EQ(2, table.totalCount());
    // removeKey deletes the list, which here deletes its strings (ASan
    // reports a leak otherwise); the table itself never deletes an item.
    EXPECT_TRUE(table.removeKey(k));
    // Left in the table on purpose: the table's destructor deletes the list, and the list deletes
    // the string.
    table.insert(keyOf({8}), new std::string("z"));
}

TEST(HT128Test, RebucketingKeepsEveryList) {
    HT128 table;
    // With one bucket all 20 keys share it, so the change to 7 has to move lists apart without
    // losing any.
    table.setBucketCount(1);
    for (int k = 0; k < 20; ++k) table.insert(keyOf({k, 1}), &items[k]);
    table.setBucketCount(7);
    EXPECT_EQ(20, table.totalCount());
    for (int k = 0; k < 20; ++k) {
        HT128_InnerList* list = table.find(keyOf({k, 1}));
        ASSERT_NE(nullptr, list) << k;
        EXPECT_EQ((std::vector<int>{k}), indexesOf(list));
    }
    // Zero is refused because the bucket is found by a modulo.
    EXPECT_THROW(table.setBucketCount(0), zu_err);
}

TEST(HT128Test, ATableWithoutBucketsHoldsNothing) {
    HT128 table;
    EXPECT_EQ(nullptr, table.find(keyOf({1})));
    EXPECT_FALSE(table.remove(keyOf({1}), &items[0]));
    EXPECT_FALSE(table.removeKey(keyOf({1})));
    EXPECT_EQ(0, table.totalCount());
    // Looking up and removing work without buckets and find nothing, but an insert has nowhere to
    // put the list and raises.
    EXPECT_THROW(table.insert(keyOf({1}), &items[0]), zu_err);
}

TEST(HT128Test, ANullItemMakesNoList) {
    HT128 table;
    table.setBucketCount(3);
    EXPECT_EQ(nullptr, table.insert(keyOf({1}), nullptr));
    EXPECT_EQ(nullptr, table.find(keyOf({1})));
    HT128_InnerList* list = table.insert(keyOf({1}), &items[0]);
    // For a key that exists, a null item returns its list and adds nothing.
    EXPECT_EQ(list, table.insert(keyOf({1}), nullptr));
    EXPECT_EQ(1, table.totalCount());
}

TEST(HT32Test, KeysModuloTheCountWithItemsInInsertionOrder) {
    // Keys 0, 13 and 26 all fall into bucket 0 of 13. Unlike the table with 128-bit keys, this one
    // appends later items as well, so the lists keep the order of insertion.
    struct {
        uint32_t key;
        std::vector<int> itemsAdded;
    } cases[] = {
        {0, {0, 1, 2}},
        {13, {3}},           // 13 % 13 = 0, the bucket of key 0
        {26, {4, 5}},        // the same bucket again
        {0xffffffffu, {6}},  // the full unsigned range
        {14, {7, 8}},
    };
    HT32 table;
    table.setBucketCount(13);
    for (const auto& c : cases) {
        HT32_InnerList* first = nullptr;
        for (int i : c.itemsAdded) {
            HT32_InnerList* list = table.insert(c.key, &items[i]);
            // Remembers the list made by the first insert, which the later ones must return too.
            if (!first) first = list;
            EXPECT_EQ(first, list) << c.key;
        }
    }
    for (const auto& c : cases) {
        HT32_InnerList* list = table.find(c.key);
        ASSERT_NE(nullptr, list) << c.key;
        EXPECT_EQ(c.key, list->key());
        EXPECT_EQ(c.itemsAdded, indexesOf(list)) << c.key;
    }
    // 39 % 13 = 0 leads to the crowded bucket, where no list has this key.
    EXPECT_EQ(nullptr, table.find(39));
    // Item 0 is in the same bucket but under key 0, so removing it under key 26 must fail.
    EXPECT_FALSE(table.remove(26, &items[0]));
    EXPECT_TRUE(table.remove(26, &items[4]));
    EXPECT_TRUE(table.remove(26, &items[5]));
    // Its second item was the last one, so the key is gone.
    EXPECT_EQ(nullptr, table.find(26));
    EXPECT_TRUE(table.removeKey(0));
    EXPECT_EQ(nullptr, table.find(0));
    // Removing key 0 must leave its neighbour in the bucket linked.
    ASSERT_NE(nullptr, table.find(13));
    EXPECT_FALSE(table.removeKey(0));
}

class CountedList32 : public HT32_InnerList {
public:
    CountedList32() { ++live; }
    ~CountedList32() override { --live; }
    HT32_InnerList* newInstance() const override { return new CountedList32(); }
    static int live;
};
int CountedList32::live = 0;

TEST(HT32Test, EmptiedKeysLeaveTheTable) {
    CountedList32::live = 0;
    {
        HT32 table(new CountedList32());
        table.setBucketCount(101);
        for (uint32_t k = 0; k < 10000; ++k) {
            // The products stay below 2^32 and are distinct, so 10000 different keys pass through
            // the table, one at a time.
            ASSERT_NE(nullptr, table.insert(k * 7919u, &items[k % 64]));
            EXPECT_TRUE(table.remove(k * 7919u, &items[k % 64]));
        }
        EXPECT_EQ(1, CountedList32::live);
        table.insert(5, &items[0]);
        // The prototype and the list of key 5, which is left for the table's destructor.
        EXPECT_EQ(2, CountedList32::live);
    }
    EXPECT_EQ(0, CountedList32::live);
}

}  // namespace
