// MD4 (RFC 1320): the hash of the whole system. File and part hashes are
// built on it (base/filehash.h); keyword and search identifiers are the
// MD4 of their text.
//
// A context is used by one thread at a time; the functions keep no global
// state and may run on any thread.
#pragma once

#include <cstdint>

#include "base/hash128.h"

struct MD4Context {
    uint32_t state[4];
    uint32_t count[2];   // bits hashed so far, low word first
    uint8_t buffer[64];  // bytes of an incomplete block

    MD4Context();  // as md4Init
    MD4Context(const MD4Context& other) = default;  // state, count and buffer
    MD4Context& operator=(const MD4Context& other) = default;
};

void md4Init(MD4Context* ctx);
void md4Update(MD4Context* ctx, const void* data, unsigned n);
// Pads, writes the digest, then zeroes the whole context.
void md4Final(MD4Context* ctx, Hash128* digest);

// The characters of a C string without its terminator; null hashes as
// the empty text.
void md4String(Hash128* digest, const char* text);
void md4Buffer(Hash128* digest, const void* data, unsigned n);

// Onto the standard output: MD4 ("text") = <32 hex digits> and a newline;
// and the 16 bytes as lower-case hex pairs.
void md4PrintString(const char* text);
void md4PrintDigest(const Hash128& digest);
