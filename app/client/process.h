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

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that
// no descriptor the client opens later (the signal pipe, a socket) takes
// the place of standard input or output. Called first thing by main.
void openStandardDescriptors();

void daemonize();
// The pid file is opened (created or truncated) before the process
// detaches, so that a path it cannot write is reported on the terminal
// (status 1); the pid is written after the detach, into the descriptor
// openPidFile answered.
int openPidFile();
void writePidFile(int fd);
// Whether the file's last line is this process's id (the pid file, the
// admin cookie file): a file another process has taken over since is not
// this process's to remove.
bool fileNamesThisProcess(const char* path);

// The settings folder "<home>/.Vandrelix[-N]" (home inside the chroot
// folder when one is given), or empty without a home.
zu_str settingsFolderFor(const char* home);
// Takes an exclusive lock (flock) on "vandrelclc.lock" in the folder,
// creating the folder (mode 0700) and the file (0600) when missing, for
// owner (-1: this process's user). The descriptor stays open, and the lock
// held, for the whole run, the detached process's included. A folder
// another client holds ends the process with "Error: a client is already
// running in '%s'." and status 1, before anything is written; a folder or
// file that cannot be made leaves the run without a lock.
void lockSettingsFolder(const zu_str& folder, int64_t ownerUid, int64_t ownerGid);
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
