// The index directory: replacement and "Availability" averaging, paging,
// the counts, the bounds per key and in all, and expiry by the cleaner,
// all on a clock the test sets.
#include "serverless/servicedirectory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/uicallbacks.h"
#include "meta/search.h"
#include "meta/tag.h"
#include "serverless/service.h"
#include "serverless/servicesearch.h"
#include "tests/support/capture_ui.h"
#include "tests/support/manual_clock.h"

namespace {

// Drives a ServiceDirectory through add(), lookup(), find() and the ServiceCleaner, with time
// moving only when a test advances the manual clock. Entries come from entry(), which builds them
// on the heap; the tests pass them to add() and never delete them, not even the refused ones. The
// counts the directory reports arrive in CountsUI, so a test can check both the return values and
// the notices.
const char* availability() { return TagIdTable::rawName(21); }

// Makes itself the current GrelmUI for as long as it lives and clears that on destruction, so no
// pointer to it outlasts the fixture that holds it.
class CountsUI : public TransferUI, public GrelmUI {
public:
    CountsUI() { GrelmUI::setCurrent(this); }
    ~CountsUI() override { GrelmUI::setCurrent(nullptr); }
    void storedEntriesChanged(int count) override { stored.push_back(count); }
    void directorySizeChanged(int entries) override { sizes.push_back(entries); }
    void gotService(Service*) override {}
    std::vector<int> stored, sizes;
};

// Puts the salt in byte 0 and n, high byte first, in bytes 1 and 2: idOf(300, 2) begins 02 01 2c.
// The final 1 keeps idOf(0) from being all zero, and ids stay distinct for n up to 65535.
Hash128 idOf(int n, int salt = 0) {
    Hash128 id;
    id.data[0] = uint8_t(salt);
    id.data[1] = uint8_t(n >> 8);
    id.data[2] = uint8_t(n);
    id.data[15] = 1;
    return id;
}

// An entry under key k with value id d and a "Name" tag.
Service* entry(int k, int d, const char* name = "file") {
    Service* s = new Service();
    // Keys use salt 1 and descIds salt 2, so equal numbers still give different ids; find() needs
    // idOf(k, 1) and findDesc() idOf(d, 2).
    s->serviceId = idOf(k, 1);
    s->descId = idOf(d, 2);
    s->setOrAddTag(TagIdTable::rawName(1), name, MetaTag::kString);
    return s;
}

Service* withAvailability(Service* s, int32_t a) {
    s->setOrAddTag(availability(), &a, MetaTag::kInt);
    return s;
}

// A search of key k, retained; the test releases it.
ServiceSearch* searchOf(int k, int start, int maximum) {
    ServiceSearch* s = new ServiceSearch("x");
    s->retain();
    s->searchId = idOf(k, 1);
    s->startIndex = start;
    s->maximumCount = maximum;
    return s;
}

class ServiceDirectoryTest : public ::testing::Test {
protected:
    vxtest::CaptureUI console_;
    CountsUI ui_;
    vxtest::ManualClock clock_{5000000};  // 5000 s
};

TEST_F(ServiceDirectoryTest, ARepublishReplacesInPlaceAndKeepsTheCount) {
    ServiceDirectory dir(&clock_);
    EXPECT_EQ(1, dir.add(entry(1, 1, "old")));
    clock_.advanceSeconds(30);
    EXPECT_EQ(1, dir.add(entry(1, 1, "new")));
    EXPECT_EQ(1, dir.entryCount());
    EXPECT_EQ((std::vector<int>{1, 1}), ui_.stored);
    const HashServicesList* list = dir.find(idOf(1, 1));
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(1, list->count());
    const Service* kept = static_cast<const Service*>(list->get(0));
    char text[32];
    EXPECT_STREQ("new", kept->tagText(TagIdTable::rawName(1), text, sizeof text));
    // 5000 s at the start plus the 30 advanced: a republished entry takes the time of its latest
    // add, which is what expiry and eviction go by.
    EXPECT_EQ(5030, kept->timeStamp);  // seconds of the clock
    EXPECT_EQ(2, dir.add(entry(1, 2)));
    EXPECT_EQ(1, dir.add(entry(2, 1)));  // another key
    EXPECT_EQ(3, dir.entryCount());
}

TEST_F(ServiceDirectoryTest, AvailabilityIsAveraged) {
    // The stored value is the mean of the listed and the fresh one, cut toward zero: (6 + 3) / 2
    // gives 4 and (0 - 3) / 2 gives -1, where a right shift would give -2. A missing listed value
    // counts as 0, so 7 becomes 3, but a missing fresh value leaves the listed 5 alone.
    struct {
        const char* name;
        int listed;  // -1: no tag
        int fresh;   // -1: no tag
        int stored;  // -1: no tag
    } cases[] = {
        {"six then three", 6, 3, 4},
        {"none listed", -1, 7, 3},
        {"none new", 5, -1, 5},
        {"neither", -1, -1, -1},
        {"toward zero", 0, -3, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDirectory dir(&clock_);
        Service* first = entry(1, 1);
        if (c.listed >= 0) withAvailability(first, c.listed);
        dir.add(first);
        Service* second = entry(1, 1);
        if (c.fresh != -1) withAvailability(second, c.fresh);
        dir.add(second);
        const Service* kept = static_cast<const Service*>(dir.find(idOf(1, 1))->get(0));
        int32_t value = 0;
        const bool has = kept->getIntTag(availability(), &value);
        // A stored -1 alone does not mean "no tag", since the last case really averages to -1; its
        // fresh value of -3 sends it to the other branch.
        if (c.stored == -1 && c.fresh == -1) {
            EXPECT_FALSE(has);
        } else {
            ASSERT_TRUE(has);
            EXPECT_EQ(c.stored, value);
        }
    }
}

TEST_F(ServiceDirectoryTest, LookupsComeInPagesOfAtMostAHundred) {
    ServiceDirectory dir(&clock_);
    for (int d = 0; d < 150; ++d) dir.add(entry(1, d, d % 2 ? "blue" : "red"));
    // A page that fills reports the index of its last entry: start 10 with maximum 20 ends at 29.
    // One that runs out of entries reports the list's size, 150. A maximum of 0 still delivers one
    // entry, and a start of 200, past the end, comes back as both position and total.
    struct {
        int start, maximum;
        int delivered, position, total;
        int firstDesc;
    } cases[] = {
        {0, 100, 100, 99, 150, 0}, {0, 0, 1, 0, 150, 0},      {0, 500, 100, 99, 150, 0},
        {100, 100, 50, 150, 150, 100}, {149, 5, 1, 150, 150, 149}, {200, 10, 0, 200, 200, -1},
        {10, 20, 20, 29, 150, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " maximum " + std::to_string(c.maximum));
        ServiceSearch* s = searchOf(1, c.start, c.maximum);
        LL out;
        // Starts at -1 so that an expected 0 proves lookup() wrote it.
        int position = -1;
        EXPECT_EQ(c.total, dir.lookup(s, position, out));
        EXPECT_EQ(c.delivered, out.count());
        EXPECT_EQ(c.position, position);
        if (c.firstDesc >= 0) {
            ASSERT_GT(out.count(), 0);
            EXPECT_TRUE(static_cast<Service*>(out.get(0))->descId.equals(idOf(c.firstDesc, 2)));
        }
        s->release();
    }
    // An expression filters: the tenth "blue" entry is at index 19.
    ServiceSearch* blue = searchOf(1, 0, 10);
    blue->addNode(new SN_FindStr("blue"), 0);
    LL out;
    int position = -1;
    // The total stays at 150 although only 75 entries match, and the position is an index into the
    // whole list, not a count of matches.
    EXPECT_EQ(150, dir.lookup(blue, position, out));
    EXPECT_EQ(10, out.count());
    EXPECT_EQ(19, position);
    blue->release();
    // An unknown id.
    ServiceSearch* unknown = searchOf(9, 0, 100);
    LL none;
    position = -1;
    EXPECT_EQ(0, dir.lookup(unknown, position, none));
    EXPECT_EQ(0, position);
    EXPECT_EQ(0, none.count());
    unknown->release();
}

TEST_F(ServiceDirectoryTest, TheBoundsHoldPerKeyAndInAll) {
    EXPECT_GE(ServiceDirectory::kMaxEntries, 100000);
    EXPECT_LE(ServiceDirectory::kMaxPerKey, 65535);

    ServiceDirectory dir(&clock_, 5, 3);
    for (int d = 0; d < 3; ++d) {
        dir.add(entry(1, d));
        clock_.advanceSeconds(1);
    }
    // The entries were stamped 5000, 5001 and 5002 s; this one moves from 5000 to 5003, which
    // leaves entry 1 the oldest when the fourth descId arrives.
    dir.add(entry(1, 0));  // republished: now the newest
    clock_.advanceSeconds(1);
    EXPECT_EQ(3, dir.add(entry(1, 3)));  // evicts entry 1, the oldest
    EXPECT_EQ(3, dir.entryCount());
    const HashServicesList* list = dir.find(idOf(1, 1));
    EXPECT_EQ(nullptr, list->findDesc(idOf(1, 2)));
    for (int d : {0, 2, 3}) EXPECT_NE(nullptr, list->findDesc(idOf(d, 2))) << d;

    EXPECT_EQ(1, dir.add(entry(2, 0)));
    EXPECT_EQ(2, dir.add(entry(2, 1)));
    EXPECT_EQ(5, dir.entryCount());
    EXPECT_EQ(0, dir.add(entry(3, 0)));  // full: refused
    EXPECT_EQ(nullptr, dir.find(idOf(3, 1)));
    // Key 2 holds two of its three, so it is the total of 5 that refuses; add() then returns the
    // count the key already had.
    EXPECT_EQ(2, dir.add(entry(2, 2)));  // refused under a known key
    EXPECT_EQ(2, dir.add(entry(2, 1, "again")));  // a replacement is taken
    EXPECT_EQ(5, dir.entryCount());
}

TEST_F(ServiceDirectoryTest, TheCleanerDropsEntriesOlderThanSixHours) {
    ServiceDirectory dir(&clock_);
    ServiceCleaner cleaner(&dir);
    dir.add(entry(1, 1));
    clock_.advanceSeconds(1);
    dir.add(entry(1, 2));
    dir.add(entry(2, 1));
    clock_.advanceSeconds(21600);  // the first is 21601 s old, the others 21600

    EXPECT_EQ(0, cleaner.doTask(ServiceCleaner::kIntervalMs));  // not past the interval yet
    EXPECT_EQ(3, dir.entryCount());
    EXPECT_TRUE(ui_.sizes.empty());
    // One more millisecond takes the timer past the interval. Only the entry aged 21601 s goes, as
    // an age of exactly 21600 is still allowed.
    EXPECT_EQ(0, cleaner.doTask(1));
    EXPECT_EQ(2, dir.entryCount());
    EXPECT_EQ((std::vector<int>{2}), ui_.sizes);
    EXPECT_EQ(nullptr, dir.find(idOf(1, 1))->findDesc(idOf(1, 2)));

    clock_.advanceSeconds(1);
    EXPECT_EQ(0, cleaner.doTask(ServiceCleaner::kIntervalMs));  // the timer began again
    EXPECT_EQ(2, dir.entryCount());
    EXPECT_EQ(0, cleaner.doTask(1));
    EXPECT_EQ(0, dir.entryCount());
    EXPECT_EQ(nullptr, dir.find(idOf(1, 1)));  // no empty list is kept
    EXPECT_EQ((std::vector<int>{2, 0}), ui_.sizes);
    dir.removeOlderThan(1);
    EXPECT_EQ(0, dir.entryCount());
}

TEST_F(ServiceDirectoryTest, TheDumpPrintsEveryEntry) {
    ServiceDirectory dir(&clock_);
    dir.add(entry(1, 1, "song"));
    // Drops whatever add() may have printed, since the heading is expected at position 0.
    console_.clear();
    dir.dump();
    EXPECT_EQ(0u, console_.printed().find("\nService Directory:"));
    EXPECT_NE(std::string::npos, console_.printed().find("ServiceID: " + idOf(1, 1).toHexString()));
    EXPECT_NE(std::string::npos, console_.printed().find("song"));
    EXPECT_EQ(1, dir.entryCount());
}

}  // namespace
