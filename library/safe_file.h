// zu_safe_file: the crash-safe way a state file that is rewritten is opened.
//
// Three names: path, path + ".tmp" (the work copy) and path + ".bak" (the
// previous version). The work is done on path.tmp; nothing touches path
// until commit():
//   writer (flags with 2): the new content is flushed to disk under
//     path.tmp, then path becomes path.bak and path.tmp is renamed over
//     path (each rename atomic), and the folder is flushed;
//   reader (flags without 2): path is copied to path.tmp, which is read;
//     after a good read commit() makes that copy path.bak, so path.bak
//     holds a copy known to read back. When no copy can be made (a full
//     disk, a folder without write access) path itself is read, and
//     commit() leaves the files alone.
// A kill at any moment leaves path or path.bak readable and whole; a reader
// that cannot read path falls back to path.bak. discard(), and the
// destructor of a file neither committed nor discarded, deletes path.tmp
// and leaves path and path.bak exactly as they were: a write or read that
// raised half-way is never published.
//
// No lock. One zu_safe_file per path may be open at a time; each state
// file has a single writer.
#pragma once

#include "zumin/string/zustring.h"

class zu_file;
class zu_unix_file_class;

class zu_safe_file {
public:
    // flags as zu_open: 1 read, 2 write, 4 append, 8 truncate. A writer
    // without 8 starts from a copy of path. file() is null when path is
    // null, when a reader finds no file at path, or when a writer's
    // path.tmp does not open.
    zu_safe_file(const char* path, int flags);
    ~zu_safe_file();
    zu_safe_file(const zu_safe_file&) = delete;
    zu_safe_file& operator=(const zu_safe_file&) = delete;

    // The open stream on path.tmp, or null.
    zu_file* file();
    // Closes and rotates as above; true once the files are in place. False
    // (path and path.bak as they were) when nothing was open or a step of
    // the rotation failed.
    bool commit();
    // Closes and deletes path.tmp.
    void discard();

    const zu_str& path() const { return path_; }
    const zu_str& backupPath() const { return backupPath_; }
    const zu_str& tempPath() const { return tempPath_; }

private:
    bool writer() const;
    bool syncFolder() const;

    zu_str path_;
    zu_str backupPath_;
    zu_str tempPath_;
    int flags_;
    zu_unix_file_class* file_ = nullptr;
    bool inPlace_ = false;  // a reader reading path itself
};
