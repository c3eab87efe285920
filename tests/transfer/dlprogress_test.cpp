/*
 * Tests the table that holds, crumb by crumb, the byte ranges a download still has to ask for and
 * the order in which crumbs are preferred. The fixture builds a PartialFile with chosen gaps and
 * passes it to setup, which fills the table from those gaps. From then on picks take ranges out,
 * releaseRange puts back what the partial file still lacks, and weight changes re-sort the order.
 * Results are compared as text, with Probe opening up the inner fields. The last two tests drive
 * the table from several threads and replay random scripts through a separate Python model.
 */
#include "transfer/dlprogress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/boolarray.h"
#include "meta/filemeta.h"
#include "tests/support/capture_ui.h"
#include "tests/support/sandbox.h"
#include "transfer/download.h"
#include "transfer/partialfile.h"
#include "zumin/random.h"

namespace {

constexpr uint32_t C = kCrumbSize;  // 486,400
constexpr uint32_t H = C / 2;       // 243,200
// A part is exactly 20 crumbs (20 * 486,400), so a part border is always a crumb border as well.
constexpr uint32_t P = kPartSize;   // 9,728,000

// Stands in for the real download and only counts pauses, so a test can see that the table asked
// for one without anything being stopped.
class RecordingDownload : public Download {
public:
    void pause() override { ++pauses; }
    std::atomic<int> pauses{0};
};

// Reads the table's fields for the checks (single-threaded tests only) and
// can break its order the way nothing else can.
class Probe : public DLProgress {
public:
    // Ranges are printed in list order, not sorted by offset, because the tests also check where a
    // returned range lands in the list. The const_cast is there because the iterator takes a
    // non-const list; nothing is changed through it.
    std::string ranges(unsigned i) const {
        std::string out;
        LLIterator it(const_cast<LL*>(&crumbs_[i].ranges));
        while (Gap* g = static_cast<Gap*>(it.next())) {
            if (!out.empty()) out += ' ';
            out += std::to_string(g->start) + "-" + std::to_string(g->end);
        }
        return out;
    }
    std::vector<unsigned> order() const { return order_; }
    // Writes without any check, so position must lie inside the order. The crumb value may be
    // nonsense, which is the point: see ABrokenOrderPausesTheDownload.
    void breakOrder(unsigned position, unsigned crumb) { order_[position] = crumb; }
};

// One bit per character of pattern ('1' set).
struct Bits {
    // Uses vector<char>, not vector<bool>, because BoolArray is built from a plain pointer to the
    // flags. Since flags is declared before array, it is filled first and destroyed last, so the
    // pointer stays good for as long as the array exists.
    explicit Bits(const std::string& pattern) : flags(pattern.size(), 0) {
        for (size_t i = 0; i < pattern.size(); ++i) flags[i] = pattern[i] == '1';
        array.reset(new BoolArray(flags.data(), static_cast<unsigned>(flags.size())));
    }
    std::vector<char> flags;
    std::unique_ptr<BoolArray> array;
};

std::string ones(unsigned n) { return std::string(n, '1'); }

// Gives picks and regions one text form. The end is exclusive, and "none" is also the word the
// Python model has to print for a failed pick, so changing it here breaks that comparison.
std::string block(bool picked, uint32_t s, uint32_t e) {
    return picked ? std::to_string(s) + "-" + std::to_string(e) : "none";
}

class DLProgressTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the reference to partial is given up while the
    // download it points to still exists.
    ~DLProgressTest() override { dropPartial(); }

    // A download of size bytes missing exactly gaps (added in this order),
    // and its table set up.
    void open(uint32_t size, const std::vector<Gap>& gaps) {
        // May be called many times in one test: the previous partial file is released first and
        // the same progress object is set up again. The gaps have to be added before setup,
        // because the table takes its ranges from them at that moment.
        dropPartial();
        partial = new PartialFile(&download);
        partial->retain();
        FileMeta record;
        record.setSize(size);
        partial->setupFromMeta(&record);
        for (const Gap& g : gaps) partial->add(g.start, g.end);
        progress.setup(partial);
    }
    void open(uint32_t size) { open(size, {{0, size}}); }

    void dropPartial() {
        if (partial) partial->release();
        partial = nullptr;
    }

    // An empty pattern means a peer that has every crumb, so a bitmap of length zero can't be
    // tested through this helper. With maxSize 0 the pick has no size limit.
    std::string pick(uint32_t maxSize, const std::string& pattern = "") {
        Bits bits(pattern.empty() ? ones(progress.crumbCount()) : pattern);
        uint32_t s = 0, e = 0;
        bool ok = progress.pickBlock(*bits.array, s, e, maxSize);
        return block(ok, s, e);
    }
    std::string region() {
        uint32_t s = 0, e = 0;
        bool ok = progress.pickPartRegion(s, e);
        return block(ok, s, e);
    }
    std::vector<int> weights() {
        std::vector<int> out;
        for (unsigned i = 0; i < progress.crumbCount(); ++i) out.push_back(progress.weight(i));
        return out;
    }
    std::vector<std::string> allRanges() {
        std::vector<std::string> out;
        for (unsigned i = 0; i < progress.crumbCount(); ++i) out.push_back(progress.ranges(i));
        return out;
    }
    // Hands out every needed range.
    void pickAll() {
        // Ends because each successful pick takes a range out of the table. Ranges of crumbs
        // marked complete are never picked, so they can still be listed afterwards.
        while (pick(0) != "none") {
        }
    }

    vxtest::LinesUI ui;
    RecordingDownload download;
    PartialFile* partial = nullptr;
    Probe progress;
};

// ---- set-up ----

TEST_F(DLProgressTest, SetupTakesEachCrumbsGapsAndSplitsOnlyUntouchedFullCrumbs) {
    // A crumb that is missing entirely and has the full 486,400 bytes is split into two halves of
    // 243,200. In "touched crumbs stay whole" the gap 100 to 486,410 leaves crumb 0 with
    // 100-486400 and crumb 1 with 486400-486410, both unsplit, while untouched crumb 2 is halved.
    // A crumb with nothing missing starts at weight -1, the mark for complete, instead of 0.
    struct Case {
        const char* name;
        uint32_t size;
        std::vector<Gap> gaps;
        std::vector<std::string> ranges;
        std::vector<int> weights;
    } cases[] = {
        {"short last crumb", 2 * C + 1000, {{0, 2 * C + 1000}},
         {"0-243200 243200-486400", "486400-729600 729600-972800", "972800-973800"}, {0, 0, 0}},
        {"full last crumb", 2 * C, {{0, 2 * C}},
         {"0-243200 243200-486400", "486400-729600 729600-972800"}, {0, 0}},
        {"one full crumb", C, {{0, C}}, {"0-243200 243200-486400"}, {0}},
        {"one short crumb", 1000, {{0, 1000}}, {"0-1000"}, {0}},
        {"touched crumbs stay whole", 3 * C, {{100, C + 10}, {2 * C, 3 * C}},
         {"100-486400", "486400-486410", "972800-1216000 1216000-1459200"}, {0, 0, 0}},
        {"nothing missing", 2 * C, {}, {"", ""}, {-1, -1}},
        {"pieces in gap-list order", C, {{500, 600}, {100, 200}, {300, 400}},
         {"500-600 100-200 300-400"}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.size, c.gaps);
        EXPECT_EQ(c.ranges, allRanges());
        EXPECT_EQ(c.weights, weights());
    }
}

// With three crumbs only one is left between first and last, so neither the shuffle nor the
// weights can alter the outcome. Five ranges exist (two halves, the short last crumb, two halves),
// hence the sixth pick must be "none".
TEST_F(DLProgressTest, AFreshThreeCrumbFileGoesFirstLastMiddleWhateverTheWeights) {
    const std::vector<int> cases[] = {{0, 0, 0}, {5, 0, 0}, {9, 9, 0}, {0, 3, 7}, {4, 1, 2}};
    for (const std::vector<int>& w : cases) {
        open(2 * C + 1000);
        for (unsigned i = 0; i < 3; ++i) progress.changeWeight2(i, w[i]);
        std::vector<std::string> picks;
        for (int n = 0; n < 6; ++n) picks.push_back(pick(0));
        EXPECT_EQ((std::vector<std::string>{"0-243200", "243200-486400", "972800-973800", "486400-729600",
                                            "729600-972800", "none"}),
                  picks)
            << w[0] << " " << w[1] << " " << w[2];
    }
}

// A pick never joins two listed ranges: a limit of 300,000 still yields only 0-243200. A limit
// below the range's length takes the front and leaves the rest first in the list.
TEST_F(DLProgressTest, MaxSizeCutsTheFrontOffARange) {
    struct Case {
        uint32_t maxSize;
        std::string first, left;
    } cases[] = {
        {184320, "0-184320", "184320-243200 243200-486400"},
        {H, "0-243200", "243200-486400"},
        {300000, "0-243200", "243200-486400"},
        {0, "0-243200", "243200-486400"},
        {1, "0-1", "1-243200 243200-486400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxSize);
        open(2 * C);
        EXPECT_EQ(c.first, pick(c.maxSize));
        EXPECT_EQ(c.left, progress.ranges(0));
    }
    // The second pick gets the 58,880 bytes left of the first half although 184,320 were allowed.
    // Only the third moves on to the second half, ending at 243,200 + 184,320 = 427,520.
    open(2 * C);
    EXPECT_EQ("0-184320", pick(184320));
    EXPECT_EQ("184320-243200", pick(184320));
    EXPECT_EQ("243200-427520", pick(184320));
}

// The bitmap filters the order without changing it: "0100" yields crumb 1 although crumb 0 is
// preferred. Picking accepts a bitmap of another length without an error, unlike the weight
// changes tested next.
TEST_F(DLProgressTest, OnlyCrumbsThePeerHasArePicked) {
    struct Case {
        std::string bits;
        std::string expected;
    } cases[] = {
        {"0010", "972800-1216000"},
        {"0100", "486400-729600"},
        {"0000", "none"},
        {"01", "486400-729600"},       // shorter: the crumbs beyond it are lacking
        {"001", "972800-1216000"},
        {"000100", "1459200-1702400"},  // longer: the extra bits do not matter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        open(4 * C);
        EXPECT_EQ(c.expected, pick(0, c.bits));
        EXPECT_EQ("", ui.errors());
    }
}

// ---- weights ----

TEST_F(DLProgressTest, ABitmapOfTheWrongLengthChangesNoWeight) {
    for (const std::string& pattern : {std::string("111"), std::string("11111"), std::string()}) {
        SCOPED_TRACE(pattern.size());
        open(4 * C);
        int counted = download.changeCount();
        Bits wrong(pattern), right(ones(4));
        progress.changeWeight(*wrong.array, 5);
        progress.changeCrumbs(*wrong.array, *right.array, 5);
        progress.changeCrumbs(*right.array, *wrong.array, 5);
        EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), weights());
        EXPECT_EQ(counted, download.changeCount());
    }
}

// A weight that would drop below 0 is held at 0 and reported once per crumb, so "new bitmap below
// 0" logs two lines for its two crumbs. In "new bitmap" crumb 0 loses 2, crumb 1 is set in both
// bitmaps and keeps its 2, and crumb 2 gains 2. A complete crumb ignores every change, since its
// -1 is a mark and not a count.
TEST_F(DLProgressTest, WeightsMoveByBitmapAndNeverFallBelowZero) {
    struct Case {
        const char* name;
        void (*apply)(DLProgress&);
        std::vector<int> weights;
        std::string errors;
    } cases[] = {
        {"bits up", [](DLProgress& p) { p.changeWeight(*Bits("1011").array, 3); }, {3, 0, 3, 3}, ""},
        {"bits down from 0",
         [](DLProgress& p) {
             // The temporary Bits lives until the end of the full statement, so the array it owns
             // outlasts the call.
             p.changeWeight(*Bits("1100").array, 2);
             p.changeWeight(*Bits("0110").array, -1);
         },
         {2, 1, 0, 0}, "DLProgress::changeWeight\n"},
        {"one crumb", [](DLProgress& p) { p.changeWeight2(2, 4); p.changeWeight2(2, -1); }, {0, 0, 3, 0}, ""},
        {"one crumb below 0", [](DLProgress& p) { p.changeWeight2(1, -1); }, {0, 0, 0, 0},
         "DLProgress::changeWeight\n"},
        {"new bitmap",
         [](DLProgress& p) {
             p.changeWeight(*Bits("1100").array, 2);
             p.changeCrumbs(*Bits("1100").array, *Bits("0110").array, 2);
         },
         {0, 2, 2, 0}, ""},
        {"new bitmap below 0",
         [](DLProgress& p) { p.changeCrumbs(*Bits("1001").array, *Bits("0000").array, 1); },
         {0, 0, 0, 0}, "DLProgress::changeCrumbs\nDLProgress::changeCrumbs\n"},
        {"negative delta", [](DLProgress& p) { p.changeCrumbs(*Bits("0000").array, *Bits("0010").array, -1); },
         {0, 0, 0, 0}, "DLProgress::changeCrumbs\n"},
        {"complete crumbs keep -1",
         [](DLProgress& p) {
             p.gotCrumb(1);
             p.changeWeight(*Bits("1111").array, 5);
             p.changeWeight2(1, 5);
             p.changeCrumbs(*Bits("0000").array, *Bits("0100").array, 5);
         },
         {5, -1, 5, 5}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(4 * C);
        ui.clear();
        c.apply(progress);
        EXPECT_EQ(c.weights, weights());
        EXPECT_EQ(c.errors, ui.errors());
    }
}

TEST_F(DLProgressTest, CrumbIndexesOutsideTheTableChangeNothing) {
    open(5 * C);
    progress.changeWeight2(5, 1);
    // The largest unsigned value would become -1 if the index were compared as a signed number,
    // and so slip under an upper bound.
    progress.changeWeight2(~0u, 1);
    progress.gotCrumb(5);
    progress.resetCrumb(7);
    EXPECT_EQ((std::vector<std::string>{"Problem DLProgress::changeWeight2", "Problem DLProgress::changeWeight2"}),
              ui.lines);
    // The number in brackets is the index passed in and the one after it is the crumb count.
    // resetCrumb(7) reports under the name gotCrumb as well.
    EXPECT_EQ("ERROR: DLProgress::gotCrumb(5) 5\nERROR: DLProgress::gotCrumb(7) 5\n", ui.errors());
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0}), weights());
    // An index outside the table answers -1, the same value as a complete crumb, so callers can't
    // tell the two apart by weight.
    EXPECT_EQ(-1, progress.weight(5));
}

// ---- order of preference ----

TEST_F(DLProgressTest, FirstLastThenRarerThenFewerNeededBytes) {
    // Crumb 2 lacks 1,000 bytes fewer than crumb 3.
    open(6 * C, {{0, 2 * C + 1000}, {2 * C + 2000, 6 * C}});
    progress.changeWeight2(1, 2);
    progress.changeWeight2(2, 1);
    progress.changeWeight2(3, 1);
    progress.changeWeight2(0, 9);
    progress.changeWeight2(5, 9);
    // Crumbs 0 and 5 lead in spite of weight 9, because first and last come before any weight.
    // Then 4 has weight 0, 2 and 3 tie at 1 with 2 needing fewer bytes, and 1 has weight 2.
    EXPECT_EQ((std::vector<unsigned>{0, 5, 4, 2, 3, 1}), progress.order());
    // Crumbs 1 and 4 are then equal: 4 stays in front. Complete crumbs go
    // last, crumb 0 as well.
    progress.gotCrumb(0);
    progress.changeWeight2(1, -2);
    EXPECT_EQ((std::vector<unsigned>{5, 4, 1, 2, 3, 0}), progress.order());
}

// Sorting must be stable: only the shuffle at set-up decides between equal crumbs, and a later
// re-sort may not undo that. Otherwise the random spread of crumbs would be lost after the first
// few weight changes.
TEST_F(DLProgressTest, EqualCrumbsKeepTheOrderTheShuffleGaveThem) {
    std::set<std::vector<unsigned>> drawn;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        // Has to come before open, as the shuffle is drawn during set-up.
        zu_seed_random(seed);
        open(40 * C);
        std::vector<unsigned> first = progress.order();
        ASSERT_EQ(0u, first[0]);
        ASSERT_EQ(39u, first[1]);
        std::vector<unsigned> sorted = first;
        std::sort(sorted.begin(), sorted.end());
        for (unsigned i = 0; i < 40; ++i) ASSERT_EQ(i, sorted[i]);
        drawn.insert(first);
        // The odd crumbs stay equal while the even ones move and come back.
        auto oddOnes = [](const std::vector<unsigned>& order) {
            std::vector<unsigned> out;
            for (unsigned c : order)
                if (c % 2 == 1 && c != 39) out.push_back(c);
            return out;
        };
        const std::vector<unsigned> odd = oddOnes(first);
        for (unsigned c = 2; c < 39; c += 2) {
            progress.changeWeight2(c, 1 + c % 3);
            // The second crumb is always even too: c * 7 and 38 are both even, so the remainder
            // is. For c = 10 it is 70 % 38 = 32, while crumb 10 itself gets 1 + 10 % 3 = 2. The
            // same amounts are taken off below, so each round starts again from weights of 0.
            progress.changeWeight2((c * 7) % 38 / 2 * 2, 2);
            ASSERT_EQ(odd, oddOnes(progress.order())) << "seed " << seed << " crumb " << c;
            progress.changeWeight2(c, -int(1 + c % 3));
            progress.changeWeight2((c * 7) % 38 / 2 * 2, -2);
            ASSERT_EQ(odd, oddOnes(progress.order())) << "seed " << seed << " crumb " << c;
        }
        // Every weight moving together moves no crumb.
        first = progress.order();
        // The order is read afresh before this, because the even crumbs may have come back to
        // other places among their equals than the ones they left.
        progress.changeWeight(*Bits(ones(40)).array, 1);
        progress.changeWeight(*Bits(ones(40)).array, -1);
        EXPECT_EQ(first, progress.order());
    }
    // Guards against a shuffle that does nothing: twelve seeds must give at least two different
    // orders.
    EXPECT_GT(drawn.size(), 1u);
}

// ---- completion and corruption ----

TEST_F(DLProgressTest, ACompleteCrumbIsNeverPickedAndACorruptOneComesBackWhole) {
    open(3 * C);
    // The weight of 3 is there to be lost: after gotCrumb and resetCrumb it must read 0, not 3.
    progress.changeWeight2(1, 3);
    EXPECT_EQ("0-243200", pick(0));
    progress.gotCrumb(1);
    EXPECT_EQ("243200-486400", pick(0, "110"));
    // Crumb 1 still lists both its halves here, so it is its complete mark and not an empty list
    // that keeps it from being picked.
    EXPECT_EQ("none", pick(0, "110"));
    EXPECT_EQ("486400-729600 729600-972800", progress.ranges(1));  // kept, never picked

    progress.resetCrumb(1);
    EXPECT_EQ(0, progress.weight(1));
    // A reset crumb comes back as one range of full length, not as the two halves set-up would
    // make, so a pick without a limit takes all 486,400 bytes.
    EXPECT_EQ("486400-972800", progress.ranges(1));
    EXPECT_EQ("486400-972800", pick(0, "010"));

    // Reset over ranges still listed: only the whole crumb remains.
    EXPECT_EQ("972800-1216000", pick(0, "001"));
    progress.resetCrumb(2);
    EXPECT_EQ("972800-1459200", progress.ranges(2));
}

// ---- giving ranges back ----

TEST_F(DLProgressTest, AReleasedBlockGivesBackWhatIsStillMissing) {
    struct Case {
        const char* name;
        std::vector<Gap> written;
        std::string ranges;
    } cases[] = {
        {"nothing written", {}, "243200-486400 0-243200"},
        {"front written", {{0, 100000}}, "243200-486400 100000-243200"},
        {"middle written", {{50000, 60000}}, "243200-486400 0-50000 60000-243200"},
        {"all written", {{0, H}}, "243200-486400"},
        {"written twice", {{0, 10}, {20, 30}}, "243200-486400 10-20 30-243200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(2 * C);
        ASSERT_EQ("0-243200", pick(0));
        // The bytes must be filled in before the release; in the other order the whole block would
        // be listed again and received data asked for twice.
        for (const Gap& g : c.written) partial->fill(g.start, g.end);
        progress.releaseRange(0, H);
        EXPECT_EQ(c.ranges, progress.ranges(0));
        EXPECT_EQ("486400-729600 729600-972800", progress.ranges(1));
    }
}

// The released range is first cut out of what is listed and then appended, so no byte appears
// twice. Releasing 1000-2000 splits 0-243200 into 0-1000 and 2000-243200; releasing the full crumb
// swallows both halves and leaves a single range.
TEST_F(DLProgressTest, ReleasingARangeStillListedKeepsEachByteOnce) {
    struct Case {
        uint32_t start, end;
        std::string ranges;
    } cases[] = {
        {1000, 2000, "0-1000 2000-243200 243200-486400 1000-2000"},
        {200000, 300000, "0-200000 300000-486400 200000-300000"},
        {0, C, "0-486400"},
        {H, C, "0-243200 243200-486400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        open(2 * C);
        progress.releaseRange(c.start, c.end);
        EXPECT_EQ(c.ranges, progress.ranges(0));
    }
}

// A range that ends past the file is refused as a whole, not clipped: 973,300 to 974,800 begins
// inside a file of 973,800 bytes, yet nothing comes back.
TEST_F(DLProgressTest, ReleaseChecksItsBounds) {
    struct Case {
        const char* name;
        uint32_t start, end;
    } cases[] = {
        {"past the last crumb", 3 * C, 3 * C + 10},
        {"far past it", 0xFFFFFF00u, 0xFFFFFFFFu},
        {"end past the file", 2 * C + 500, 2 * C + 2000},
        {"empty", 10, 10},
        {"reversed", 20, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(2 * C + 1000);
        // With every list empty, a single byte given back by mistake would show up.
        pickAll();
        int counted = download.changeCount();
        progress.releaseRange(c.start, c.end);
        EXPECT_EQ((std::vector<std::string>{"", "", ""}), allRanges());
        EXPECT_EQ(counted, download.changeCount());
    }
    // Before any set-up there is no table to give back to.
    DLProgress empty;
    empty.releaseRange(0, 100);
    EXPECT_FALSE(empty.anyNeeded());
}

TEST_F(DLProgressTest, ARangeOverCrumbBordersGoesBackCrumbByCrumb) {
    open(3 * C + 1000);
    pickAll();
    progress.releaseRange(C - 100, 2 * C + 100);
    EXPECT_EQ((std::vector<std::string>{"486300-486400", "486400-972800", "972800-972900", ""}), allRanges());
    // The end is exclusive, so an end equal to the file size of 1,460,200 is still accepted.
    progress.releaseRange(3 * C + 10, 3 * C + 1000);  // up to the file's end
    EXPECT_EQ("1459210-1460200", progress.ranges(3));
}

// ---- regions for protocol-handler sources ----

TEST_F(DLProgressTest, NoRegionToGiveAnswersFalse) {
    DLProgress never;
    uint32_t s = 7, e = 9;
    EXPECT_FALSE(never.pickPartRegion(s, e));
    EXPECT_EQ(7u, s);
    EXPECT_EQ(9u, e);

    progress.setup(nullptr);
    EXPECT_EQ("none", region());

    open(2 * C, {});
    EXPECT_EQ("none", region());

    open(2 * C);
    pickAll();
    EXPECT_EQ("none", region());
}

// Across a crumb border a region goes on only if the next crumb lacks its very first byte: in the
// last case crumb 1 starts at 486,405, so the region stops at 486,400. Inside a crumb it may run
// over received bytes, as 0-972800 does over 100 to 200.
TEST_F(DLProgressTest, ARegionRunsOverAdjacentNeededRangesOfOnePart) {
    struct Case {
        const char* name;
        uint32_t size;
        std::vector<Gap> gaps;
        std::vector<std::string> regions;
    } cases[] = {
        {"whole part", 5 * C, {{0, 5 * C}}, {"0-2432000"}},
        {"a crumb without ranges ends it", 5 * C, {{0, 2 * C}, {3 * C, 5 * C}}, {"0-972800", "1459200-2432000"}},
        {"received bytes inside a crumb", 2 * C, {{0, 100}, {200, 2 * C}}, {"0-972800"}},
        {"starts inside a crumb", 2 * C, {{1000, 2 * C}}, {"1000-972800"}},
        {"a gap that starts later in its crumb stops it", 3 * C, {{0, C}, {C + 5, 3 * C}},
         {"0-486400", "486405-1459200"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.size, c.gaps);
        std::vector<std::string> got;
        // One call more than there are regions expected, so the last must answer "none".
        for (size_t n = 0; n <= c.regions.size(); ++n) got.push_back(region());
        std::vector<std::string> expected = c.regions;
        expected.push_back("none");
        EXPECT_EQ(expected, got);
        EXPECT_FALSE(progress.anyNeeded());
    }
}

// The region has to start at 0 although the range at 243,200 is listed first; taking the list's
// front as the start would leave the first half behind.
TEST_F(DLProgressTest, ARegionSpansACrumbWhoseRangesCameBackOutOfOrder) {
    open(2 * C);
    ASSERT_EQ("0-243200", pick(0));
    progress.releaseRange(0, H);
    ASSERT_EQ("243200-486400 0-243200", progress.ranges(0));
    EXPECT_EQ("0-972800", region());
    EXPECT_FALSE(progress.anyNeeded());
}

// The part to start from is drawn at random, so the regions are collected in a set and their order
// is left open. Three calls must fill a set of three, which means no part is handed out twice. The
// last part has only 3 crumbs and ends with the file, at 20,915,200.
TEST_F(DLProgressTest, RegionsStayInsideTheirPartWhereverTheDrawStarts) {
    const uint32_t size = 2 * P + 3 * C;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        zu_seed_random(seed);
        open(size);
        std::set<std::string> regions;
        for (int n = 0; n < 3; ++n) regions.insert(region());
        EXPECT_EQ((std::set<std::string>{"0-9728000", "9728000-19456000", "19456000-20915200"}), regions);
        EXPECT_EQ("none", region());
    }
}

// ---- queries ----

TEST_F(DLProgressTest, AnyNeededAndAllCrumbsSeen) {
    DLProgress never;
    EXPECT_FALSE(never.anyNeeded());
    // With no crumbs there is none that lacks a source, so the answer is true, while anyNeeded is
    // false for the same reason.
    EXPECT_TRUE(never.allCrumbsSeen());

    open(3 * C);
    EXPECT_TRUE(progress.anyNeeded());
    EXPECT_FALSE(progress.allCrumbsSeen());
    progress.changeWeight(*Bits("101").array, 1);
    EXPECT_FALSE(progress.allCrumbsSeen());
    progress.gotCrumb(1);
    // Crumb 1 still has no source, but a complete crumb counts as seen. After the reset below its
    // weight is 0 and the answer turns false again.
    EXPECT_TRUE(progress.allCrumbsSeen());
    pickAll();
    EXPECT_TRUE(progress.anyNeeded());  // crumb 1's ranges stay listed
    progress.resetCrumb(1);
    pickAll();
    EXPECT_FALSE(progress.anyNeeded());
    EXPECT_FALSE(progress.allCrumbsSeen());  // crumb 1 is offered by no one

    open(2 * C, {});
    EXPECT_FALSE(progress.anyNeeded());
    EXPECT_TRUE(progress.allCrumbsSeen());
}

// In the first block a line reads index, weight, ranges; in the second it reads place, crumb,
// weight, ranges. The Python model prints the same format, so a change to dump also means a change
// there.
TEST_F(DLProgressTest, DumpListsTheTableThenTheOrder) {
    open(2 * C + 1000);
    progress.changeWeight2(1, 2);
    ASSERT_EQ("0-184320", pick(184320));
    ui.lines.clear();
    progress.dump();
    EXPECT_EQ((std::vector<std::string>{
                  "Progress Array:",
                  "0) 0 (184320-243200) (243200-486400)",
                  "1) 2 (486400-729600) (729600-972800)",
                  "2) 0 (972800-973800)",
                  "Preferred Array:",
                  "0) 0 : 0 (184320-243200) (243200-486400)",
                  "1) 2 : 0 (972800-973800)",
                  "2) 1 : 2 (486400-729600) (729600-972800)",
              }),
              ui.lines);
}

// A call counts as one change however many crumbs it touches, and even when no bit was set. Set-up
// itself counts one, which is why the expected total is before + 1 plus the case's own number.
TEST_F(DLProgressTest, ChangesAreCountedOnTheDownloadButPicksAreNot) {
    struct Case {
        const char* name;
        void (*apply)(DLProgress&);
        int counted;
    } cases[] = {
        {"weights", [](DLProgress& p) { p.changeWeight(*Bits("1000").array, 1); }, 1},
        {"no weight changed", [](DLProgress& p) { p.changeWeight(*Bits("0000").array, 1); }, 1},
        {"one crumb", [](DLProgress& p) { p.changeWeight2(3, 1); }, 1},
        {"new bitmap", [](DLProgress& p) { p.changeCrumbs(*Bits("0000").array, *Bits("0001").array, 1); }, 1},
        {"got", [](DLProgress& p) { p.gotCrumb(0); }, 1},
        {"reset", [](DLProgress& p) { p.resetCrumb(0); }, 1},
        {"release", [](DLProgress& p) { p.releaseRange(0, 10); }, 1},
        {"pick block", [](DLProgress& p) {
             uint32_t s, e;
             p.pickBlock(*Bits("1111").array, s, e, 0);
         }, 0},
        {"pick region", [](DLProgress& p) {
             uint32_t s, e;
             p.pickPartRegion(s, e);
         }, 0},
        {"queries", [](DLProgress& p) {
             p.anyNeeded();
             p.allCrumbsSeen();
             p.weight(0);
             p.dump();
         }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int before = download.changeCount();
        open(4 * C);
        EXPECT_EQ(before + 1, download.changeCount()) << "set-up";
        c.apply(progress);
        EXPECT_EQ(before + 1 + c.counted, download.changeCount());
    }
}

TEST_F(DLProgressTest, ABrokenOrderPausesTheDownload) {
    open(2 * C + 1000);
    // The table has only crumbs 0 to 2, so 99 must be caught before it is used as an index. The
    // pick then fails, lists the order and pauses the download once.
    progress.breakOrder(0, 99);
    ui.lines.clear();
    EXPECT_EQ("none", pick(0));
    EXPECT_NE(std::string::npos, ui.errors().find("order is out of bounds"));
    EXPECT_EQ((std::vector<std::string>{"numcrumbs = 3", "pref[0]=99", "pref[1]=2", "pref[2]=1"}), ui.lines);
    EXPECT_EQ(1, download.pauses.load());
}

// ---- threads ----

// The task thread moves weights while the hash thread marks crumbs complete
// and needed: no change may be lost, and the order stays a sorted
// permutation.
TEST_F(DLProgressTest, ChangesFromTwoThreadsAreNeverLost) {
    const unsigned crumbs = 60;
    const int rounds = 300;
    open(crumbs * C);
    Bits all(ones(crumbs));
    auto mover = [&] {
        for (int r = 0; r < rounds; ++r)
            for (unsigned c = 1; c < crumbs; ++c) progress.changeWeight2(c, 1);
    };
    std::atomic<bool> stop{false};
    std::thread a(mover), b(mover);
    std::thread hasher([&] {
        while (!stop) {
            progress.gotCrumb(0);
            progress.resetCrumb(0);
            uint32_t s, e;
            // Whatever was picked is given back at once, so the table doesn't run dry while the
            // movers work.
            if (progress.pickBlock(*all.array, s, e, 0)) progress.releaseRange(s, e);
        }
    });
    a.join();
    b.join();
    stop = true;
    hasher.join();
    for (unsigned c = 1; c < crumbs; ++c) ASSERT_EQ(2 * rounds, progress.weight(c)) << "crumb " << c;
    // Read without a lock, which is fine only because all three threads have been joined. The
    // hasher ends each round with crumb 0 needed again, so it must be back in first place here.
    std::vector<unsigned> order = progress.order();
    ASSERT_EQ(0u, order[0]);
    ASSERT_EQ(crumbs - 1, order[1]);
    std::vector<unsigned> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (unsigned i = 0; i < crumbs; ++i) ASSERT_EQ(i, sorted[i]);
}

// ---- against the plain model ----

std::string gapsLine(const PartialFile& partial) {
    std::string line = "gaps";
    std::vector<Gap> gaps = partial.snapshot();
    // A lone dash stands for no gaps, so the line always has something after its keyword.
    if (gaps.empty()) line += " -";
    for (const Gap& g : gaps) line += " " + std::to_string(g.start) + "-" + std::to_string(g.end);
    return line + "\n";
}

std::string randomBits(std::mt19937& rng, unsigned n, int percent) {
    std::string bits(n, '0');
    for (char& b : bits) b = int(rng() % 100) < percent ? '1' : '0';
    return bits;
}

// Every operation is applied to the table and also written to a script, which the Python model
// replays afterwards. Only picks and dumps produce output to compare, and both sides must produce
// it in the same sequence. The seeds are fixed, so a failing round can be repeated.
TEST_F(DLProgressTest, RandomSequencesAgreeWithThePlainModel) {
    // The large table re-sorts past the insertion sort's budget when many
    // weights move at once; it is compared every tenth step.
    const struct {
        uint32_t size;
        int dumpEvery;
    } files[] = {{17 * C + 12345, 1}, {45 * C + 777, 1}, {3 * C, 1}, {220 * C + 5, 10}};
    for (uint32_t round = 0; round < 8; ++round) {
        const uint32_t size = files[round % 4].size;
        const int dumpEvery = files[round % 4].dumpEvery;
        SCOPED_TRACE("round " + std::to_string(round));
        std::mt19937 rng(1000 + round);
        zu_seed_random(round + 1);
        // A partly received file: a few holes punched into the whole gap.
        std::vector<Gap> start = {{0, size}};
        open(size, start);
        for (int n = 0; n < 6; ++n) {
            uint32_t s = rng() % size;
            partial->fill(s, s + std::min<uint32_t>(size - s, rng() % (3 * C)));
        }
        // Set up a second time, because the first table was filled before the holes were punched
        // and would still list received bytes.
        progress.setup(partial);
        const unsigned count = progress.crumbCount();

        std::ostringstream script;
        std::vector<std::string> ours;
        auto dumpOurs = [&] {
            ui.lines.clear();
            progress.dump();
            ours.insert(ours.end(), ui.lines.begin(), ui.lines.end());
            script << "dump\n";
        };
        // The order is sent along since it comes from the shuffle; the model has to start from the
        // very same one for ties to come out alike.
        script << "setup " << size << "\n" << gapsLine(*partial) << "order";
        for (unsigned c : progress.order()) script << ' ' << c;
        script << "\n";
        dumpOurs();

        std::vector<Gap> handedOut;
        for (int step = 0; step < 250; ++step) {
            int what = int(rng() % 100);
            ui.lines.clear();
            if (what < 22) {
                // The range goes one past the last crumb, so an index outside the table is tried
                // now and then.
                unsigned c = rng() % (count + 1);
                int d = int(rng() % 6) - 2;
                progress.changeWeight2(c, d);
                script << "w " << c << ' ' << d << "\n";
            } else if (what < 30) {
                std::string bits = randomBits(rng, count, 40);
                int d = int(rng() % 5) - 2;
                progress.changeWeight(*Bits(bits).array, d);
                script << "bits " << d << ' ' << bits << "\n";
            } else if (what < 36) {
                std::string was = randomBits(rng, count, 50), now = randomBits(rng, count, 50);
                int d = int(rng() % 3) + 1;
                progress.changeCrumbs(*Bits(was).array, *Bits(now).array, d);
                script << "crumbs " << d << ' ' << was << ' ' << now << "\n";
            } else if (what < 40) {
                unsigned c = rng() % count;
                progress.gotCrumb(c);
                script << "got " << c << "\n";
            } else if (what < 44) {
                unsigned c = rng() % count;
                progress.resetCrumb(c);
                script << "reset " << c << "\n";
            } else if (what < 70) {
                uint32_t limit = (rng() % 2) ? 184320 : 0;
                std::string bits = randomBits(rng, count, 70);
                Bits b(bits);
                uint32_t s = 0, e = 0;
                bool ok = progress.pickBlock(*b.array, s, e, limit);
                if (ok) handedOut.push_back({s, e});
                ours.push_back(block(ok, s, e));
                script << "pick " << limit << ' ' << bits << "\n";
            } else if (what < 88 && !handedOut.empty()) {
                // A source gives back a block, part of it received.
                size_t k = rng() % handedOut.size();
                Gap g = handedOut[k];
                handedOut.erase(handedOut.begin() + k);
                if (rng() % 2) {
                    uint32_t s = g.start + rng() % (g.end - g.start);
                    // The received piece may start anywhere in the block and may be empty or reach
                    // its end, hence the + 1. The new gaps are written to the script ahead of the
                    // release, because the release depends on them.
                    partial->fill(s, s + rng() % (g.end - s + 1));
                    script << gapsLine(*partial);
                }
                progress.releaseRange(g.start, g.end);
                script << "rel " << g.start << ' ' << g.end << "\n";
            } else {
                // Any range, over borders and past the end as well.
                uint32_t s = rng() % (size + C);
                uint32_t e = s + rng() % (2 * C);
                progress.releaseRange(s, e);
                script << "rel " << s << ' ' << e << "\n";
            }
            if (step % dumpEvery == 0) dumpOurs();
        }
        // With a dump every tenth step the last one falls on step 240, so this covers the nine
        // steps after it.
        dumpOurs();

        vxtest::ChildOptions options;
        options.input = script.str();
        vxtest::ChildResult model = vxtest::run_python("progress_model.py", {}, options);
        ASSERT_EQ(0, model.status) << model.err;
        std::istringstream lines(model.out);
        std::string line;
        for (size_t i = 0; i < ours.size(); ++i) {
            ASSERT_TRUE(std::getline(lines, line)) << "the model stopped at line " << i;
            ASSERT_EQ(line, ours[i]) << "line " << i;
        }
        // Checks the other direction: the model may not have more output than the table gave.
        EXPECT_FALSE(std::getline(lines, line)) << "the model printed more: " << line;
    }
}

} // namespace
