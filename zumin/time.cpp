/*
 * Arithmetic and comparison on pairs of seconds and microseconds; the exact comparisons look at
 * usec only when the seconds are equal, so they rely on normalized values.
 */
#include "zumin/time.h"

namespace {

constexpr int64_t kUsecPerSec = 1000000;

} // namespace

int64_t zu_time::ms_since(const zu_time& other) const {
    // Each part truncates on its own: 2.000 s - 1.999 s is 1000 - 999 = 1.
    return (sec - other.sec) * 1000 + (int64_t(usec) - other.usec) / 1000;
}

void zu_time::set_ms(int64_t n) {
    sec = n / 1000;
    usec = static_cast<int32_t>((n % 1000) * 1000);
}

void zu_time::add_ms(int64_t n) {
    int64_t u = int64_t(usec) + (n % 1000) * 1000;  // within +-2,000,000
    int64_t carry = u / kUsecPerSec;
    u %= kUsecPerSec;
    // Division truncates toward zero, so a negative remainder borrows a second: 5 s 200,000 us
    // plus -300 ms gives u = -100,000, which becomes 900,000 with carry -1, that is 4.9 s.
    if (u < 0) {
        u += kUsecPerSec;
        --carry;
    }
    sec += n / 1000 + carry;
    usec = static_cast<int32_t>(u);
}

bool zu_time::after(const zu_time& other) const {
    return sec > other.sec || (sec == other.sec && usec > other.usec);
}

bool zu_time::before(const zu_time& other) const {
    return sec < other.sec || (sec == other.sec && usec < other.usec);
}

bool zu_time::at_or_after_sec(const zu_time& other) const { return sec >= other.sec; }

bool zu_time::at_or_before_sec(const zu_time& other) const { return sec <= other.sec; }
