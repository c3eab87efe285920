// The platform side of zumin/random.h: the seed from the process and the
// clock, and the kernel's strong random source.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "zumin/random.h"

uint32_t zu_seed_random(uint32_t seed) {
    if (seed == 0) {
        seed = static_cast<uint32_t>(getpid()) * static_cast<uint32_t>(time(nullptr));
    }
    srand(seed);
    return seed;
}

bool zu_strong_random_bytes(void* buffer, size_t n) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}
