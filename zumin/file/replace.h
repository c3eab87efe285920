// Replacing a whole file so that a crash at any moment leaves either its
// old content or its new content under its name, never a mix or a cut-off
// copy: the new bytes go to "<name>.tmp" in the same folder, are flushed to
// disk, take the old file's mode (and owner, where the system allows), and
// the temporary file is renamed over the old one; then the folder is
// flushed, so that the rename itself survives a power cut.
//
// For the files the client rewrites whole from memory (the options file);
// the crash-safe state files (library/safe_file.h) are built from the same
// steps, so both treat modes and links alike.
//
// No state and no lock; one writer per file at a time (the temporary name
// is fixed, so a copy left by a killed writer is simply replaced).
#pragma once

#include "zumin/string/zustring.h"

class zu_unix_file_class;

// True once the new content is on disk under path. False, with the old
// file as it was and no temporary copy left, when any step before the
// rename fails. A file that exists but cannot be written (read-only,
// another owner) is not replaced. A symbolic link is followed: the file it
// names is replaced and the link stays. A file made new gets new_mode
// (less the umask). With force_mode the new file gets new_mode whatever
// mode the old one had (a secret written into a file others could read).
// A folder flush that fails after the rename is printed as a warning: the
// new content stands.
bool zu_replace_file(const char* path, const void* bytes, unsigned n, unsigned new_mode = 0644,
                     bool force_mode = false);

// The steps, for writers that stream their content.

// The file that replacing path rewrites: path converted as zu_open converts
// it, or the file that a symbolic link at path names. *exists tells whether
// it is there. False when path is null, does not fit the conversion area,
// or is a dangling link.
bool zu_replace_target(const char* path, zu_str* target, bool* exists);

// Creates temp afresh (whatever a killed writer left under that name goes
// first; a link there is never followed) for a replacement of target:
// with target's mode, and its owner where the process may give files away;
// new_mode (less the umask) when target does not exist. flags as zu_open:
// with 1 the stream may also be read, with 4 every write goes to its end.
// Null when target exists but is not a
// regular file the process may write, or when temp cannot be made.
zu_unix_file_class* zu_open_replacement(const char* target, const char* temp, int flags,
                                        unsigned new_mode = 0644);

// For a writer about to rename its new content over target: makes backup
// a second name of the old target (a hard link, which the rename then
// leaves as the old file's only name), in place of whatever backup was;
// where the file system has no hard links, a copy with target's mode.
// Target is never touched. False when backup cannot be replaced (it is a
// folder, the folder may not be written) or the copy fails part-way (the
// partial copy is deleted).
bool zu_keep_as_backup(const char* target, const char* backup);

// Makes backup a copy of target that shares nothing with it, replaced in
// one step: the copy is made under scratch (afresh, with target's mode),
// flushed and renamed over backup. False, with backup as it was and no
// scratch left, when any step fails. Target is never touched.
bool zu_copy_as_backup(const char* target, const char* backup, const char* scratch);

// Flushes the entries of the folder that holds path (a rename there). A
// file system that cannot flush folders counts as done.
bool zu_sync_folder_of(const char* path);

// Forces the written data of the file at path to disk (whichever stream
// wrote it; flush buffered streams first). False when it cannot be opened
// or the system refuses.
bool zu_sync_path(const char* path);
