/*
 * Exercises the linked list LL, its locked form LLsafe and LLIterator with tables of small cases,
 * random sorts and shuffles, and threads. A table row gives the items before, an operation or
 * script, and the items after; the tests build the list, run the row and read the nodes back
 * through Peek. The operation table runs on both kinds of list. Items are plain addresses that the
 * lists do not own: pool entries, or Keyed structs in a vector for sorting.
 */
#include "base/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zumin/random.h"

namespace {

// Items are the addresses of pool entries; the tests name them by index.
int pool[100];
void* P(int i) { return &pool[i]; }
// Pointer subtraction turns an address back into its index, so p must be null or point into pool.
long id(const void* p) { return p ? static_cast<const int*>(p) - pool : -1; }

// Opens any list's nodes to the checks.
struct Peek : LL {
    // A derived class may form a pointer to a protected base member only by naming it through
    // itself. The resulting pointer belongs to LL, though, so it applies to any LL without a cast
    // to Peek.
    static Node* head(LL& l) { return &(l.*(&Peek::sentinel_)); }
    static Node* tail(LL& l) { return l.*(&Peek::tail_); }
};
using List = LL;

List make(const std::vector<int>& ids) {
    List l;
    for (int i : ids) l.append(P(i));
    return l;
}

// The items in order, checked against the count and the tail on the way.
std::vector<int> items(LL& l) {
    std::vector<int> out;
    // Starting at the sentinel covers the empty list: the loop body never runs, last stays at the
    // sentinel, and the tail is expected there too. The nodes form a ring, so returning to the
    // sentinel ends the walk.
    LL::Node* last = Peek::head(l);
    for (auto* n = Peek::head(l)->next; n != Peek::head(l); n = n->next) {
        out.push_back(static_cast<int>(id(n->item)));
        last = n;
    }
    EXPECT_EQ(last, Peek::tail(l));
    EXPECT_EQ(static_cast<int>(out.size()), l.count());
    return out;
}

struct OpCase {
    const char* name;
    std::vector<int> before;
    std::function<long(List&)> op;
    std::vector<int> after;
    long result;  // items by index (-1 for null), bools as 0/1, else 0
};

const OpCase op_cases[] = {
    {"append null", {1, 2}, [](List& l) { l.append(nullptr); return 0L; }, {1, 2}, 0},
    {"prepend null", {1, 2}, [](List& l) { l.prepend(nullptr); return 0L; }, {1, 2}, 0},
    {"prepend on empty is the tail",
     {},
     [](List& l) {
         // On an empty list prepend has to set the tail too. The append shows it: with a stale
         // tail, 2 would not land behind 1.
         l.prepend(P(1));
         l.append(P(2));
         return 0L;
     },
     {1, 2},
     0},
    {"prepend", {1, 2}, [](List& l) { l.prepend(P(3)); return 0L; }, {3, 1, 2}, 0},
    {"get -1", {1, 2}, [](List& l) { return id(l.get(-1)); }, {1, 2}, -1},
    {"get count", {1, 2}, [](List& l) { return id(l.get(2)); }, {1, 2}, -1},
    {"get 1", {1, 2}, [](List& l) { return id(l.get(1)); }, {1, 2}, 2},
    {"removeAt count", {1, 2}, [](List& l) { return id(l.removeAt(2)); }, {1, 2}, -1},
    {"removeAt -1", {1, 2}, [](List& l) { return id(l.removeAt(-1)); }, {1, 2}, -1},
    {"removeAt 0", {1, 2, 3}, [](List& l) { return id(l.removeAt(0)); }, {2, 3}, 1},
    {"removeAt last moves the tail",
     {1, 2, 3},
     [](List& l) {
         // Taking out 3 must move the tail back to 2, because the append links 9 behind the tail.
         long r = id(l.removeAt(2));
         l.append(P(9));
         return r;
     },
     {1, 2, 9},
     3},
    {"insertAt 0", {1, 2}, [](List& l) { l.insertAt(0, P(5)); return 0L; }, {5, 1, 2}, 0},
    {"insertAt 1", {1, 2}, [](List& l) { l.insertAt(1, P(5)); return 0L; }, {1, 5, 2}, 0},
    {"insertAt count", {1, 2}, [](List& l) { l.insertAt(2, P(5)); return 0L; }, {1, 2, 5}, 0},
    {"insertAt -1", {1, 2}, [](List& l) { l.insertAt(-1, P(5)); return 0L; }, {1, 2, 5}, 0},
    {"insertAt count+5", {1, 2}, [](List& l) { l.insertAt(7, P(5)); return 0L; }, {1, 2, 5}, 0},
    {"insertAt null", {1, 2}, [](List& l) { l.insertAt(0, nullptr); return 0L; }, {1, 2}, 0},
    {"insertAt 0 on empty", {}, [](List& l) { l.insertAt(0, P(5)); return 0L; }, {5}, 0},
    {"setAt 1", {1, 2, 3}, [](List& l) { l.setAt(1, P(7)); return 0L; }, {1, 7, 3}, 0},
    {"setAt count", {1, 2}, [](List& l) { l.setAt(2, P(7)); return 0L; }, {1, 2, 7}, 0},
    {"setAt -1", {1, 2}, [](List& l) { l.setAt(-1, P(7)); return 0L; }, {1, 2, 7}, 0},
    {"setAt null", {1, 2}, [](List& l) { l.setAt(0, nullptr); return 0L; }, {1, 2}, 0},
    {"addUnique present", {1, 2}, [](List& l) { return long(l.addUnique(P(2))); }, {1, 2}, 0},
    {"addUnique new", {1, 2}, [](List& l) { return long(l.addUnique(P(3))); }, {1, 2, 3}, 1},
    {"addUnique null", {1}, [](List& l) { return long(l.addUnique(nullptr)); }, {1}, 0},
    {"remove first occurrence", {1, 2, 1}, [](List& l) { return long(l.remove(P(1))); }, {2, 1}, 1},
    {"remove missing", {1, 2}, [](List& l) { return long(l.remove(P(3))); }, {1, 2}, 0},
    {"remove null", {1, 2}, [](List& l) { return long(l.remove(nullptr)); }, {1, 2}, 0},
    {"remove the tail", {1, 2}, [](List& l) { return long(l.remove(P(2))); }, {1}, 1},
    {"remove the only one", {1}, [](List& l) { return long(l.remove(P(1))); }, {}, 1},
    {"removeAfter null removes the first",
     {1, 2},
     [](List& l) { return long(l.removeAfter(nullptr) == Peek::head(l)); },
     {2},
     1},
    {"removeAfter the last node",
     {1, 2},
     [](List& l) { return long(l.removeAfter(Peek::tail(l)) == nullptr); },
     {1, 2},
     1},
    {"removeAfter null on empty", {}, [](List& l) { return long(l.removeAfter(nullptr) == nullptr); },
     {}, 1},
    {"removeAfter the first node",
     {1, 2, 3},
     [](List& l) {
         // removeAfter removes the node behind its argument and returns the node before the gap.
         // Here first holds 1, so 2 goes and first comes back. A null argument stands for the
         // sentinel, and a null result means there was nothing to remove.
         LL::Node* first = Peek::head(l)->next;
         return long(l.removeAfter(first) == first);
     },
     {1, 3},
     1},
    {"clear then append",
     {1, 2, 3},
     [](List& l) {
         // clear has to put the tail back on the sentinel, or this append would hang 4 on a node
         // that is gone.
         l.clear();
         l.append(P(4));
         return 0L;
     },
     {4},
     0},
    {"contains", {1, 2}, [](List& l) { return long(l.contains(P(2))); }, {1, 2}, 1},
    {"contains missing", {1, 2}, [](List& l) { return long(l.contains(P(3))); }, {1, 2}, 0},
    {"contains null", {1, 2}, [](List& l) { return long(l.contains(nullptr)); }, {1, 2}, 0},
    {"count", {1, 2, 3}, [](List& l) { return long(l.count()); }, {1, 2, 3}, 3},
    {"appendAll",
     {1},
     [](List& l) {
         List o = make({2, 3});
         l.appendAll(&o);
         return long(o.count());
     },
     {1, 2, 3},
     2},
    {"appendAll null", {1}, [](List& l) { l.appendAll(nullptr); return 0L; }, {1}, 0},
    {"appendAll itself", {1, 2}, [](List& l) { l.appendAll(&l); return 0L; }, {1, 2, 1, 2}, 0},
    {"removeAll",
     {1, 2, 3, 2},
     [](List& l) {
         // Each item of o takes out one occurrence, the first: {1, 2, 3, 2} loses its first 2 and
         // its 3, the 5 finds nothing, and the second 2 stays.
         List o = make({2, 5, 3});
         l.removeAll(&o);
         return 0L;
     },
     {1, 2},
     0},
    {"removeAll null", {1}, [](List& l) { l.removeAll(nullptr); return 0L; }, {1}, 0},
    {"removeAll itself", {1, 2}, [](List& l) { l.removeAll(&l); return 0L; }, {}, 0},
    {"copy",
     {1, 2},
     [](List& l) {
         // copy.count() is 2, so item 2 is appended to the original, giving {1, 2, 2}, while
         // position 1 of the copy still holds 2.
         LL copy(l);
         l.append(P(copy.count()));
         return id(copy.get(1));
     },
     {1, 2, 2},
     2},
};

TEST(ListTest, Operations) {
    for (const auto& c : op_cases) {
        List l = make(c.before);
        EXPECT_EQ(c.result, c.op(l)) << c.name;
        EXPECT_EQ(c.after, items(l)) << c.name;
    }
}

// The same operations on the locked list give the same lists.
TEST(ListTest, LockedListBehavesTheSame) {
    for (const auto& c : op_cases) {
        LLsafe l;
        for (int i : c.before) l.append(P(i));
        EXPECT_EQ(c.result, c.op(l)) << c.name;
        EXPECT_EQ(c.after, items(l)) << c.name;
        // A depth of 0 shows that the operation gave back each lock it took, also in the rows that
        // pass the list to itself.
        EXPECT_EQ(0, l.mutex.depth()) << c.name;
    }
}

// An iterator script: n next (logs the item), r removeCurrent (logs 0/1),
// p<k> replaceCurrent by k (logs the old item), b<k> insertBefore k,
// a<k> insertAfter k, s<k> skip k, h hasNext (logs 0/1), z reset.
struct WalkCase {
    std::vector<int> before;
    std::string script;
    std::vector<long> log;
    std::vector<int> after;
};

// After r nothing is current, so a second r or a p does nothing until the next n. Items put in by
// b count as passed; those put in by a are still to come. In "nn b7 r n" over {1, 2, 3}, the first
// two steps log 1 and 2, 7 goes in before 2, r removes 2 and logs 1, and n logs 3, leaving {1, 7,
// 3}. Before the first n, both b and a insert at the front, but only the item from a is visited.
const WalkCase walk_cases[] = {
    {{1, 2, 3}, "nnn h", {1, 2, 3, 0}, {1, 2, 3}},
    {{1, 2, 3}, "nn r n", {1, 2, 1, 3}, {1, 3}},      // removing b, next is c
    {{1, 2, 3}, "nn r r n", {1, 2, 1, 0, 3}, {1, 3}},  // a second remove does nothing
    {{1, 2, 3}, "n r n r n r h", {1, 1, 2, 1, 3, 1, 0}, {}},
    {{1, 2, 3}, "r n", {0, 1}, {1, 2, 3}},             // nothing current yet
    {{1, 2, 3}, "nnn r", {1, 2, 3, 1}, {1, 2}},        // the tail goes
    {{1, 2, 3}, "nnnn", {1, 2, 3, -1}, {1, 2, 3}},     // past the end: null, stays
    {{1, 2, 3}, "n p9 n", {1, 1, 2}, {9, 2, 3}},
    {{1, 2, 3}, "p9 n", {-1, 1}, {1, 2, 3}},           // nothing to replace yet
    {{1, 2, 3}, "n r p9 n", {1, 1, -1, 2}, {2, 3}},
    {{1, 2, 3}, "s2 n", {3}, {1, 2, 3}},
    {{1, 2, 3}, "s9 h", {0}, {1, 2, 3}},
    {{1, 2, 3}, "nn z n", {1, 2, 1}, {1, 2, 3}},
    {{1, 2, 3}, "nn b7 n", {1, 2, 3}, {1, 7, 2, 3}},
    {{1, 2, 3}, "nn b7 r n", {1, 2, 1, 3}, {1, 7, 3}},
    {{1, 2, 3}, "b7 n", {1}, {7, 1, 2, 3}},            // before any next
    {{1, 2, 3}, "n r b7 n", {1, 1, 2}, {7, 2, 3}},
    {{1, 2, 3}, "n a7 n n", {1, 7, 2}, {1, 7, 2, 3}},
    {{1, 2, 3}, "nnn a7 n h", {1, 2, 3, 7, 0}, {1, 2, 3, 7}},  // a new tail
    {{1, 2, 3}, "a7 n", {7}, {7, 1, 2, 3}},
    {{}, "h n r a7 n", {0, -1, 0, 7}, {7}},
    {{}, "b7 h", {0}, {7}},
};

TEST(ListTest, IteratorWalksAndEdits) {
    for (const auto& c : walk_cases) {
        List l = make(c.before);
        LLIterator it(&l);
        std::vector<long> log;
        for (size_t i = 0; i < c.script.size(); ++i) {
            char op = c.script[i];
            int k = 0;
            // Gathers the digits after the letter into k, which stays 0 without them. The cast is
            // needed because isdigit is undefined for negative char values. Blanks in a script
            // reach the default case and do nothing.
            while (i + 1 < c.script.size() && isdigit(static_cast<unsigned char>(c.script[i + 1])))
                k = k * 10 + (c.script[++i] - '0');
            switch (op) {
            case 'n': log.push_back(id(it.next())); break;
            case 'r': log.push_back(it.removeCurrent()); break;
            case 'p': log.push_back(id(it.replaceCurrent(P(k)))); break;
            case 'b': it.insertBefore(P(k)); break;
            case 'a': it.insertAfter(P(k)); break;
            case 's': it.skip(k); break;
            case 'h': log.push_back(it.hasNext()); break;
            case 'z': it.reset(); break;
            default: break;
            }
        }
        EXPECT_EQ(c.log, log) << c.script;
        EXPECT_EQ(c.after, items(l)) << c.script;
    }
}

// Items with a key and an identity, to see where equal keys end up.
struct Keyed {
    int key;
    int who;
};

bool null_seen = false;
bool by_key(void* a, void* b) {
    if (!a || !b) null_seen = true;
    return static_cast<Keyed*>(a)->key < static_cast<Keyed*>(b)->key;
}

// Both ways of passing a comparator end in by_key, so they can share one table of expected orders.
struct ByKey : LLSortFuntor {
    bool compare(void* a, void* b) override { return by_key(a, b); }
};

// Does for Keyed items what items() does for pool entries, whose index arithmetic would not fit
// them. It also checks that the ring closes, with the tail's next being the sentinel.
std::vector<int> whos(LL& l) {
    std::vector<int> out;
    for (auto* n = Peek::head(l)->next; n != Peek::head(l); n = n->next) out.push_back(static_cast<Keyed*>(n->item)->who);
    EXPECT_TRUE(Peek::tail(l)->next == Peek::head(l));
    return out;
}

struct SortCase {
    std::vector<Keyed> items;
    std::vector<int> expected;  // whos after sorting by key
};

// The expected orders fix where equal keys go: a later item lands before its equals, but behind
// one that is first in the list. With three items of key 5, 2 goes behind 1, then 3 goes behind 1
// and before 2, giving 1, 3, 2. A stable sort would fail these rows.
TEST(ListTest, SortIsAnUnstableInsertionSort) {
    const SortCase cases[] = {
        {{{3, 3}, {1, 1}, {2, 2}}, {1, 2, 3}},
        {{{0, 0}, {5, 1}, {5, 2}}, {0, 2, 1}},  // x, a1, a2 gives x, a2, a1
        {{{5, 1}, {5, 2}}, {1, 2}},             // equal to the first: stays
        {{{5, 1}, {5, 2}, {5, 3}}, {1, 3, 2}},
        {{}, {}},
        {{{4, 4}}, {4}},
        {{{5, 5}, {4, 4}, {3, 3}, {2, 2}, {1, 1}}, {1, 2, 3, 4, 5}},
        {{{1, 1}, {2, 2}, {3, 3}}, {1, 2, 3}},
    };
    for (int variant = 0; variant < 2; ++variant) {
        for (const auto& c : cases) {
            // The list stores the addresses of these elements, so v must not grow once they are
            // appended.
            std::vector<Keyed> v = c.items;
            LL l;
            for (auto& k : v) l.append(&k);
            // by_key only ever sets this global, so it is cleared before each sort to tie a
            // failure to its own case.
            null_seen = false;
            ByKey functor;
            if (variant == 0) l.sort(&functor);
            else l.sortBy(by_key);
            EXPECT_EQ(c.expected, whos(l));
            EXPECT_FALSE(null_seen) << "the comparator was handed the end of the list";
            EXPECT_EQ(static_cast<int>(v.size()), l.count());
        }
    }
}

TEST(ListTest, SortAgreesWithStdSortOnDistinctKeys) {
    std::mt19937 gen(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<Keyed> v;
        // The keys are distinct, so just one sorted order exists and an unstable sort can be
        // compared with std::sort. Sizes run from 0 to 49.
        for (int i = 0; i < round; ++i) v.push_back({i * 3, i});
        std::shuffle(v.begin(), v.end(), gen);
        LL l;
        for (auto& k : v) l.append(&k);
        l.sortBy(by_key);
        std::vector<Keyed> ref = v;
        std::sort(ref.begin(), ref.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
        std::vector<int> expected;
        for (auto& k : ref) expected.push_back(k.who);
        EXPECT_EQ(expected, whos(l));
        // The tail is right: an append lands last.
        Keyed extra{-1, 99};
        l.append(&extra);
        EXPECT_EQ(&extra, l.get(l.count() - 1));
    }
}

// A comparator that says an item comes before itself (<=) reorders, but
// cannot lose, repeat or tangle items.
TEST(ListTest, SortSurvivesAComparatorThatIsNotStrict) {
    // who equals the index in v, which lets the last check use the values in w to index v.
    std::vector<Keyed> v = {{2, 0}, {1, 1}, {2, 2}, {1, 3}, {3, 4}, {1, 5}};
    LL l;
    for (auto& k : v) l.append(&k);
    l.sortBy([](void* a, void* b) { return static_cast<Keyed*>(a)->key <= static_cast<Keyed*>(b)->key; });
    std::vector<int> w = whos(l);
    std::vector<int> sorted_w = w;
    std::sort(sorted_w.begin(), sorted_w.end());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), sorted_w);
    for (size_t i = 1; i < w.size(); ++i) EXPECT_LE(v[w[i - 1]].key, v[w[i]].key);
}

TEST(ListTest, SortWithoutComparatorChangesNothing) {
    List l = make({3, 1, 2});
    l.sort(nullptr);
    l.sortBy(nullptr);
    EXPECT_EQ((std::vector<int>{3, 1, 2}), items(l));
}

TEST(ListTest, ShuffleKeepsEveryItemOnceAndReachesEveryOrder) {
    zu_seed_random(11);
    std::set<std::vector<int>> orders;
    // Three items have 6 orders, and the loop stops once all have turned up. With an even shuffle,
    // the chance that a given order is still missing after 2000 tries is (5/6)^2000, practically
    // zero.
    for (int i = 0; i < 2000 && orders.size() < 6; ++i) {
        List l = make({1, 2, 3});
        l.shuffle();
        std::vector<int> v = items(l);
        std::vector<int> s = v;
        std::sort(s.begin(), s.end());
        ASSERT_EQ((std::vector<int>{1, 2, 3}), s);
        orders.insert(v);
    }
    EXPECT_EQ(6u, orders.size());
    List empty;
    empty.shuffle();
    EXPECT_EQ(0, empty.count());
    List big = make({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    big.shuffle();
    std::vector<int> v = items(big);
    std::sort(v.begin(), v.end());
    EXPECT_EQ(16u, v.size());
    EXPECT_EQ(0, v.front());
    EXPECT_EQ(15, v.back());
    // Sixteen sorted whole numbers from 0 to 15 with no equal neighbours can only be each number
    // once.
    EXPECT_EQ(v.end(), std::adjacent_find(v.begin(), v.end()));
}

// Writers, a unique-adder race and walkers holding the list's mutex, all at
// once; the sanitizers watch the nodes.
TEST(ListTest, LockedListUnderConcurrentUse) {
    LLsafe l;
    const int writers = 6, rounds = 3000;
    std::atomic<bool> stop_walkers{false};
    std::atomic<int> walk_errors{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            // Each writer owns ten items; they come and go.
            for (int i = 0; i < rounds; ++i) {
                // The ranges do not overlap: the six writers use items 0 to 59, with 20 to 29 for
                // writer 2, so nobody else adds a writer's items.
                void* mine = P(w * 10 + i % 10);
                switch (i % 5) {
                case 0: l.append(mine); break;
                case 1: l.prepend(mine); break;
                // Other threads may change the list between count() and insertAt, so the index can
                // be out of date. One beyond the end then simply appends.
                case 2: l.insertAt(l.count() / 2, mine); break;
                case 3: l.remove(mine); break;
                case 4: l.setAt(-1, mine); break;
                }
                // This also takes out the items of the other writers, so a writer cannot count on
                // finding what it added.
                if (i % 97 == 0) l.removeAll(&l);
            }
            for (int k = 0; k < 10; ++k) {
                // An item may be in the list several times and remove takes one occurrence per
                // call, so it repeats until it returns false. The writer has stopped adding by
                // now, so its items cannot come back, and the list ends empty once all writers are
                // done.
                while (l.remove(P(w * 10 + k))) {
                }
            }
        });
    }
    // All race to add the same five items to a second list: each goes in once.
    LLsafe unique;
    std::vector<std::thread> adders;
    std::atomic<int> added{0};
    for (int a = 0; a < 4; ++a) {
        adders.emplace_back([&] {
            // Four threads make 20 calls for 5 items. The search and the append must happen as one
            // step; otherwise two threads could both miss an item and both add it, and the sum
            // would pass 5.
            for (int i = 90; i < 95; ++i) added += unique.addUnique(P(i));
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!stop_walkers.load()) {
                // Held for the whole walk, so that no writer can relink or free a node under the
                // iterator and the number walked can be compared with count(). count() runs while
                // this thread already holds the mutex, so it must not block on it.
                zu_mutex_guard hold(l.mutex);
                int walked = 0;
                LLIterator it(&l);
                while (it.hasNext()) {
                    if (!it.next()) ++walk_errors;
                    ++walked;
                }
                if (walked != l.count()) ++walk_errors;
            }
        });
    }
    for (auto& a : adders) a.join();
    EXPECT_EQ(5, added.load());
    // The vector holds the writers first, then the walkers. Walkers loop until the flag is set, so
    // joining them before that would hang; setting it after the writers finish keeps walks running
    // against their edits.
    for (int w = 0; w < writers; ++w) threads[w].join();
    stop_walkers = true;
    for (size_t t = writers; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(0, walk_errors.load());
    // Every writer took its own items out again.
    EXPECT_EQ(std::vector<int>{}, items(l));
    std::vector<int> once = items(unique);
    std::sort(once.begin(), once.end());
    EXPECT_EQ((std::vector<int>{90, 91, 92, 93, 94}), once);
    EXPECT_EQ(0, l.mutex.depth());
}

} // namespace
