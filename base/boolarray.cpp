/*
 * Packs flags eight to a byte and moves them to and from a stream. Single bits go through the
 * bounds checks of get and set, which toText, allEqual and randomize also use; setAll, copyFrom,
 * read and write handle the buffer as whole bytes. Both read and a copy from another array call
 * resize first, so the old bits are lost and the count may change.
 */
#include "base/boolarray.h"

#include <cstdlib>
#include <cstring>

#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/random.h"

namespace {

uint8_t* zeroedBytes(unsigned n) {
    void* p = calloc(n, 1);
    if (!p) zu_error_at("base/boolarray", __LINE__)("out of memory");
    return static_cast<uint8_t*>(p);
}

} // namespace

BoolArray::BoolArray() : count_(0), bits_(nullptr) {}

// A count of 0 still gets one byte here, unlike resize(0), so emptiness is told by count_ and not
// by the pointer.
BoolArray::BoolArray(unsigned n) : count_(n), bits_(zeroedBytes(n / 8 + 1)) {}

BoolArray::BoolArray(const char* flags, unsigned n) : BoolArray(n) {
    for (unsigned i = 0; i < n; ++i)
        if (flags[i]) bits_[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

BoolArray::~BoolArray() { free(bits_); }

bool BoolArray::get(unsigned i) const {
    if (i >= count_) zu_error_at("base/boolarray", __LINE__)("boolarray out of bounds");
    // Bit 10, for example, is bit 2 of byte 1.
    return (bits_[i / 8] >> (i % 8)) & 1;
}

void BoolArray::set(unsigned i, bool value) {
    if (i >= count_) zu_error_at("base/boolarray", __LINE__)("boolarray out of bounds");
    uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
    if (value)
        bits_[i / 8] |= mask;
    else
        bits_[i / 8] &= static_cast<uint8_t>(~mask);
}

void BoolArray::setAll(bool value) {
    if (count_ == 0 || !bits_) return;
    memset(bits_, value ? 0xFF : 0x00, bufferBytes());
}

void BoolArray::resize(unsigned n) {
    free(bits_);
    // Emptying the array before allocating leaves no pointer to freed memory if zeroedBytes raises
    // its error.
    bits_ = nullptr;
    count_ = 0;
    if (n > 0) {
        bits_ = zeroedBytes(n / 8 + 1);
        count_ = n;
    }
}

void BoolArray::copyFrom(const BoolArray* other) {
    if (!other) {
        setAll(false);
        return;
    }
    // Without this, resize would free the very bits that are about to be copied.
    if (other == this) return;
    resize(other->count_);
    if (count_ > 0) memcpy(bits_, other->bits_, bufferBytes());
}

unsigned BoolArray::byteSize() const { return count_ / 8 + 3; }

bool BoolArray::write(zu_file* f) const {
    // The low byte goes first: 300 bits are stored as 0x2C 0x01, then 38 bit bytes.
    uint8_t head[2] = {static_cast<uint8_t>(count_ & 0xFF), static_cast<uint8_t>(count_ >> 8 & 0xFF)};
    if (f->write(head, 2) != 2) return false;
    if (count_ == 0) return true;
    return f->write(bits_, bufferBytes()) == static_cast<int>(bufferBytes());
}

void BoolArray::read(zu_file* f) {
    unsigned n = f->read_16();
    resize(n);
    // A short read leaves the rest 0; the reader of a record checks its own
    // length.
    if (n > 0) f->read(bits_, bufferBytes());
}

void BoolArray::toText(char* buffer, unsigned n) const {
    unsigned shown = n < count_ ? n : count_;
    for (unsigned i = 0; i < shown; ++i) buffer[i] = get(i) ? '1' : '0';
    buffer[shown] = 0;
}

// An array of 0 bits answers true for either value.
bool BoolArray::allEqual(bool value) const {
    for (unsigned i = 0; i < count_; ++i)
        if (get(i) != value) return false;
    return true;
}

void BoolArray::randomize() {
    for (unsigned i = 0; i < count_; ++i) set(i, zu_random(2) != 0);
}
