#include "zumin/random.h"

#include <cstdlib>

int zu_random(int n) {
    if (n < 1) return 0;
    // rand() is below 2^31, so the scaled draw is below n.
    long double scaled = static_cast<long double>(rand()) * n * 4.656612873077393e-10L;
    return static_cast<int>(static_cast<int64_t>(scaled) % n);
}

bool zu_random_above(double p) { return rand() / 2147483647.0 > p; }
