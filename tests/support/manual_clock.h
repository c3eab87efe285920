// A clock that a test sets: now() answers the milliseconds last set, for
// code that reads the time through a TaskPacer. Any thread. Header-only.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/taskthread.h"

namespace vxtest {

class ManualClock : public TaskPacer {
public:
    explicit ManualClock(int64_t ms = 0) : ms_(ms) {}
    zu_time now() override {
        zu_time t;
        t.set_ms(ms_.load());
        return t;
    }
    void sleep_ms(int) override {}

    void setSeconds(int64_t s) { ms_.store(s * 1000); }
    void advanceSeconds(int64_t s) { ms_.fetch_add(s * 1000); }

private:
    std::atomic<int64_t> ms_;
};

}  // namespace vxtest
