// Hash128: the 16-byte value behind every digest, file and part hash, user
// hash and serverless node identifier. It is embedded by value in the records
// that carry it: exactly 16 bytes, no virtual operations, byte alignment.
//
// Byte 0 is the first byte of a digest, the first byte on disk and on the
// wire, and the first pair of hex digits. The all-zero value means "no hash
// known". Bits are numbered most significant first: bit 0 is the 0x80 bit of
// byte 0, bit 8 the 0x80 bit of byte 1 (the opposite of BoolArray).
// Values are ordered bytewise as unsigned numbers, byte 0 first.
//
// A value is used by one thread at a time; none holds global state.
#pragma once

#include <cstdint>
#include <string>

class zu_file;
class zu_str;

struct Hash128 {
    uint8_t data[16];

    constexpr Hash128() : data{} {}

    // Zero, then parseHex: a text shorter than 32 characters gives zero.
    static Hash128 fromHex(const char* text);
    // The bytewise XOR of a and b.
    static Hash128 xorOf(const Hash128& a, const Hash128& b);

    void clear();
    // False, with the value untouched, for a text shorter than 32
    // characters; otherwise reads 16 pairs of hex digits in either case
    // (characters after the 32nd are ignored) and answers true.
    bool parseHex(const char* text);
    bool isZero() const;
    bool equals(const Hash128& other) const;
    // The 16 bytes at an address; a null address raises.
    bool equals(const void* bytes) const;
    void copyFrom(const Hash128& other);
    void copyFrom(const void* bytes);
    // Strictly before other in the unsigned bytewise order.
    bool lessThan(const Hash128& other) const;
    // 16 bytes from the strong random source: these values become user
    // hashes and node identifiers, which must not be guessable.
    void randomize();

    // Bit i, most significant first; indexes above 127 are ignored / read 0.
    void setBit(unsigned i, bool value);
    int bit(unsigned i) const;
    // The little-endian u32 of bytes 4i..4i+3; 0 for i above 3.
    uint32_t word(unsigned i) const;

    // The stream's result for 16 raw bytes.
    int write(zu_file* f) const;
    int read(zu_file* f);

    // 32 lower-case hex digits.
    char* toHex(zu_str* out) const;
    char* toHexAlloc() const;  // malloc'ed, 33 bytes; the caller frees it
    std::string toHexString() const;
    // min(n - 1, 128) characters '1'/'0' for bits 0, 1, 2, ..., terminated.
    void toBits(char* buffer, unsigned n) const;
};

static_assert(sizeof(Hash128) == 16, "Hash128 is stored as its 16 bytes");

// True when a is farther from target than b by XOR distance; false when a
// equals b.
bool xorFarther(const Hash128& target, const Hash128& a, const Hash128& b);
