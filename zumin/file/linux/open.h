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

class zu_unix_file_class;
using zu_open_hook = zu_unix_file_class* (*)(const char* path, int flags);
extern zu_open_hook zu_open_before;
extern zu_open_hook zu_open_failed;
