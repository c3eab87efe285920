// zu_safe_file: the crash-safe way a state file that is rewritten is opened.
//
// Three names: path, path + ".tmp" (a writer's work copy) and path + ".bak"
// (the previous version). The name stays in place throughout a save, so at
// every moment path, or path.bak when the last load found path damaged,
// holds a complete copy that loads:
//   writer (flags with 2): the new content goes to path.tmp (made afresh,
//     with the mode and owner of path) and is flushed to disk; commit()
//     makes path.bak a second name of the old path (a hard link: a copy
//     where the file system has none), then renames path.tmp over path and
//     flushes the folder. When the last load in this process found path
//     damaged (its reader was discarded), commit() renames over path alone
//     and leaves the good path.bak as it is.
//   reader (flags without 2): reads path itself. commit() after a good read
//     closes it and makes path.bak a copy of path (known to load), made as
//     path.tmp and renamed over path.bak; path is never touched. discard() (or the destructor) after a
//     failed read closes it, leaves path.bak alone and notes path as
//     damaged for the next save.
// Loads try path, then path.bak (the caller reads backupPath()). A path.tmp
// is never trusted: it is deleted at every open. discard(), and the
// destructor of a writer neither committed nor discarded, deletes path.tmp
// and leaves path and path.bak exactly as they were: a write that raised
// half-way is never published.
//
// A symbolic link at path is handled as the whole-file replace handles it
// (zumin/file/replace.h): the file it names is read and replaced, its .tmp
// and .bak lie beside that file, and the link stays; a dangling link opens
// nothing. A writer does not replace a file the process may not write.
//
// One zu_safe_file per path may be open at a time; each state file has a
// single writer. The note of damaged names is shared by all threads under
// its own lock, held only to look a name up or change it.
#pragma once

#include "zumin/string/zustring.h"

class zu_file;
class zu_unix_file_class;

class zu_safe_file {
public:
    // flags as zu_open: 1 read, 2 write, 4 append, 8 truncate. A writer
    // without 8 starts from a copy of path, and opens nothing when that
    // copy cannot be made whole (a full disk). file() is null when path is
    // null, too long or a dangling link, when a reader finds no file at
    // path, or when a writer's path.tmp does not open.
    // newMode: a writer's mode for a path that does not exist yet (less
    // the umask); an existing path keeps its own.
    zu_safe_file(const char* path, int flags, unsigned newMode = 0644);
    ~zu_safe_file();
    zu_safe_file(const zu_safe_file&) = delete;
    zu_safe_file& operator=(const zu_safe_file&) = delete;

    // The open stream (path.tmp for a writer, path for a reader), or null.
    zu_file* file();
    // Closes and rotates as above. A writer: true once the new content
    // stands under path (a folder flush that fails after the rename is
    // printed as a warning); false, with path and path.bak as they were and
    // no path.tmp, when nothing was open or a step before the rename failed.
    // A reader: true when it was open (a backup that cannot be made, in a
    // folder it may not write say, does not fail the read).
    bool commit();
    // Closes; a writer deletes path.tmp, a reader notes path as damaged.
    void discard();

    // The name as given; the other two beside the file it names.
    const zu_str& path() const { return path_; }
    const zu_str& backupPath() const { return backupPath_; }
    const zu_str& tempPath() const { return tempPath_; }

private:
    bool writer() const;
    // A writer's start from the old content; false when it is not whole.
    bool copyOldContent();

    zu_str path_;
    zu_str target_;  // the file path names (a link followed), converted
    zu_str backupPath_;
    zu_str tempPath_;
    int flags_;
    zu_unix_file_class* file_ = nullptr;
};
