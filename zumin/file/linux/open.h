// Operating-system files: zu_open and the descriptor-backed stream.
#pragma once

#include <cstdint>

#include "zumin/file/file.h"

class zu_str;

class zu_unix_file_class : public zu_file {
public:
    explicit zu_unix_file_class(int fd) : fd_(fd) {}
    ~zu_unix_file_class() override;
    zu_unix_file_class(const zu_unix_file_class&) = delete;
    zu_unix_file_class& operator=(const zu_unix_file_class&) = delete;

    int read(void* buf, unsigned n) override;
    int write(const void* buf, unsigned n) override;
    unsigned seek(unsigned offset) override;
    unsigned size() override;
    unsigned tell() override;
    // Forces the written bytes to disk; false when the system refuses.
    bool sync();
    // Closes the descriptor now; false when the system reports a late write
    // error. Reads and writes fail afterwards.
    bool close();
    int descriptor() const { return fd_; }

private:
    int fd_;
};

// Opens a file with the flags 1 read, 2 write (created, mode 0644), 4 append,
// 8 truncate; other bits are ignored. Null when the open fails.
zu_unix_file_class* zu_open(const char* path, int flags);

// Which file a path names: device and inode (a link's target's).
struct zu_file_identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool regular = false;
    bool folder = false;
};

// Opens a regular file for reading without ever waiting in the open (a FIFO
// or a device is refused, its type checked on the open descriptor, not on
// the name). With expect, the file opened must be that one (a name swapped
// after it was checked is refused). Null otherwise.
zu_unix_file_class* zu_open_regular(const char* path, const zu_file_identity* expect = nullptr);

// What the entry at path is, not following a last link: kind is one of
// zu_entry_*. out (when given) is the identity of the file the path reaches,
// a link's target's; a dangling link leaves it zero. False when there is no
// entry.
enum : int { zu_entry_regular = 0, zu_entry_folder = 1, zu_entry_link = 2, zu_entry_other = 3 };
bool zu_entry_kind(const char* path, zu_file_identity* out, int* kind);

class zu_unix_file_class;
using zu_open_hook = zu_unix_file_class* (*)(const char* path, int flags);
extern zu_open_hook zu_open_before;
extern zu_open_hook zu_open_failed;
