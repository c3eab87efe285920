// The platform side of zumin/time.h: the monotonic clock, the processor
// clock and sleeping.
#include <cerrno>
#include <ctime>

#include "zumin/time.h"

void zu_time::now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    sec = ts.tv_sec;
    usec = static_cast<int32_t>(ts.tv_nsec / 1000);
}

int64_t zu_clock() { return static_cast<int64_t>(clock()); }

int64_t zu_ticks_per_second() {
    static const int64_t ticks = [] {
        zu_time start;
        start.now();
        int64_t first = zu_clock();
        zu_time t;
        do {
            t.now();
        } while (t.ms_since(start) < 1000);
        return zu_clock() - first;
    }();
    return ticks;
}

namespace {

// Sleeps until a moment of the monotonic clock. A signal (SIGALRM interrupts
// threads blocked in socket calls) only resumes the wait for the same
// deadline, so a stream of signals cannot stretch the sleep.
void sleep_for(int64_t ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        ++deadline.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace

void zu_sleep_ms(int ms) {
    if (ms > 0) sleep_for(ms);
}

void zu_sleep(int s) {
    if (s > 0) sleep_for(int64_t(s) * 1000);
}
