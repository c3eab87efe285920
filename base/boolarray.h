// BoolArray: the bit array that records which parts or crumbs of a file are
// present, here or at a peer.
//
// Bit i lies in byte i / 8 and is the mask 1 << (i % 8): least significant
// first, the opposite of Hash128. The buffer always holds count / 8 + 1
// bytes, so 8 bits take 2 bytes; an array reset to 0 bits has no buffer.
// Stored form (files and the wire): u16 little-endian bit count, then, when
// the count is not 0, the count / 8 + 1 bit bytes. Counts of 65,536 or more
// have no stored form (the writer keeps the low 16 bits).
//
// An array is used by one thread at a time, or under its owner's lock.
#pragma once

#include <cstdint>

class zu_file;

class BoolArray {
public:
    BoolArray();                                // 0 bits, no buffer
    explicit BoolArray(unsigned n);             // n false bits
    BoolArray(const char* flags, unsigned n);   // bit i set where flags[i] != 0
    ~BoolArray();
    BoolArray(const BoolArray&) = delete;
    BoolArray& operator=(const BoolArray&) = delete;

    unsigned count() const { return count_; }

    // Both raise "boolarray out of bounds" for i >= count.
    bool get(unsigned i) const;
    void set(unsigned i, bool value);
    // Every buffer byte, the spare high bits of the last one included,
    // becomes 0xFF or 0x00; nothing for 0 bits.
    void setAll(bool value);
    // Drops the bits and makes n false bits (no buffer for 0).
    void resize(unsigned n);
    // A null source clears every bit and keeps the count.
    void copyFrom(const BoolArray* other);

    // count / 8 + 3: the room writers reserve for the stored form.
    unsigned byteSize() const;
    // True when the stream took the whole stored form.
    bool write(zu_file* f) const;
    // Raises "read_16 error" on a short count; bit bytes that a short read
    // does not deliver stay 0.
    void read(zu_file* f);

    // One '1' or '0' per bit for at most n bits, then a terminator: the
    // buffer needs n + 1 bytes.
    void toText(char* buffer, unsigned n) const;
    bool allEqual(bool value) const;
    // Each bit from the process's random generator.
    void randomize();

private:
    unsigned bufferBytes() const { return count_ / 8 + 1; }

    uint32_t count_;
    uint8_t* bits_;  // calloc'ed, owned; null when there is no buffer
};
