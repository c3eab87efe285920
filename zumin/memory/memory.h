// Allocation that raises "out of memory" instead of answering null, and
// the signed byte compares the 16-byte values are ordered with.
#pragma once

void* zu_malloc(int size);
// A null p allocates; a size of 0 releases p and answers null.
void* zu_realloc(void* p, int size);
void zu_free(void* p);

// Bytes compared as signed 8-bit values: -1, 0 or 1. A negative n compares
// nothing and answers 0.
int zumemcmp(const char* a, const char* b, int n);
int zumemicmp(const char* a, const char* b, int n);
