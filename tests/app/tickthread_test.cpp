// The tick service driven by hand: receivers are called once their
// elapsed time exceeds their interval, then count again from 0; they leave
// the service with their destruction, also from inside a tick.
#include "app/tickthread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Counter : public TickReceiver {
public:
    Counter(int seconds, std::string* log, char name) : TickReceiver(seconds), log_(log), name_(name) {}
    void onTick() override {
        log_->push_back(name_);
        if (victim) {
            delete victim;  // leaves the service while it walks
            victim = nullptr;
        }
    }
    Counter* victim = nullptr;

private:
    std::string* log_;
    char name_;
};

TEST(TickThread, WithoutReceiversNothingHappens) {
    TickThread service;
    EXPECT_EQ(0, service.count());
    EXPECT_EQ(0, service.doTask(0));
    EXPECT_EQ(0, service.doTask(1000000));
}

TEST(TickThread, ReceiversTickOnceTheirIntervalIsExceeded) {
    TickThread& service = TickThread::instance();
    std::string log;
    struct Step {
        int elapsed;
        const char* ticks;
    } steps[] = {
        {1000, ""},    // a: 1000 of 1000 is not yet past it
        {1, "a"},      // a: 1001; b: 1001 of 2000
        {999, ""},     // a: 999; b: 2000
        {2, "ab"},     // a: 1001; b: 2002
        {5000, "ab"},  // one tick a pass however long the pass was
        {0, ""},
    };
    {
        Counter a(1, &log, 'a');
        Counter b(2, &log, 'b');
        EXPECT_EQ(2, service.count());
        for (const Step& s : steps) {
            log.clear();
            EXPECT_EQ(0, service.doTask(s.elapsed));
            EXPECT_EQ(s.ticks, log) << s.elapsed;
        }
    }
    EXPECT_EQ(0, service.count());
    log.clear();
    service.doTask(100000);
    EXPECT_EQ("", log);
}

TEST(TickThread, AReceiverMayRemoveAnotherDuringATick) {
    TickThread& service = TickThread::instance();
    std::string log;
    auto* first = new Counter(0, &log, 'f');
    auto* second = new Counter(0, &log, 's');
    auto* third = new Counter(0, &log, 't');
    first->victim = second;
    service.doTask(1);
    EXPECT_EQ("ft", log);  // the removed one is not called
    EXPECT_EQ(2, service.count());
    delete first;
    delete third;
    EXPECT_EQ(0, service.count());

    // removeReceiver takes out every entry of the receiver.
    Counter twice(0, &log, 'x');
    service.addReceiver(&twice, 0);
    EXPECT_EQ(2, service.count());
    log.clear();
    service.doTask(1);
    EXPECT_EQ("xx", log);
    service.removeReceiver(&twice);
    EXPECT_EQ(0, service.count());
    service.addReceiver(nullptr, 1);
    EXPECT_EQ(0, service.count());
}

} // namespace
