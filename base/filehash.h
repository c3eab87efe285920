// File hashes: the MD4 of whole files, of byte ranges of an open file (a
// downloaded part is checked this way), and the chunked file hash that
// identifies every file.
//
// Chunked hash: the file is cut into chunks (9,500 KiB, one part, in every
// caller); each chunk's MD4 is a part hash. A file of one chunk is
// identified by that chunk's MD4, i.e. the MD4 of the whole file; a longer
// one by the MD4 of its part hashes in order. A length that is an exact
// multiple of the chunk size adds no empty chunk.
//
// Reads go through one 65,536-byte buffer on the calling thread's stack.
// A read error anywhere fails the whole hash: a hash of a truncated read is
// never reported as a file's hash. Any thread; no global state.
#pragma once

#include "base/hash128.h"

class LL;
class zu_file;

// Bytes of a whole part.
constexpr unsigned kPartSize = 9728000;
constexpr unsigned kPartKiB = kPartSize / 1024;

// MD4 of a whole file; false when it cannot be opened or read.
bool md4File(Hash128* digest, const char* path);
// Hashes the file and prints "<path> can't be opened" when it cannot be.
void md4TestFile(const char* path);

// The chunked hash of a file. list is given empty and is the caller's: it
// receives one new Hash128 per chunk when there are two or more, and stays
// empty for a one-chunk file (a null list drops the part hashes). False, with digest and list untouched, for a
// file that cannot be opened or read, and for an empty file.
bool md4FileChunks(Hash128* digest, const char* path, unsigned chunkKiB, LL* list);
// MD4 of the next chunkKiB x 1024 bytes of f (fewer at its end); the digest
// is always written. True when at least one byte was read; *failed (when
// given) says whether a read failed, in which case the digest covers only
// the bytes before the failure.
bool md4NextChunk(Hash128* digest, zu_file* f, unsigned chunkKiB, bool* failed = nullptr);
// The file hash from the first n part hashes of list. Below 2: the first
// hash is the file hash; it is taken off the list and deleted (false when
// the list is empty). Otherwise the MD4 of the hashes in list order; the
// list keeps them.
bool md4CombineChunks(Hash128* digest, int n, LL* list);
// MD4 of the bytes [start, end) of f. False, with the digest untouched, for
// a failed seek, a read error, a range past the end of the data, and an
// end before start.
bool md4FileRange(Hash128* digest, zu_file* f, unsigned start, unsigned end);
