// Process set-up from the long options, on the main thread before any other
// thread exists: detaching as a daemon, the pid file, the change of root and
// of user, and the private settings folder. Each failure prints its lines
// and ends the process with status 1.
#pragma once

#include <cstdint>

#include "zumin/string/zustring.h"

// What start-up needs of a password-database entry.
struct UserEntry {
    zu_str name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    zu_str home;
    bool hasHome = false;
};

// False when the user is not in the password database.
bool lookUpUser(const char* name, UserEntry* out);

void daemonize();
void writePidFile();
void enterChrootJail();
// Drops to the user, then enters the user's settings folder.
void switchUser(const UserEntry& entry);

// Creates a folder only its owner can use (mode 0700); false when it could
// not be made (an existing folder is left as it is).
bool makePrivateFolder(const char* path);
// Deletes the file at exactly that path (no conversion); false when it could
// not.
bool removePath(const char* path);

class zu_unix_file_class;
// Creates a file at exactly that path (mode 0644 less the umask) for
// writing, only when nothing of that name exists: never through a symbolic
// link, never into an existing file. Null otherwise.
zu_unix_file_class* createNewFile(const char* path);
