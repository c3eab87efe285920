/*
 * Implements the operations on a 16-byte value: hex and bit text, comparison, raw stream access
 * and XOR distance. The hex writers share writeHex, and the comparisons for equality all end in
 * the overload that takes an address. setBit, bit, toBits and xorFarther use one numbering, most
 * significant bit first, which makes bit order agree with the bytewise order of lessThan.
 */
#include "base/hash128.h"

#include <cstdlib>
#include <cstring>

#include "base/texthelpers.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/memory/memory.h"
#include "zumin/random.h"
#include "zumin/string/zustring.h"

namespace {

// The one never-written zero value isZero compares with.
constexpr Hash128 kZero;

const char kLowerDigits[] = "0123456789abcdef";

// out needs 33 bytes: 32 digits and the terminator. The high half of a byte comes first, so 0x3f
// becomes "3f".
void writeHex(const uint8_t* bytes, char* out) {
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kLowerDigits[bytes[i] >> 4];
        out[2 * i + 1] = kLowerDigits[bytes[i] & 15];
    }
    out[32] = 0;
}

} // namespace

Hash128 Hash128::fromHex(const char* text) {
    Hash128 h;
    h.parseHex(text);
    return h;
}

Hash128 Hash128::xorOf(const Hash128& a, const Hash128& b) {
    Hash128 h;
    for (int i = 0; i < 16; ++i) h.data[i] = static_cast<uint8_t>(a.data[i] ^ b.data[i]);
    return h;
}

void Hash128::clear() { memset(data, 0, sizeof data); }

bool Hash128::parseHex(const char* text) {
    // strnlen looks at no more than 32 characters, so a longer text need not be terminated. The
    // check precedes any write, which keeps the old value on failure.
    if (!text || strnlen(text, 32) < 32) return false;
    for (int i = 0; i < 16; ++i) {
        // One number of at most two digits: a pair that does not start with
        // a digit reads 0, a digit followed by a non-digit reads that digit.
        int high = hexValue(text[2 * i]);
        int low = hexValue(text[2 * i + 1]);
        int v = 0;
        // "a5" gives 10 * 16 + 5 = 165, while "7x" gives 7, not 0x70.
        if (high >= 0) v = low >= 0 ? high * 16 + low : high;
        data[i] = static_cast<uint8_t>(v);
    }
    return true;
}

bool Hash128::isZero() const { return equals(kZero); }

bool Hash128::equals(const Hash128& other) const { return equals(other.data); }

bool Hash128::equals(const void* bytes) const {
    return zumemcmp(reinterpret_cast<const char*>(data), static_cast<const char*>(bytes), 16) == 0;
}

// memmove permits overlapping memory, so copying a value onto itself is fine.
void Hash128::copyFrom(const Hash128& other) { memmove(data, other.data, sizeof data); }

void Hash128::copyFrom(const void* bytes) { memmove(data, bytes, sizeof data); }

bool Hash128::lessThan(const Hash128& other) const {
    return memcmp(data, other.data, sizeof data) < 0;  // memcmp compares unsigned bytes
}

void Hash128::randomize() {
    // Filled apart from data, so that the old value is not overwritten before the random source
    // has succeeded.
    uint8_t fresh[16];
    if (!zu_strong_random_bytes(fresh, sizeof fresh))
        zu_error_at("base/hash128", __LINE__)("no strong random source for a new identifier");
    memcpy(data, fresh, sizeof data);
}

void Hash128::setBit(unsigned i, bool value) {
    if (i > 127) return;
    // Bit 10 lies in byte 1 with mask 0x80 >> 2 = 0x20; bit() reads it back with a shift of 5.
    uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if (value)
        data[i / 8] |= mask;
    else
        data[i / 8] &= static_cast<uint8_t>(~mask);
}

int Hash128::bit(unsigned i) const {
    if (i > 127) return 0;
    return (data[i / 8] >> (7 - i % 8)) & 1;
}

uint32_t Hash128::word(unsigned i) const {
    if (i > 3) return 0;
    const uint8_t* p = data + 4 * i;
    // Assembled byte by byte, so the result doesn't depend on the host's byte order: 01 02 03 04
    // gives 0x04030201. The casts keep a high top byte from being shifted into the sign of an int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int Hash128::write(zu_file* f) const { return f->write(data, sizeof data); }

// This makes a single read call, so the caller must check for a result of 16 before using the
// value.
int Hash128::read(zu_file* f) { return f->read(data, sizeof data); }

char* Hash128::toHex(zu_str* out) const {
    char text[33];
    writeHex(data, text);
    out->assign_cstr(text);
    return out->buffer();
}

char* Hash128::toHexAlloc() const {
    char* text = static_cast<char*>(zu_malloc(33));
    writeHex(data, text);
    return text;
}

std::string Hash128::toHexString() const {
    char text[33];
    writeHex(data, text);
    return text;
}

void Hash128::toBits(char* buffer, unsigned n) const {
    if (n == 0) return;  // no room even for the terminator
    // n is at least 1 here, so n - 1 cannot wrap. A buffer of 9 gets bits 0 to 7 and the
    // terminator at index 8.
    unsigned bits = n - 1 < 128 ? n - 1 : 128;
    for (unsigned i = 0; i < bits; ++i) buffer[i] = bit(i) ? '1' : '0';
    buffer[bits] = 0;
}

bool xorFarther(const Hash128& target, const Hash128& a, const Hash128& b) {
    for (unsigned i = 0; i < 128; ++i) {
        // The highest bit in which a and b differ decides, since above it both have the same
        // distance bits. There exactly one of them differs from target, and that one is farther.
        // With target 00..., a 01... and b 00..., bit 1 decides and the answer is true.
        if (a.bit(i) != b.bit(i)) return a.bit(i) != target.bit(i);
    }
    return false;
}
