// File parts: one 9,728,000-byte part of a partial file, with the reads,
// writes and MD4 hashes over ranges of it that storing data and verifying
// crumbs and parts need. Offsets are whole-file offsets (unsigned 32-bit
// bytes); every read, write and hash stays inside the part's own range
// [start, end), so a part never touches the bytes of its neighbours.
//
// FilePart: a part of the single-data-file layout. Its file is the partial
// file's one data file (not owned), set with setFile and dropped on close;
// the part's bytes lie at their whole-file offsets in it.
// CompFilePart: a part of the one-file-per-part layout. It owns its file,
// opens it (created when missing) on first use, and keeps the part's bytes
// from offset 0 of that file; its modification time is stored in the
// partial file's record as the int tag "%dmod".
//
// Threads: a part has no lock; its partial file calls it under the partial
// file's parts lock (the task thread, the hash thread after loading, the
// completion thread while completing).
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "zumin/string/zustring.h"

class FileMeta;
class zu_file;

class FilePart {
public:
    // path: the part file's name as the partial file builds it. modified
    // is set when no file has that name or its modification time (seconds)
    // differs from date.
    FilePart(const char* path, uint32_t start, uint32_t end, uint32_t date);
    FilePart(const FilePart&) = delete;
    FilePart& operator=(const FilePart&) = delete;

    // Virtual operations in the system's order.
    // Gets a file when none is set: here it only prints
    // "ERROR: makeTempFile\n"; the data file comes from the partial file.
    virtual void openTemp();
    virtual ~FilePart();
    // Deletes the part's own file; nothing here.
    virtual void removeFile();
    // Records the part file's modification time in the record; nothing here.
    virtual void saveTag(FileMeta* meta, int index);
    // Lets go of the file. Here the data file is the partial file's, which
    // closes it: the pointer is dropped and the answer is false.
    virtual bool close();

    // length bytes at the whole-file offset into buffer. False for a range
    // outside the part, without a file, or when fewer bytes came back.
    bool read(void* buffer, uint32_t offset, uint32_t length);
    // length bytes taken from source at its current position, written at
    // the whole-file offset; the source moves on by the bytes written. A
    // range outside the part, or a source holding fewer than length bytes
    // after its position, fails with nothing written and the source where
    // it was. False as well without a file and on a short write.
    bool write(zu_file* source, uint32_t offset, uint32_t length);
    // The first 8 bytes of the MD4 of [start, end) (the crumb hash form);
    // the range must lie inside the part. False when the bytes cannot be
    // read.
    bool hash(uint32_t start, uint32_t end, uint8_t out[8]);
    // The MD4 of the whole part.
    bool hashPart(Hash128& out);

    // Single-data-file layout: the partial file's open data file (not
    // owned).
    void setFile(zu_file* file) { file_ = file; }
    zu_file* file() const { return file_; }
    const zu_str& path() const { return path_; }
    uint32_t start() const { return start_; }
    uint32_t end() const { return end_; }
    uint32_t length() const { return end_ - start_; }
    bool modified() const { return modified_; }

protected:
    // Opens the file when none is set; false when there is still none.
    bool haveFile();
    bool inside(uint32_t offset, uint32_t length) const;

    uint32_t fileBase_ = 0;  // whole-file offset of offset 0 of file_
    zu_file* file_ = nullptr;
    zu_str path_;
    uint32_t start_;
    uint32_t end_;
    bool modified_;
};

class CompFilePart : public FilePart {
public:
    CompFilePart(const char* path, uint32_t start, uint32_t end, uint32_t date);

    // Opens the part file by path for reading and writing, creating it
    // when missing; file stays null when that fails.
    void openTemp() override;
    ~CompFilePart() override;
    // Closes and deletes the part file.
    void removeFile() override;
    // When the part file exists: the int tag "<index>mod" of the record
    // gets its modification time (an existing tag of the name is updated).
    void saveTag(FileMeta* meta, int index) override;
    // Deletes the open file object: true, false when none was open.
    bool close() override;
};
