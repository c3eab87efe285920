// zu_file: the abstract byte stream behind every disk file, socket and
// in-memory buffer. Offsets and sizes are unsigned 32-bit. The read helpers
// read little-endian values and raise on a short read; there are no write
// helpers: writers pass the little-endian bytes to write() and check it.
// No stream has a lock: one thread uses a stream at a time.
#pragma once

#include <cstdint>

class zu_file {
public:
    virtual ~zu_file();
    virtual void flush() {}
    // Bytes read; 0 at the end of the data.
    virtual int read(void* buf, unsigned n) = 0;
    // Bytes written; -1 on a system error.
    virtual int write(const void* buf, unsigned n) = 0;
    // Moves to an offset from the start; answers the new offset.
    virtual unsigned seek(unsigned offset) = 0;
    virtual unsigned size() = 0;
    virtual unsigned tell() = 0;
    // Writes n copies of byte in pieces of at most 1,024; false as soon as a
    // write fails or moves nothing.
    virtual bool write_fill(char byte, unsigned n);
    virtual char* memory_at(unsigned offset);
    virtual bool is_memory();

    uint8_t read_8();
    uint16_t read_16();
    uint32_t read_32();
    float read_float();
    uint64_t read_64();
    // Reads exactly n bytes; raises "readAll error" when the data ends first.
    void readAll(void* buf, unsigned n);
};

// An in-memory stream over a buffer it does not own. Writes past the
// capacity grow it by whole increments (an increment of 0 cuts them at the
// capacity). Every byte within the data length that was never written
// reads 0.
class zu_ram_file_class : public zu_file {
public:
    zu_ram_file_class(char* buffer, unsigned size, int increment);
    ~zu_ram_file_class() override;

    int read(void* buf, unsigned n) override;
    int write(const void* buf, unsigned n) override;
    unsigned seek(unsigned offset) override;
    unsigned size() override { return length_; }
    unsigned tell() override { return position_; }
    char* memory_at(unsigned offset) override;
    bool is_memory() override { return true; }
    virtual void init(char* buffer, unsigned size, int increment);
    virtual zu_ram_file_class* clone();

    unsigned capacity() const { return capacity_; }

protected:
    // Grows the capacity by the fewest increments that make it reach need;
    // false when it cannot grow.
    bool grow_to(unsigned need);

    char* buffer_;
    unsigned capacity_;
    unsigned position_;
    int increment_;
    unsigned length_;
};

// The usual serialisation buffer: a RAM file over a buffer of its own.
class zuSelfCleaningRamFile : public zu_ram_file_class {
public:
    explicit zuSelfCleaningRamFile(int size = 1024, int increment = 1024);
    ~zuSelfCleaningRamFile() override;
    zuSelfCleaningRamFile(const zuSelfCleaningRamFile&) = delete;
    zuSelfCleaningRamFile& operator=(const zuSelfCleaningRamFile&) = delete;
};

// A write-back buffer over another stream, which it owns.
class zu_buffered_file_class : public zu_file {
public:
    zu_buffered_file_class(zu_file* inner, int buffer_size, unsigned offset);
    ~zu_buffered_file_class() override;

    void flush() override;
    // True once the inner stream refused a write-out (an error, or no byte
    // taken). From then on read and
    // write answer -1 and nothing more is written, so no byte reaches the
    // inner stream twice or out of its place.
    bool failed() const { return failed_; }
    int read(void* buf, unsigned n) override;
    // All n bytes taken, or -1 when a write-out failed meanwhile.
    int write(const void* buf, unsigned n) override;
    unsigned seek(unsigned offset) override;
    unsigned size() override;
    unsigned tell() override { return current_; }
    char* memory_at(unsigned offset) override;
    bool is_memory() override;

private:
    // Writes the valid buffered bytes out, following short writes to the
    // end; false (and failed_ set) when the inner stream refuses.
    bool write_out();

    zu_file* inner_;
    char* buffer_;
    unsigned buffer_size_;
    unsigned start_;  // stream offset of the buffer's first byte
    unsigned end_;    // stream offset just past its valid bytes
    unsigned current_;
    bool writing_;
    bool failed_ = false;
};

// Open flags of zu_open.
enum : int {
    ZU_OPEN_READ = 1,
    ZU_OPEN_WRITE = 2,
    ZU_OPEN_APPEND = 4,
    ZU_OPEN_TRUNCATE = 8,
};
