// Time values for timers, the processor clock and sleeping.
//
// zu_time::now reads the monotonic clock, not the time of day: every timer of
// the system is a difference of two zu_time values, and a step of the
// wall clock must never hand a task a negative or huge elapsed time. A
// zu_time is therefore a moment (seconds since an arbitrary point fixed at
// boot) or a duration, never a date; dates come from time().
//
// Millisecond differences are 64-bit: a client runs for months and 32 bits
// of milliseconds wrap after 24.8 days. Cut them to 32 bits only where a
// stored or sent field has 32 bits.
// Plain values: no lock, one thread uses a value at a time.
#pragma once

#include <cstdint>

class zu_time {
public:
    int64_t sec = 0;   // seconds
    int32_t usec = 0;  // microseconds; 0..999,999 after now() and add_ms()

    // The current moment of the monotonic clock.
    void now();
    // This minus other in milliseconds: seconds difference x 1000 plus the
    // microseconds difference / 1000 (truncated toward zero).
    int64_t ms_since(const zu_time& other) const;
    // A duration of n milliseconds; both fields carry the sign of n.
    void set_ms(int64_t n);
    // Adds n milliseconds (either sign), carrying whole seconds so that the
    // microseconds stay within 0..999,999.
    void add_ms(int64_t n);
    bool after(const zu_time& other) const;
    bool before(const zu_time& other) const;
    // Comparing whole seconds only.
    bool at_or_after_sec(const zu_time& other) const;
    bool at_or_before_sec(const zu_time& other) const;
};

// Processor time used so far, in the C library's clock ticks.
int64_t zu_clock();
// Clock ticks per second of wall time, measured once by busy-waiting
// 1000 ms (the first call takes a second); later calls answer at once.
int64_t zu_ticks_per_second();

// Sleep whole seconds / milliseconds; 0 or less returns at once. A signal
// does not cut the sleep short.
void zu_sleep(int s);
void zu_sleep_ms(int ms);
