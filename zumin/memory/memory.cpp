/*
 * Wraps the C heap so that a failed allocation goes to zu_error_at, and compares byte ranges as
 * signed values. The case-blind compare folds ASCII letters to upper case first and then orders
 * them the same way.
 */
#include "zumin/memory/memory.h"

#include <cstdlib>

#include "zumin/error.h"

void* zu_malloc(int size) {
    // malloc(0) may answer null, which would look like exhaustion here, so one byte is requested
    // instead.
    void* p = malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (!p) zu_error_at("zumin/memory/malloc4", 22)("out of memory");
    return p;
}

void* zu_realloc(void* p, int size) {
    if (!p) return zu_malloc(size);
    if (size <= 0) {
        free(p);
        return nullptr;
    }
    void* q = realloc(p, static_cast<size_t>(size));
    if (!q) zu_error_at("zumin/memory/malloc4", 34)("out of memory");
    return q;
}

void zu_free(void* p) { free(p); }

int zumemcmp(const char* a, const char* b, int n) {
    if (!a || !b) zu_error_at("zumin/memory/memory", 33)("zumemcmp null pointers passed");
    for (int i = 0; i < n; ++i) {
        // The casts fix the order whatever the sign of plain char: 0x80 becomes -128 and sorts
        // before 0x00.
        signed char x = static_cast<signed char>(a[i]), y = static_cast<signed char>(b[i]);
        if (x < y) return -1;
        if (x > y) return 1;
    }
    return 0;
}

static signed char upper(char c) {
    return static_cast<signed char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

int zumemicmp(const char* a, const char* b, int n) {
    if (!a || !b) zu_error_at("zumin/memory/memory", 54)("zumemicmp null pointers passed");
    for (int i = 0; i < n; ++i) {
        signed char x = upper(a[i]), y = upper(b[i]);
        if (x < y) return -1;
        if (x > y) return 1;
    }
    return 0;
}
