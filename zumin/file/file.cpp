/*
 * Supplies the byte streams behind zu_file: fixed-width reads that raise on missing data, a file
 * held in memory, and a buffer in front of another stream. The memory file keeps capacity, length
 * and position apart; after init the length only rises, and a positive increment lets the buffer
 * grow. The buffered file keeps one window of the inner stream, used either for read-ahead or for
 * pending writes, and a change from writing to reading has to write that window out first.
 */
#include "zumin/file/file.h"

#include <cstdlib>
#include <cstring>

#include "zumin/error.h"
#include "zumin/memory/memory.h"

zu_file::~zu_file() = default;

bool zu_file::write_fill(char byte, unsigned n) {
    char area[1024];
    memset(area, byte, sizeof area);
    // The area holds one repeated byte, so after a short write the next piece can start at its
    // front again; 2500 bytes go out as 1024, 1024 and 452.
    while (n > 0) {
        unsigned piece = n < sizeof area ? n : static_cast<unsigned>(sizeof area);
        int w = write(area, piece);
        if (w <= 0) return false;
        n -= static_cast<unsigned>(w);
    }
    return true;
}

char* zu_file::memory_at(unsigned) { return nullptr; }

bool zu_file::is_memory() { return false; }

uint8_t zu_file::read_8() {
    uint8_t b;
    if (read(&b, 1) != 1) zu_error_at("zumin/file/file", 33)("read_8 error");
    return b;
}

uint16_t zu_file::read_16() {
    uint8_t b[2];
    // One read must deliver both bytes: a short read raises here, where readAll would continue it.
    // The low byte comes first, so 34 12 gives 0x1234.
    if (read(b, 2) != 2) zu_error_at("zumin/file/file", 99)("read_16 error");
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint32_t zu_file::read_32() {
    uint8_t b[4];
    if (read(b, 4) != 4) zu_error_at("zumin/file/file", 119)("read_32 error");
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

float zu_file::read_float() {
    uint32_t bits = read_32();
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

uint64_t zu_file::read_64() {
    uint8_t b[8];
    readAll(b, 8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
}

void zu_file::readAll(void* buf, unsigned n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        int r = read(p, n);
        if (r <= 0) zu_error_at("zumin/file/file", 46)("readAll error");
        p += r;
        n -= static_cast<unsigned>(r);
    }
}

// ---- RAM file ----

zu_ram_file_class::zu_ram_file_class(char* buffer, unsigned size, int increment) {
    zu_ram_file_class::init(buffer, size, increment);
}

zu_ram_file_class::~zu_ram_file_class() = default;

void zu_ram_file_class::init(char* buffer, unsigned size, int increment) {
    buffer_ = buffer;
    capacity_ = size;
    // The whole buffer counts as content from the start, so it can be read up to size without a
    // write.
    length_ = size;
    position_ = 0;
    increment_ = increment;
}

zu_ram_file_class* zu_ram_file_class::clone() {
    // The clone shares the buffer and its bytes; the position moves separately from here on.
    auto* copy = new zu_ram_file_class(buffer_, capacity_, increment_);
    copy->position_ = position_;
    return copy;
}

bool zu_ram_file_class::grow_to(unsigned need) {
    if (increment_ <= 0) return false;
    const uint64_t step = static_cast<uint64_t>(increment_);
    // Rounds the shortfall up to whole increments: capacity 100, need 250 and increment 64 give 3
    // steps and 292 bytes. When the buffer is null and need equals capacity, k is 0 and one step
    // is still taken.
    uint64_t k = (static_cast<uint64_t>(need) - capacity_ + step - 1) / step;
    if (k == 0) k = 1;
    uint64_t grown = capacity_ + k * step;
    if (grown > 0x7FFFFFFF) zu_error_at("zumin/memory/malloc4", 34)("out of memory");
    char* fresh = static_cast<char*>(zu_realloc(buffer_, static_cast<int>(grown)));
    // Bytes that are never written must read 0: they can reach the wire.
    memset(fresh + capacity_, 0, static_cast<size_t>(grown - capacity_));
    buffer_ = fresh;
    capacity_ = static_cast<unsigned>(grown);
    return true;
}

int zu_ram_file_class::read(void* buf, unsigned n) {
    if (!buffer_ || position_ >= length_) return 0;
    unsigned avail = length_ - position_;
    if (n > avail) n = avail;
    memcpy(buf, buffer_ + position_, n);
    position_ += n;
    return static_cast<int>(n);
}

int zu_ram_file_class::write(const void* buf, unsigned n) {
    if (!buffer_ && increment_ <= 0) return 0;
    uint64_t need = static_cast<uint64_t>(position_) + n;
    if (need > capacity_ || !buffer_) {
        if (increment_ > 0) {
            if (need > 0xFFFFFFFFu) zu_error_at("zumin/memory/malloc4", 34)("out of memory");
            grow_to(static_cast<unsigned>(need));
        } else {
            // A fixed buffer takes what fits: with 10 bytes left, a write of 25 stores 10. seek
            // keeps position_ within capacity_, so the difference cannot wrap.
            n = capacity_ - position_;
        }
    }
    if (n == 0) return 0;
    memcpy(buffer_ + position_, buf, n);
    position_ += n;
    if (length_ < position_) length_ = position_;
    return static_cast<int>(n);
}

unsigned zu_ram_file_class::seek(unsigned offset) {
    if (!buffer_) return 0;
    if (offset > capacity_) {
        if (increment_ > 0)
            grow_to(offset);
        else
            offset = capacity_;
    }
    position_ = offset;
    // Seeking past the content lengthens it: from length 10, a seek to 50 makes the bytes between
    // readable.
    if (length_ < position_) length_ = position_;
    return position_;
}

char* zu_ram_file_class::memory_at(unsigned offset) {
    return buffer_ ? buffer_ + offset : nullptr;
}

zuSelfCleaningRamFile::zuSelfCleaningRamFile(int size, int increment)
    : zu_ram_file_class(nullptr, 0, increment) {
    unsigned n = size > 1 ? static_cast<unsigned>(size) : 1;
    char* buffer = static_cast<char*>(calloc(n, 1));
    if (!buffer) zu_error_at("zumin/memory/malloc4", 22)("out of memory");
    init(buffer, n, increment);
}

zuSelfCleaningRamFile::~zuSelfCleaningRamFile() { free(buffer_); }

// ---- Buffered file ----

zu_buffered_file_class::zu_buffered_file_class(zu_file* inner, int buffer_size, unsigned offset)
    : inner_(inner), buffer_size_(buffer_size > 0 ? static_cast<unsigned>(buffer_size) : 1),
      start_(offset), end_(offset), current_(offset), writing_(false) {
    // The first byte of buffer_ stands for stream offset start_, end_ is the offset just past the
    // last buffered byte, and current_ is the caller's position, which may lie outside the window.
    buffer_ = static_cast<char*>(zu_malloc(static_cast<int>(buffer_size_)));
    // The buffer maps stream offsets; the inner stream must stand where it
    // begins.
    if (inner_) inner_->seek(offset);
}

zu_buffered_file_class::~zu_buffered_file_class() {
    flush();
    delete inner_;
    zu_free(buffer_);
}

bool zu_buffered_file_class::write_out() {
    if (failed_) return false;
    while (end_ > start_) {
        unsigned n = end_ - start_;
        int w = inner_->write(buffer_, n);
        if (w <= 0 || static_cast<unsigned>(w) > n) {
            // The inner stream's position is unknown now: nothing more is
            // written, so no byte can land twice or out of place.
            failed_ = true;
            return false;
        }
        // A short write took the first w bytes; the rest moves to the
        // buffer's front, which maps the new start offset.
        unsigned written = static_cast<unsigned>(w);
        memmove(buffer_, buffer_ + written, n - written);
        start_ += written;
    }
    return true;
}

void zu_buffered_file_class::flush() {
    // In read mode the window holds bytes that came from the inner stream, so there is nothing to
    // write back.
    if (writing_) write_out();
    inner_->flush();
}

int zu_buffered_file_class::read(void* buf, unsigned n) {
    if (failed_) return -1;
    if (writing_) {
        if (!write_out()) return -1;
        writing_ = false;
    }
    char* out = static_cast<char*>(buf);
    unsigned copied = 0;
    while (copied < n) {
        if (current_ >= start_ && current_ < end_) {
            unsigned avail = end_ - current_;
            unsigned take = n - copied < avail ? n - copied : avail;
            memcpy(out + copied, buffer_ + (current_ - start_), take);
            copied += take;
            current_ += take;
        } else if (current_ == end_) {
            // The inner stream already stands at end_, so a sequential read refills without a
            // seek. From another position the branch below moves the inner stream and empties the
            // window, and the next pass lands here.
            start_ = end_ = current_;
            int r = inner_->read(buffer_, buffer_size_);
            if (r <= 0) break;
            end_ = start_ + static_cast<unsigned>(r);
        } else {
            inner_->seek(current_);
            start_ = end_ = current_;
        }
    }
    return static_cast<int>(copied);
}

int zu_buffered_file_class::write(const void* buf, unsigned n) {
    // After a failed write-out the stream holds an unknown part of what was
    // written: every later write fails too.
    if (failed_) return -1;
    if (!writing_) {
        // Read-ahead may have left the inner stream past current_. It is moved back and the window
        // dropped, so that it stands at start_, where write_out begins.
        inner_->seek(current_);
        start_ = end_ = current_;
        writing_ = true;
    }
    const char* in = static_cast<const char*>(buf);
    unsigned taken = 0;
    while (taken < n) {
        // A write may overwrite the window or extend it at end_, but not leave a gap of bytes
        // nobody supplied. From an empty window of 1000 bytes, a write of 2500 causes two
        // write-outs and leaves 500 pending.
        if (current_ >= start_ && current_ <= end_ && current_ - start_ < buffer_size_) {
            unsigned room = buffer_size_ - (current_ - start_);
            unsigned take = n - taken < room ? n - taken : room;
            memcpy(buffer_ + (current_ - start_), in + taken, take);
            taken += take;
            current_ += take;
            if (end_ < current_) end_ = current_;
            if (end_ - start_ == buffer_size_ && !write_out()) return -1;
        } else {
            if (!write_out()) return -1;
            inner_->seek(current_);
            start_ = end_ = current_;
        }
    }
    return static_cast<int>(taken);
}

unsigned zu_buffered_file_class::seek(unsigned offset) {
    // Only the wanted position changes; the inner stream is moved by the next read or write that
    // needs it.
    current_ = offset;
    return current_;
}

unsigned zu_buffered_file_class::size() { return inner_->size(); }

char* zu_buffered_file_class::memory_at(unsigned offset) {
    // Pending writes must reach the inner stream before its memory is handed out.
    flush();
    return inner_->memory_at(offset);
}

bool zu_buffered_file_class::is_memory() { return inner_->is_memory(); }
