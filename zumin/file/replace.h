// Replacing a whole file so that a crash at any moment leaves either its
// old content or its new content under its name, never a mix or a cut-off
// copy: the new bytes go to "<name>.tmp" in the same folder, are flushed to
// disk, take the old file's mode (and owner, where the system allows), and
// the temporary file is renamed over the old one; then the folder is
// flushed, so that the rename itself survives a power cut.
//
// For the files the client rewrites whole from memory (the options file).
// No state and no lock; one writer per file at a time (the temporary name
// is fixed, so a copy left by a killed writer is simply replaced).
#pragma once

// True once the new content is on disk under path. False, with the old
// file as it was and no temporary copy left, when any step fails. A file
// that exists but cannot be written (read-only, another owner) is not
// replaced. A symbolic link is followed: the file it names is replaced and
// the link stays.
bool zu_replace_file(const char* path, const void* bytes, unsigned n);
