/*
 * Pins down the counting rule: a new object has count 0, retain adds one, and release deletes the
 * object and answers true once the count is below one. Since a deleted object cannot be asked,
 * each one reports its end through an int that outlives it.
 */
#include "base/refcounter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class Counted : public RefCounter {
public:
    explicit Counted(int* deaths) : deaths_(deaths) {}
    ~Counted() override { ++*deaths_; }

private:
    int* deaths_;
};

TEST(RefCounterTest, ReleaseDeletesWhenTheCountDropsBelowOne) {
    struct {
        int retains;
        // After 2 retains the first release leaves 1 and answers false, and the next leaves 0 and
        // deletes. With 0 or 1 retains the very first release deletes.
        int releasesBeforeDeath;  // releases that answer false first
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {5, 4}};
    for (const auto& c : cases) {
        int deaths = 0;
        RefCounter* object = new Counted(&deaths);
        for (int i = 0; i < c.retains; ++i) refRetain(object);
        for (int i = 0; i < c.releasesBeforeDeath; ++i) EXPECT_FALSE(refRelease(object));
        EXPECT_EQ(0, deaths) << c.retains << " retains";
        EXPECT_TRUE(object->release());
        EXPECT_EQ(1, deaths) << c.retains << " retains";
    }
}

TEST(RefCounterTest, CopyStartsWithItsOwnCount) {
    int deaths = 0;
    // On the heap, as every counted object is: release may delete it.
    Counted* original = new Counted(&deaths);
    original->retain();
    original->retain();
    Counted* copy = new Counted(*original);
    EXPECT_TRUE(copy->release());  // count 0 in the copy: gone at once
    EXPECT_EQ(1, deaths);
    EXPECT_FALSE(original->release());
    EXPECT_TRUE(original->release());
    EXPECT_EQ(2, deaths);
}

TEST(RefCounterTest, ConcurrentRetainsAndReleasesBalance) {
    int deaths = 0;
    RefCounter* object = new Counted(&deaths);
    // Without it, a thread's release could bring the count to 0 and delete the object while other
    // threads still use it.
    object->retain();  // the test's own reference
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([object] {
            for (int i = 0; i < 20000; ++i) {
                object->retain();
                object->release();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, deaths);
    EXPECT_TRUE(object->release());
    EXPECT_EQ(1, deaths);
}

} // namespace
