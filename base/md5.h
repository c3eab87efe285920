// MD5 (RFC 1321), for one purpose: the hex digest of a whole file, which a
// media importer stores as a tag.
//
// A context is used by one thread at a time; no global state.
#pragma once

#include <cstdint>
#include <cstdio>

struct MD5Context {
    uint32_t count[2];   // bits hashed so far, low word first
    uint32_t state[4];
    uint8_t buffer[64];  // bytes of an incomplete block
};

void md5Init(MD5Context* ctx);
// Nothing happens for n of 0 or less.
void md5Update(MD5Context* ctx, const void* data, int n);
// Pads, writes the 16-byte digest, then zeroes the context.
void md5Final(MD5Context* ctx, uint8_t digest[16]);

// The MD5 of a whole file as 32 lower-case hex digits and a terminator in
// out (33 bytes). False, with out untouched, for no path, a file that
// cannot be opened and one that cannot be read to its end.
bool md5FileHex(const char* path, char out[33]);
// The same for the rest of an open stream, read in 1,024-byte pieces; the
// stream stays open.
bool md5StreamHex(FILE* stream, char out[33]);
