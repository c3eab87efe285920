/*
 * Checks the arithmetic and comparisons of zu_time from tables of inputs and exact results, and
 * the clocks and sleeps against the running system. The clock and sleep tests assert only order,
 * bounds and repeatability, because real readings differ from run to run.
 */
#include "zumin/time.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/sandbox.h"

namespace {

struct MsSinceCase {
    zu_time a, b;
    int64_t expected;  // a.ms_since(b)
};

// The two fields contribute separately: {2, 0} less {1, 999000} is 1000 ms from the seconds and
// -999 ms from the microseconds, 1 in all.
TEST(TimeTest, MsSinceCountsEachPartTruncated) {
    const MsSinceCase cases[] = {
        {{1, 999000}, {1, 1000}, 998},  // same second: microseconds only
        {{2, 0}, {1, 999000}, 1},
        {{1, 0}, {2, 0}, -1000},
        {{2, 500}, {2, 1500}, -1},
        {{1, 0}, {1, 999}, 0},            // -999 us truncates toward zero
        {{1, 999999}, {1, 0}, 999},
        // 30 days: past what 32 bits of milliseconds hold.
        {{30 * 86400, 0}, {0, 0}, int64_t(30) * 86400 * 1000},
        {{0, 0}, {200 * 86400, 0}, -int64_t(200) * 86400 * 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, c.a.ms_since(c.b)) << c.a.sec << "." << c.a.usec << " - " << c.b.sec
                                                 << "." << c.b.usec;
    }
}

struct SetMsCase {
    int64_t ms;
    int64_t sec;
    int32_t usec;
};

// No borrowing takes place here: -1500 ms is -1 s and -500000 us, whereas add_ms would give a
// non-negative usec. The row with 3 << 40 needs all the arithmetic done in 64 bits.
TEST(TimeTest, SetMsKeepsTheSignInBothFields) {
    const SetMsCase cases[] = {
        {-1500, -1, -500000}, {1500, 1, 500000}, {0, 0, 0},   {999, 0, 999000},
        {-999, 0, -999000},   {1000, 1, 0},      {-1000, -1, 0},
        {int64_t(3) << 40, (int64_t(3) << 40) / 1000, int32_t(((int64_t(3) << 40) % 1000) * 1000)},
    };
    for (const auto& c : cases) {
        // Both fields start non-zero, so a field that set_ms left untouched would show, even in
        // the row for 0 ms.
        zu_time t{77, 77};
        t.set_ms(c.ms);
        EXPECT_EQ(c.sec, t.sec) << c.ms;
        EXPECT_EQ(c.usec, t.usec) << c.ms;
    }
}

struct AddMsCase {
    zu_time start;
    int64_t ms;
    zu_time expected;
};

// In each expected result usec lies in 0..999999 and the seconds go down to allow it: 1 s less 1
// ms is {0, 999000}, and -1.5 s becomes {-2, 500000}.
TEST(TimeTest, AddMsCarriesWholeSeconds) {
    const AddMsCase cases[] = {
        {{1, 999000}, 1, {2, 0}},
        {{1, 0}, -1, {0, 999000}},
        {{0, 600000}, 2500, {3, 100000}},
        {{0, 400000}, -2500, {-3, 900000}},  // 0.4 s - 2.5 s = -2.1 s
        {{-1, -500000}, 0, {-2, 500000}},    // a negative duration, normalised
        {{5, 0}, 0, {5, 0}},
        {{0, 999999}, 999, {1, 998999}},
    };
    for (const auto& c : cases) {
        zu_time t = c.start;
        t.add_ms(c.ms);
        EXPECT_EQ(c.expected.sec, t.sec) << c.start.sec << "." << c.start.usec << " + " << c.ms;
        EXPECT_EQ(c.expected.usec, t.usec) << c.start.sec << "." << c.start.usec << " + " << c.ms;
    }
}

struct CompareCase {
    zu_time a, b;
    bool after, before, at_or_after_sec, at_or_before_sec;
};

// The _sec comparisons ignore microseconds, so {1, 4} is both at or after and at or before {1, 5},
// though strictly it is before it.
TEST(TimeTest, ComparisonsLookAtMicrosecondsOnlyOnEqualSeconds) {
    const CompareCase cases[] = {
        {{2, 0}, {1, 999999}, true, false, true, false},
        {{1, 5}, {1, 4}, true, false, true, true},
        {{1, 4}, {1, 5}, false, true, true, true},
        {{1, 4}, {1, 4}, false, false, true, true},
        {{0, 999999}, {1, 0}, false, true, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.after, c.a.after(c.b));
        EXPECT_EQ(c.before, c.a.before(c.b));
        EXPECT_EQ(c.at_or_after_sec, c.a.at_or_after_sec(c.b));
        EXPECT_EQ(c.at_or_before_sec, c.a.at_or_before_sec(c.b));
    }
}

double seconds(const zu_time& t) { return t.sec + t.usec / 1e6; }

// Python's time.monotonic() is the system's monotonic clock: a reading
// taken between two of ours lies between them. The time of day would be
// decades away.
TEST(TimeTest, NowIsTheMonotonicClock) {
    zu_time a, b;
    a.now();
    auto r = vxtest::run_child({"python3", "-c", "import time; print(repr(time.monotonic()))"});
    b.now();
    ASSERT_EQ(0, r.status) << r.err;
    double python = std::stod(r.out);
    // The microsecond of slack allows for zu_time holding whole microseconds and for rounding in
    // the double.
    EXPECT_LE(seconds(a), python + 1e-6);
    EXPECT_GE(seconds(b), python - 1e-6);
    EXPECT_FALSE(b.before(a));
    EXPECT_GE(a.usec, 0);
    EXPECT_LT(a.usec, 1000000);
}

TEST(TimeTest, ProcessorClockAndTicksPerSecond) {
    int64_t c1 = zu_clock();
    int64_t c2 = zu_clock();
    EXPECT_GE(c1, 0);
    EXPECT_GE(c2, c1);
    int64_t ticks = zu_ticks_per_second();  // busy for one second
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(ticks, zu_ticks_per_second());  // kept: no second measurement
    // The measurement above used processor time, so the clock must have moved on since c2.
    EXPECT_GT(zu_clock(), c2);
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

// A signal that interrupts the sleep (as SIGALRM does to socket calls) does
// not cut it short. The bound checked is a lower one, which no load can
// break.
TEST(TimeTest, SleepMsGoesOnAfterASignal) {
    struct sigaction sa = {};
    sa.sa_handler = count_signal;  // no SA_RESTART
    struct sigaction old;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

    std::atomic<bool> done{false};
    zu_time before, after;
    std::thread sleeper([&] {
        before.now();
        zu_sleep_ms(60);
        after.now();
        done = true;
    });
    pthread_t native = sleeper.native_handle();
    // Signals go out until the sleeper reports that it is done, so they keep arriving during the
    // 60 ms. The thread is not joined yet, which keeps its handle valid for pthread_kill.
    while (!done.load()) {
        pthread_kill(native, SIGUSR1);
        std::this_thread::yield();
    }
    sleeper.join();
    // Restored only after the join: a signal still on its way to the sleeper would otherwise meet
    // the old action, which by default ends the process.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(after.ms_since(before), 60);
    // Zero and negative times have to return; a negative one taken as unsigned would sleep for a
    // very long time.
    zu_sleep_ms(0);
    zu_sleep_ms(-5);
    zu_sleep(0);
}

} // namespace
