/*
 * Checks a list of missing byte ranges, and its counted relative, against tables of cases, an
 * outside byte-set model and a plain walk written here. A gap excludes its end, and the list keeps
 * gaps in an order of its own rather than sorted, so some checks compare list order and others
 * sort first. Lists are built through add or read from a packed stored form; the second way can
 * give overlapping or empty gaps, which add would merge or ignore. Further tests damage the stored
 * form and use lists from two threads at once.
 */
#include "transfer/gaplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/capture_ui.h"
#include "tests/support/damaged_inputs.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"
#include "zumin/file/file.h"

namespace {

// Writes the gaps as given, separated by single spaces, such as "0-100 200-300"; no gaps give an
// empty text.
std::string rangeText(const std::vector<Gap>& gaps) {
    std::string out;
    for (const Gap& g : gaps) {
        if (!out.empty()) out += ' ';
        out += std::to_string(g.start) + "-" + std::to_string(g.end);
    }
    return out;
}

// The gaps in list order.
std::string listText(const GapList& list) { return rangeText(list.snapshot()); }

// The gaps in ascending order, "-" for none, as the byte-set model prints.
std::string sortedText(std::vector<Gap> gaps) {
    // The vector is a copy, so sorting it leaves the caller's order alone. Starts are enough as a
    // key when the gaps do not overlap.
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    std::string text = rangeText(gaps);
    return text.empty() ? "-" : text;
}

// Empties the list and frees its records, returning their values. The caller must own the records,
// as it does after intersect. The loop ends when removeAt yields null.
std::vector<Gap> takeRecords(LL* records) {
    std::vector<Gap> out;
    while (Gap* g = static_cast<Gap*>(records->removeAt(0))) {
        out.push_back(*g);
        delete g;
    }
    return out;
}

// A list holding these gaps in this order (none of them touching).
void build(GapList& list, const std::vector<Gap>& gaps) {
    // Relies on add putting a gap that touches no other at the end. The comparison catches a table
    // row whose gaps would merge, but its ASSERT leaves just this helper and not the test.
    for (const Gap& g : gaps) list.add(g.start, g.end);
    ASSERT_EQ(rangeText(gaps), listText(list));
}

// Gaps are non-empty and, sorted, neither overlap nor touch.
::testing::AssertionResult wellFormed(const GapList& list) {
    // A copy, so the sorting here cannot change the order that the tests compare.
    std::vector<Gap> gaps = list.snapshot();
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    for (size_t i = 0; i < gaps.size(); ++i) {
        if (gaps[i].start >= gaps[i].end)
            return ::testing::AssertionFailure() << "empty gap in " << listText(list);
        // Equality counts as a failure: 0-10 and 10-20 should have become 0-20.
        if (i > 0 && gaps[i - 1].end >= gaps[i].start)
            return ::testing::AssertionFailure() << "overlapping or touching gaps in " << listText(list);
    }
    return ::testing::AssertionSuccess();
}

// The largest 32-bit offset. As the end of a gap is exclusive, the byte at this very offset cannot
// be part of one.
constexpr uint32_t kTop = 0xFFFFFFFFu;

// ---- add and fill ----

TEST(GapListEdits, AddAndFillGiveTheGapsInListOrder) {
    enum Op { add, fill };
    struct Case {
        const char* what;
        // The order matters, since the results are compared in list order. A fill that hits the
        // middle keeps the front piece in place and appends the back piece: 22-25 out of "0-10
        // 20-30" gives "0-10 20-22 25-30". A fill of 50-450 over 400-500, 0-100 and 200-300 trims
        // the first two where they stand and removes the third.
        std::vector<Gap> before;
        Op op;
        uint32_t start, end;
        // Adding treats touching as joining: 100-600 between 0-100 and 600-700 gives 0-700. Empty
        // and reversed ranges leave the list alone in both operations.
        const char* after;
    } cases[] = {
        {"a new download less its first part", {{0, 20000000}}, fill, 0, 9728000, "9728000-20000000"},
        {"a hole in the middle appends the back piece", {{0, 1000}}, fill, 100, 200, "0-100 200-1000"},
        {"filling everything", {{0, 1000}}, fill, 0, 1000, ""},
        {"filling across three gaps", {{400, 500}, {0, 100}, {200, 300}}, fill, 50, 450, "450-500 0-50"},
        {"filling the middle of a later gap", {{0, 10}, {20, 30}}, fill, 22, 25, "0-10 20-22 25-30"},
        {"filling nothing missing", {{0, 10}, {20, 30}}, fill, 10, 20, "0-10 20-30"},
        {"filling an empty range", {{0, 100}}, fill, 50, 50, "0-100"},
        {"filling a reversed range", {{0, 100}}, fill, 60, 40, "0-100"},
        {"adding up to a gap's start", {{0, 100}, {600, 700}}, add, 500, 600, "0-100 500-700"},
        {"adding between two gaps joins them", {{0, 100}, {600, 700}}, add, 100, 600, "0-700"},
        {"adding inside a gap", {{0, 100}}, add, 10, 20, "0-100"},
        {"adding around three gaps", {{20, 30}, {0, 10}, {40, 50}}, add, 5, 45, "0-50"},
        {"adding apart appends", {{0, 10}}, add, 20, 30, "0-10 20-30"},
        {"adding an empty range", {}, add, 50, 50, ""},
        {"adding a reversed range", {{0, 10}}, add, 60, 40, "0-10"},
        {"filling at the top of the offsets", {{4294967000u, kTop}}, fill, 4294967100u, 4294967200u,
         "4294967000-4294967100 4294967200-4294967295"},
        {"adding at the top of the offsets", {{0, 10}, {4294967000u, 4294967100u}}, add, 4294967100u, kTop,
         "0-10 4294967000-4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GapList list;
        build(list, c.before);
        if (c.op == add)
            list.add(c.start, c.end);
        else
            list.fill(c.start, c.end);
        EXPECT_EQ(c.after, listText(list));
        // An empty expected text means that no gap is left, so the list must also say that it is
        // empty.
        EXPECT_EQ(*c.after == '\0', list.isEmpty());
        EXPECT_TRUE(wellFormed(list));
    }
}

// Random adds and fills, with the queries after each, answered by the list
// and by a plain set of byte offsets in Python; both must agree at every
// step, and the list must stay free of empty, overlapping and touching gaps.
TEST(GapListEdits, RandomEditsAgreeWithAByteSetModel) {
    const uint32_t span = 3000;
    // Offsets from 0, and offsets that end at the very top of the u32 range.
    for (uint32_t base : {0u, kTop - span}) {
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("base " + std::to_string(base) + ", seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            // Both ends are included, giving 3,001 possible offsets; the last is valid as an
            // exclusive end.
            auto offset = [&]() { return base + static_cast<uint32_t>(rng() % (span + 1)); };
            GapList list;
            // The commands are collected and replayed in one run of the model after all the steps,
            // with one entry in ours for each command. The two must stay in step, or answers would
            // be compared with the wrong command.
            std::ostringstream script;
            std::vector<std::string> ours;
            for (int step = 0; step < 400; ++step) {
                uint32_t s = offset();
                // Mostly short ranges, some long ones, some empty or reversed.
                uint32_t e;
                switch (rng() % 5) {
                case 0: e = offset(); break;
                case 1: e = s; break;
                // Added in 64 bits, then cut: from 4,294,967,200 with 150 more the sum is
                // 4,294,967,350 and becomes 4,294,967,295. In 32 bits it would wrap to 54 and turn
                // into a reversed range.
                default: e = std::min<uint64_t>(uint64_t(s) + rng() % 200, base + span); break;
                }
                // Out of 100 picks, 35 add and 45 fill, so the list stays broken into pieces
                // without growing to cover everything. The rest are queries.
                unsigned pick = rng() % 100;
                if (pick < 35) {
                    list.add(s, e);
                    script << "add " << s << ' ' << e << '\n';
                    // Sorted, because a set of bytes knows nothing of the list's own order.
                    ours.push_back(sortedText(list.snapshot()));
                } else if (pick < 80) {
                    list.fill(s, e);
                    script << "fill " << s << ' ' << e << '\n';
                    ours.push_back(sortedText(list.snapshot()));
                } else if (pick < 90) {
                    LL records;
                    int n = list.intersect(s, e, records);
                    std::vector<Gap> pieces = takeRecords(&records);
                    EXPECT_EQ(static_cast<int>(pieces.size()), n);
                    script << "isect " << s << ' ' << e << '\n';
                    ours.push_back(sortedText(pieces));
                } else if (pick < 95 && s < e) {
                    script << "overlaps " << s << ' ' << e << '\n';
                    ours.push_back(list.overlaps(s, e) ? "1" : "0");
                } else {
                    script << "missing " << s << ' ' << e << '\n';
                    ours.push_back(std::to_string(list.missingBytes(s, e)));
                }
                // Checked after queries as well as edits, so a query that disturbed the list would
                // be caught at that step.
                ASSERT_TRUE(wellFormed(list)) << "after step " << step;
            }
            vxtest::ChildOptions options;
            options.input = script.str();
            vxtest::ChildResult model = vxtest::run_python("gap_model.py", {}, options);
            ASSERT_EQ(0, model.status) << model.err;
            std::istringstream lines(model.out);
            std::string line;
            for (size_t i = 0; i < ours.size(); ++i) {
                // Reading stops with a message if the model printed fewer lines than there were
                // steps, rather than comparing against a stale line.
                ASSERT_TRUE(std::getline(lines, line)) << "the model stopped at step " << i;
                ASSERT_EQ(line, ours[i]) << "step " << i;
            }
        }
    }
}

// ---- queries ----

TEST(GapListQueries, OverlapsCountsTouchingAsApart) {
    struct Case {
        std::vector<Gap> gaps;
        // With an exclusive end, 100-200 shares no byte with 0-100, while 99-200 shares byte 99.
        // The range 10-300 fits exactly between two gaps and overlaps neither.
        uint32_t start, end;
        bool expected;
    } cases[] = {
        {{{0, 100}}, 100, 200, false},
        {{{0, 100}}, 99, 200, true},
        {{{300, 400}}, 0, 1000, true},
        {{{300, 400}}, 0, 300, false},
        {{{300, 400}}, 399, 400, true},
        {{{300, 400}, {0, 10}}, 10, 300, false},
        {{}, 0, kTop, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rangeText(c.gaps) + " against " + std::to_string(c.start) + "-" + std::to_string(c.end));
        GapList list;
        build(list, c.gaps);
        EXPECT_EQ(c.expected, list.overlaps(c.start, c.end));
    }
}

TEST(GapListQueries, IntersectAppendsOnlyNonEmptyPiecesInsideTheRange) {
    GapList list;
    // Deliberately out of order by offset, so list order and ascending order give different
    // answers.
    build(list, {{200, 300}, {0, 100}, {400, 500}});
    struct Case {
        uint32_t start, end;
        // For 50-250, the first gap gives 200-250 and the second 50-100, in that order; 400-500 is
        // outside. The range 100-200 only touches two gaps, so it yields no piece and no empty
        // record.
        const char* pieces;  // in list order
    } cases[] = {
        {50, 250, "200-250 50-100"},
        {0, 1000, "200-300 0-100 400-500"},
        {100, 200, ""},
        {250, 260, "250-260"},
        {50, 50, ""},   // an empty range has no missing byte
        {60, 40, ""},   // nor has a reversed one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        LL out;
        // Shows that intersect appends to what the caller passes in instead of replacing it.
        out.append(new Gap{7, 8});  // what the caller had stays first
        // The count returned is that of the new pieces, without the record that was already there.
        int n = list.intersect(c.start, c.end, out);
        std::vector<Gap> got = takeRecords(&out);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(7u, got[0].start);
        got.erase(got.begin());
        EXPECT_EQ(c.pieces, rangeText(got));
        EXPECT_EQ(static_cast<int>(got.size()), n);
    }
    // The pieces are cut copies; the list itself must be as it was after all the queries.
    EXPECT_EQ("200-300 0-100 400-500", listText(list));
}

TEST(GapListQueries, MissingBytesAndFirstOverlap) {
    GapList list;
    build(list, {{200, 300}, {0, 100}});
    struct Case {
        uint32_t start, end;
        // For 50-250 the sum is 50 bytes from each of the two gaps, 100 in all. The 150-1000 row
        // has 100 missing bytes too, yet no first overlap is found, because a gap wholly inside
        // the range is not reported there.
        uint32_t missing;
        bool found;
        uint32_t first[2];
    } cases[] = {
        {50, 250, 100, true, {200, 250}},  // list order: [200, 300) comes first
        {150, 1000, 100, false, {0, 0}},   // [200, 300) lies wholly inside
        {100, 200, 0, false, {0, 0}},
        {90, 95, 5, true, {90, 95}},
        {250, 50, 0, false, {0, 0}},       // reversed: no byte to look at
        {60, 60, 0, false, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        EXPECT_EQ(c.missing, list.missingBytes(c.start, c.end));
        // Marker values, to show that the output is left untouched when nothing is found. A caller
        // may use it only after a true result.
        uint32_t out[2] = {12345, 12345};
        EXPECT_EQ(c.found, list.firstOverlap(c.start, c.end, out));
        if (c.found) {
            EXPECT_EQ(c.first[0], out[0]);
            EXPECT_EQ(c.first[1], out[1]);
        } else {
            EXPECT_EQ(12345u, out[0]);
            EXPECT_EQ(12345u, out[1]);
        }
    }
}

TEST(GapListQueries, DumpPrintsOffsetsUnsigned) {
    struct Case {
        // 3,000,000,000 is above 2,147,483,647, so it would print as a negative number if it were
        // formatted as a signed 32-bit value.
        std::vector<Gap> gaps;
        const char* printed;
    } cases[] = {
        {{{0, 5}}, "\n#   (start- end)|(1) (0-5)|\n|"},
        {{{3000000000u, 4000000000u}, {0, 1}},
         "\n#   (start- end)|(1) (3000000000-4000000000)|(2) (0-1)|\n|"},
        {{}, "\n#   (start- end)|\n|"},
    };
    for (const Case& c : cases) {
        GapList list;
        build(list, c.gaps);
        vxtest::LinesUI ui;
        list.dump();
        // One "|" after each printed line.
        std::string text;
        // The separators keep line breaks between separate prints apart from those inside one
        // printed text.
        for (const std::string& line : ui.lines) text += line + "|";
        EXPECT_EQ(c.printed, text);
    }
}

// ---- the other operations ----

TEST(GapListWhole, InvertNormaliseEqualsAndCovers) {
    {
        GapList list;
        build(list, {{100, 200}, {0, 10}, {900, 1000}});
        // Turns gaps into what lies between them, up to the given size. Nothing comes before 0-10
        // or after 900-1000, so no empty gaps appear at the edges.
        list.invert(1000);
        EXPECT_EQ("10-100 200-900", listText(list));
        // Inverting again restores the list, except that the larger size stretches the last gap to
        // 1200, because everything from 900 on was outside the previous gaps.
        list.invert(1200);
        EXPECT_EQ("0-10 100-200 900-1200", listText(list));
    }
    {
        // Overlapping, touching and nested gaps, as a stored form may hold.
        GapList list;
        // A little-endian 16-bit count, then pairs of 32-bit start and end: 50-60, 0-10, 10-20,
        // 15-18 and 55-70. Built through add they would have merged at once, so the packed form is
        // the way to get them into the list.
        std::string form = vxtest::py_pack("<HIIIIIIIIII", {"5", "50", "60", "0", "10", "10", "20", "15", "18",
                                                            "55", "70"});
        zu_ram_file_class in(&form[0], static_cast<unsigned>(form.size()), 0);
        ASSERT_TRUE(list.readStored(&in));
        EXPECT_FALSE(list.normalise());
        // 0-10 and 10-20 join and swallow 15-18, while 50-60 and 55-70 become 50-70. The
        // comparison is sorted, which leaves the resulting list order open.
        EXPECT_EQ("0-20 50-70", sortedText(list.snapshot()));
        EXPECT_TRUE(wellFormed(list));
    }
    {
        GapList a, b, c, d;
        build(a, {{0, 10}, {20, 30}});
        build(b, {{20, 30}, {0, 10}});
        build(c, {{0, 10}});
        build(d, {{0, 30}});
        struct Case {
            const GapList* x;
            const GapList* y;
            // Equality ignores list order, as a and b show. Covering is one-sided: 0-30 covers
            // 0-10 and 20-30, but not the reverse, since bytes 10 to 19 would be absent. A null
            // list is neither equal nor covered.
            bool equal, covers;
        } cases[] = {
            {&a, &b, true, true},  {&a, &a, true, true},   {&a, &c, false, true},
            {&c, &a, false, false}, {&d, &a, false, true}, {&a, &d, false, false},
            {&a, nullptr, false, false},
        };
        for (const Case& k : cases) {
            EXPECT_EQ(k.equal, k.x->equals(k.y));
            EXPECT_EQ(k.covers, k.x->covers(k.y));
        }
    }
}

TEST(GapListWhole, CopyAssignAndClear) {
    GapList a, b;
    build(a, {{0, 10}, {20, 30}});
    build(b, {{100, 200}});
    // copyInto appends to the target, whereas assign replaces what the target holds.
    a.copyInto(b);
    EXPECT_EQ("100-200 0-10 20-30", listText(b));
    b.assign(a);
    EXPECT_EQ("0-10 20-30", listText(b));
    // Clearing the target before reading the source would lose everything here.
    b.assign(b);  // a list assigned to itself keeps its gaps
    EXPECT_EQ("0-10 20-30", listText(b));
    // The number of gaps to copy has to be fixed before appending, or the walk would chase its own
    // additions. Copying does not merge, so the list now holds duplicates.
    a.copyInto(a);  // each gap twice, and the copy ends
    EXPECT_EQ("0-10 20-30 0-10 20-30", listText(a));
    a.clear();
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(0, a.count());
}

TEST(GapListWhole, StoredFormMatchesStructAndSurvivesDamage) {
    GapList list;
    build(list, {{9728000, 20000000}, {0, 100}});
    zuSelfCleaningRamFile out(1, 64);
    ASSERT_TRUE(list.writeStored(&out));
    // The position after writing serves as the length: 2 bytes of count and 8 for each of the two
    // gaps, 18 in total. Gaps are stored in list order, not sorted.
    std::string bytes(out.memory_at(0), out.tell());
    EXPECT_EQ(vxtest::hex(vxtest::py_pack("<HIIII", {"2", "9728000", "20000000", "0", "100"})), vxtest::hex(bytes));

    GapList back;
    // Something for the read to replace, since a good read must not add to the old gaps.
    back.add(5, 6);
    zu_ram_file_class in(&bytes[0], static_cast<unsigned>(bytes.size()), 0);
    ASSERT_TRUE(back.readStored(&in));
    EXPECT_EQ("9728000-20000000 0-100", listText(back));

    // A failed read leaves the list as it was.
    struct Case {
        const char* what;
        std::string form;
    } bad[] = {
        {"cut inside the second gap", bytes.substr(0, bytes.size() - 1)},
        {"a gap ending before its start", vxtest::py_pack("<HIIII", {"2", "0", "10", "30", "20"})},
        {"no count", ""},
    };
    for (Case& c : bad) {
        SCOPED_TRACE(c.what);
        GapList keep;
        keep.add(1, 2);
        // The empty form is passed as no buffer at all with size zero.
        zu_ram_file_class damaged(c.form.empty() ? nullptr : &c.form[0], static_cast<unsigned>(c.form.size()), 0);
        EXPECT_FALSE(keep.readStored(&damaged));
        // The old gap has to survive even when the first stored gap was read correctly, so new
        // gaps may replace the old ones only after the whole form has been accepted.
        EXPECT_EQ("1-2", listText(keep));
    }

    vxtest::run_damaged({bytes, vxtest::py_pack("<H", {"0"})}, [](char* data, unsigned size) {
        GapList read;
        zu_ram_file_class damaged(data, size, 0);
        bool ok = read.readStored(&damaged);
        if (ok) {
            // Equal ends are allowed: a stored gap may be empty and is still accepted, but it may
            // not be reversed.
            for (const Gap& g : read.snapshot()) EXPECT_LE(g.start, g.end);
        } else {
            EXPECT_TRUE(read.isEmpty());
        }
        return ok;
    });
}

TEST(GapListWhole, MoreGapsThanTheCountHoldsAreNotWritten) {
    // 40,000 gaps read from a stored form, then copied onto themselves.
    std::string form;
    // The count is written low byte first: 40,000 is 0x9C40, giving 0x40 and then 0x9C. It still
    // fits in 16 bits.
    form += static_cast<char>(40000 & 0xFF);
    form += static_cast<char>(40000 >> 8);
    for (uint32_t i = 0; i < 40000; ++i) {
        // Gap i is the single byte at 4i, with three bytes free before the next, so no two gaps
        // touch: 0-1, 4-5, 8-9 and so on. Both values are written low byte first.
        for (uint32_t v : {4 * i, 4 * i + 1})
            for (int b = 0; b < 4; ++b) form += static_cast<char>(v >> (8 * b));
    }
    GapList list;
    zu_ram_file_class in(&form[0], static_cast<unsigned>(form.size()), 0);
    ASSERT_TRUE(list.readStored(&in));
    zuSelfCleaningRamFile fits(1, 4096);
    EXPECT_TRUE(list.writeStored(&fits));
    // Doubles the list to 80,000 gaps, more than the 65,535 that a 16-bit count can express.
    list.copyInto(list);
    ASSERT_EQ(80000, list.count());
    zuSelfCleaningRamFile out(1, 64);
    EXPECT_FALSE(list.writeStored(&out));
    // The refusal must come before the first byte is written, so that no truncated count or half a
    // list is left in the output.
    EXPECT_EQ(0u, out.tell());
}

TEST(GapListWhole, TwoThreadsFillingHalvesEmptyTheList) {
    const uint32_t block = 10240;
    const uint32_t blocks = 2000;
    GapList list;
    // One gap of 20,480,000 bytes for both threads to cut up.
    list.add(0, block * blocks);
    auto fillEvery = [&](uint32_t first) {
        // Each thread takes every second block, so their ranges are disjoint but touch everywhere.
        // The fills keep splitting and trimming gaps next to those the other thread is working on,
        // and a lost or repeated edit would leave bytes behind.
        for (uint32_t i = first; i < blocks; i += 2) list.fill(i * block, (i + 1) * block);
    };
    std::thread even(fillEvery, 0);
    std::thread odd(fillEvery, 1);
    // Both joins come before the check, which would otherwise see a list still being filled.
    even.join();
    odd.join();
    EXPECT_TRUE(list.isEmpty()) << listText(list);
}

// Comparing and copying one pair of lists from two threads, each the other
// way round: the locks are taken in one order, so neither waits for ever.
TEST(GapListWhole, TwoThreadsComparingAPairBothWaysNeverDeadlock) {
    // Left behind, not destroyed, should the threads hang on them.
    auto* a = new GapList;
    auto* b = new GapList;
    for (uint32_t i = 0; i < 40; ++i) {
        // The lists are equal, so both comparisons have a known answer whichever list comes first,
        // and neither can be settled by an early difference.
        a->add(i * 100, i * 100 + 50);
        b->add(i * 100, i * 100 + 50);
    }
    std::atomic<int> finished{0};
    auto compare = [&finished](GapList* x, GapList* y) {
        // Local to each thread, so the two lists under test are the only ones shared.
        GapList copy;
        for (int i = 0; i < 4000; ++i) {
            EXPECT_TRUE(x->equals(y));
            EXPECT_TRUE(x->covers(y));
            copy.assign(*y);
        }
        ++finished;
    };
    std::thread one(compare, a, b);
    std::thread other(compare, b, a);
    // Waits for a counter instead of joining, since joining a hung thread would hang the test as
    // well.
    if (!vxtest::wait_until([&] { return finished.load() == 2; })) {
        // A std::thread that is still joinable when destroyed ends the whole program, so the
        // threads are let go before the test returns with its failure.
        one.detach();
        other.detach();
        FAIL() << "two threads comparing the same lists deadlocked";
    }
    one.join();
    other.join();
    delete a;
    delete b;
}

// ---- counted ranges ----

TEST(GapCounterListTest, CountRule) {
    struct Case {
        // Not plain addition. Adding 1000 to a count already at 1000 or 1500 changes nothing, and
        // adding 2000 to 7 gives 2000. The three rows whose plain sum would be 999, which are 998
        // + 1, 1000 - 1 and 1999 - 1000, all expect 1000.
        int count, delta, expected;
    } cases[] = {
        {0, 1, 1},         {5, -1, 4},       {1000, 1000, 1000}, {1500, 1000, 1500}, {3, 1000, 1003},
        {2000, 1, 2000},   {7, 2000, 2000},  {2000, -2000, 0},   {1000, -1, 1000},   {998, 1, 1000},
        {1999, -1000, 1000}, {0, -1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, GapCounterList::updatedCount(c.count, c.delta)) << c.count << " + " << c.delta;
}

TEST(GapCounterListTest, ApplySplitsAndMergesCounters) {
    struct Step {
        int delta;
        uint32_t start, end;
        // The state after this step. Steps of a case build on each other, so every intermediate
        // text is checked and not just the last.
        const char* counters;  // "start-end:count" in start order
    };
    struct Case {
        const char* what;
        // Applying 1 to 40-60 inside 0-100:1 cuts it into 0-40:1, 40-60:2 and 60-100:1; taking it
        // away makes all three counts equal and they join again. A negative delta on an empty list
        // creates no counter, although the count rule alone would give -1.
        std::vector<Step> steps;
    } cases[] = {
        {"one range", {{1, 10, 20, "10-20:1"}}},
        {"a negative delta on nothing adds nothing", {{-1, 10, 20, ""}}},
        {"a range inside splits in three",
         {{1, 0, 100, "0-100:1"}, {1, 40, 60, "0-40:1 40-60:2 60-100:1"}}},
        {"the holes around counters are filled",
         {{1, 20, 30, "20-30:1"}, {1, 0, 50, "0-20:1 20-30:2 30-50:1"}}},
        {"equal neighbours merge back",
         {{1, 0, 100, "0-100:1"}, {1, 40, 60, "0-40:1 40-60:2 60-100:1"}, {-1, 40, 60, "0-100:1"}}},
        {"the end is cut at the size", {{1000, 900, 5000, "900-1000:1000"}}},
        {"empty and reversed ranges change nothing", {{1, 10, 20, "10-20:1"}, {1, 15, 15, "10-20:1"},
                                                      {1, 18, 12, "10-20:1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The size given here is where ends are cut: 900-5000 becomes 900-1000.
        GapCounterList list(1000);
        for (const Step& s : c.steps) {
            list.apply(s.start, s.end, s.delta);
            std::string text;
            // Walks the counters in stored order without sorting, so the expected texts also
            // demand that they are kept by start.
            LLIterator it(&list);
            while (GapCounter* g = static_cast<GapCounter*>(it.next())) {
                if (!text.empty()) text += ' ';
                text += std::to_string(g->start) + "-" + std::to_string(g->end) + ":" + std::to_string(g->count);
            }
            EXPECT_EQ(s.counters, text);
        }
    }
}

TEST(GapCounterListTest, DumpCopyAndBadRecords) {
    vxtest::CaptureUI ui;
    // A size above the signed 32-bit range, so that the offsets near 3,000,000,000 are neither cut
    // nor printed as negative.
    GapCounterList list(4000000000u);
    list.plus1(0, 10);
    list.plus2000(3000000000u, 3000000010u);
    GapCounterList copy(4000000000u);
    list.copyInto(copy);
    // Dumping the copy instead of the original shows that ranges and counts were both carried
    // over.
    copy.dump();
    EXPECT_EQ("#   (start- end)   count(1) (0-10) 1(2) (3000000000-3000000010) 2000", ui.printed());
    copy.deleteAll();
    EXPECT_EQ(0, copy.count());

    // The constructor itself reports a start after the end; no list is involved.
    GapCounter bad(20, 10, 1);
    EXPECT_EQ("Bad GapCounter\n", ui.errors());
}

} // namespace

namespace {

// The list as a plain walk keeps it, in list order: add merges into the
// first gap it overlaps or touches (walking again while that one grows),
// fill keeps a cut gap's front piece in place and appends its back piece.
struct WalkedGaps {
    // May overlap when a test loads it that way, which is why add has to walk repeatedly.
    std::vector<Gap> gaps;

    void add(uint32_t s, uint32_t e) {
        if (s >= e) return;
        // Index of the gap that has absorbed the range, or -1 while none has.
        int merged = -1;
        for (bool grew = true; grew;) {
            grew = false;
            for (int i = 0; i < static_cast<int>(gaps.size());) {
                Gap& g = gaps[static_cast<size_t>(i)];
                // The comparisons are strict, so a gap that just touches the range is merged. The
                // merged gap itself is skipped, or it would be absorbed into itself and erased.
                if (i == merged || g.start > e || g.end < s) {
                    ++i;
                    continue;
                }
                // The range is about to reach beyond what earlier gaps were compared with, so
                // another walk is needed. With 100-400 and 300-700, adding 650-800 first passes
                // over 100-400, then grows to 300-800; the second walk picks up 100-400 and ends
                // with 100-800.
                if (g.start < s || g.end > e) grew = true;
                s = std::min(s, g.start);
                e = std::max(e, g.end);
                if (merged < 0) {
                    merged = i++;
                } else {
                    // The index is not advanced, since the next gap moves into this place. If the
                    // erased gap stood before the merged one, that one has moved down too and its
                    // index must follow before the line below stores the range.
                    gaps.erase(gaps.begin() + i);
                    if (i < merged) --merged;
                }
                gaps[static_cast<size_t>(merged)] = Gap{s, e};
            }
        }
        if (merged < 0) gaps.push_back(Gap{s, e});
    }

    void fill(uint32_t s, uint32_t e) {
        if (s >= e) return;
        size_t n = gaps.size();
        // Pieces that keep their gap's place go into out, back pieces of gaps cut in two into
        // appended, which is added at the end.
        std::vector<Gap> out;
        std::vector<Gap> appended;
        for (size_t i = 0; i < n; ++i) {
            Gap g = gaps[i];
            if (g.end <= s || g.start >= e) {
                out.push_back(g);
            } else if (g.start >= s) {
                if (g.end > e) out.push_back(Gap{e, g.end});
            } else if (g.end > e) {
                out.push_back(Gap{g.start, s});
                appended.push_back(Gap{e, g.end});
            } else {
                out.push_back(Gap{g.start, s});
            }
        }
        // Back pieces follow in the order of the gaps they came from. This is the order the real
        // list is held to.
        out.insert(out.end(), appended.begin(), appended.end());
        gaps = out;
    }
};

// Both sides of the comparison go through this function, so the trailing space does no harm.
std::string inOrder(const std::vector<Gap>& gaps) {
    std::string out;
    for (const Gap& g : gaps) out += std::to_string(g.start) + "-" + std::to_string(g.end) + " ";
    return out;
}

} // namespace

TEST(GapListEdits, TheIndexedListKeepsTheOrderOfAPlainWalk) {
    // From an empty list, and from a stored one whose gaps overlap (which
    // the list walks instead of indexing).
    for (bool overlapping : {false, true}) {
        for (unsigned seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(std::string(overlapping ? "overlapping" : "apart") + ", seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            GapList list;
            WalkedGaps walked;
            if (overlapping) {
                // The count 3 in two bytes, low byte first. The length is given because the second
                // byte is zero and would otherwise end the text early.
                std::string stored = std::string("\x03\x00", 2);
                for (uint32_t v : {100u, 400u, 300u, 700u, 650u, 650u}) {
                    for (int i = 0; i < 4; ++i) stored.push_back(static_cast<char>(v >> (8 * i)));
                }
                zu_ram_file_class in(&stored[0], static_cast<unsigned>(stored.size()), 0);
                ASSERT_TRUE(list.readStored(&in));
                // The same three gaps as in the stored form, two of them overlapping and the last
                // one empty. They are set directly, since add would merge them.
                walked.gaps = {{100, 400}, {300, 700}, {650, 650}};
            }
            for (int step = 0; step < 600; ++step) {
                uint32_t s = rng() % 5000, e = s + rng() % 300;
                // About one range in ten is reversed or empty. When s is small the subtraction can
                // wrap: 5 minus 20 gives 4,294,967,281, which makes a valid range over almost all
                // offsets and so tests clearing or joining nearly everything.
                if (rng() % 10 == 0) e = s - rng() % 50;
                if (rng() % 2) {
                    list.add(s, e);
                    walked.add(s, e);
                } else {
                    list.fill(s, e);
                    walked.fill(s, e);
                }
                // Compared in list order without sorting, which is stricter than the byte-set
                // model can be.
                ASSERT_EQ(inOrder(walked.gaps), inOrder(list.snapshot())) << "after step " << step;
                // At least one byte long, so the queries are asked about real ranges here.
                uint32_t qs = rng() % 5000, qe = qs + 1 + rng() % 400;
                uint32_t missing = 0;
                bool any = false;
                for (const Gap& g : walked.gaps) {
                    uint32_t a = std::max(g.start, qs), b = std::min(g.end, qe);
                    if (a < b) {
                        // Summed gap by gap, so a byte that lies in two overlapping gaps counts
                        // twice. The list is expected to count in the same way.
                        missing += b - a;
                        any = true;
                    }
                    if (g.start < g.end && qs <= g.start && qe >= g.end) any = true;
                }
                ASSERT_EQ(missing, list.missingBytes(qs, qe)) << "after step " << step;
                if (!overlapping) {
                    ASSERT_EQ(any, list.overlaps(qs, qe)) << "after step " << step;
                }
            }
        }
    }
}
