// Random numbers.
//
// zu_random, zu_random_above and zu_seed_random share the C library's one
// seeded generator: reproducible from its seed and easy to predict, so it is
// only for choices (shuffles, back-off jitter, port picks). Nothing secret
// (cookies, salts, identities that grant access) is ever drawn from it:
// secrets come from zu_strong_random_bytes, the system's strong source.
// Callers on different threads are not synchronised with each other.
#pragma once

#include <cstddef>
#include <cstdint>

// A number in 0..n-1 (rand() x n x 2^-31, truncated, modulo n). n below 1
// answers 0.
int zu_random(int n);
// True when rand() / 2147483647 is greater than p: probability 1 - p for p
// in 0..1.
bool zu_random_above(double p);
// Seeds the generator; a seed of 0 is replaced by process id x current time
// in seconds (32-bit). Answers the seed used.
uint32_t zu_seed_random(uint32_t seed);

// Fills n bytes from the system's strong random source; false when the
// source fails (the buffer must then not be used).
bool zu_strong_random_bytes(void* buffer, size_t n);
