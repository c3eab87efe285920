// The two faces of the shared-file store: AccessGateway, the store as a
// whole (the known files, every file ever hashed, kept in "known.met"), and
// AccessInterface, one named group of shared files. BCPAccessGateway
// (library/localstore.h) is the system's one store and its own one group.
//
//   known.met   u8 0x0E, u32 record count, every FileMeta in its disk form
//               (with part and crumb hashes); written crash-safely
//
// Threads: everything runs on the task thread, except load (main thread,
// before the task thread runs) and the hash thread's lookups and merges in
// the known files. The known-files mutex (recursive) guards the known
// files: the hash thread holds it around each lookup with its copy of the
// record found and around each merge; task-thread operations on the known
// files hold it for their whole length. The store owns the known records.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "base/list.h"
#include "meta/filelist.h"
#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

class AccessInterface;
class FileMeta;
class UserMeta;

// A list of AccessInterface* (not owned).
using GroupList = LL;

// Told of a folder that is about to be shared.
class ShareObserver {
public:
    virtual ~ShareObserver() = default;
    virtual void folderShared(const zu_str& path) = 0;
};

class AccessGateway {
public:
    AccessGateway();
    AccessGateway(const AccessGateway&) = delete;
    AccessGateway& operator=(const AccessGateway&) = delete;

    // Virtual operations in the system's order; reserved ones are called by
    // nothing.
    // Deletes every known record.
    virtual ~AccessGateway();
    virtual void reserved2() {}
    virtual void reserved3() {}
    virtual void reserved4() {}
    virtual AccessInterface* findGroup(const char* name) = 0;
    virtual AccessInterface* findSharedGroup(const char* name) = 0;
    virtual AccessInterface* findGroupForPath(const char* path) = 0;
    virtual void collectGroups(GroupList* groups) = 0;
    virtual void offerFile(FileMeta* meta) = 0;
    virtual void removeFolder(const zu_str& path) = 0;
    virtual bool reserved11() { return true; }
    // Appends this store to list (when given) and answers true when the
    // file is shared.
    virtual bool reportIfShared(const Hash128& hash, LL* list) = 0;
    virtual bool isFolderShared(const zu_str& path, LL* list) = 0;
    virtual bool reserved14(const Hash128& hash) = 0;
    virtual FileMeta* findSharedFile(const Hash128& hash) = 0;
    virtual FileMeta* findSharedFileForPeer(const Hash128& hash, UserMeta* peer, int* status) = 0;
    virtual bool reserved17() { return false; }
    virtual void setSharedFolders(LL* paths) = 0;  // zu_str* items
    virtual zu_str reserved19(int* out);
    // The transfer settings' incoming folder, shared again.
    virtual void setIncomingFolder(const zu_str& path);
    // Reads "known.met" from the settings folder into the known files.
    virtual void load();
    // Writes the known files to "known.met"; false when the file could not
    // be written whole (the old file and its ".bak" then stay as they were).
    virtual bool save();
    virtual void setFilePriority(const Hash128& hash, uint32_t priority) = 0;
    virtual void addSentBytes(const Hash128& hash, int32_t bytes) = 0;

    // The known files; hold knownMutex() while using them.
    FileList& knownFiles() { return known_; }
    zu_mutex& knownMutex() { return knownMutex_; }

    // "%s%c%s": the settings folder (the working folder while there is no
    // options object), '/', name.
    static zu_str settingsPath(const char* name);

private:
    zu_mutex knownMutex_;
    FileList known_;  // owned records
};

class AccessInterface {
public:
    explicit AccessInterface(const char* name);  // null becomes ""
    AccessInterface(const AccessInterface&) = delete;
    AccessInterface& operator=(const AccessInterface&) = delete;

    // Virtual operations in the system's order; reserved ones are called by
    // nothing.
    virtual ~AccessInterface();
    virtual AccessGateway* gateway() = 0;
    // Flags with bit value 2: a partial download announcing itself.
    virtual void addFile(FileMeta* meta, int flags) = 0;
    virtual bool shareFolder(const zu_str& path, ShareObserver* observer, bool recursive) = 0;
    virtual bool reserved5() { return false; }
    virtual bool unshareFolder(const zu_str& path) = 0;
    virtual void refresh(const char* path) = 0;
    virtual bool isFileShared(const Hash128& hash) = 0;
    virtual bool isFolderShared(const zu_str& path, LL* list) = 0;
    virtual bool hasFolder(const zu_str& path) = 0;
    virtual FileMeta* findSharedFile(const Hash128& hash) = 0;
    virtual bool reserved12() { return false; }
    virtual void reserved13() {}
    // Listing kind 2 is the only kind the system asks for.
    virtual void listFolderFiles(const zu_str& path, int kind, FileList* list, bool flag1,
                                 bool flag2) = 0;
    virtual void listSharedFolders(int kind, LL* list) = 0;
    virtual void listSharedFiles(int kind, FileList* list) = 0;
    virtual void reserved17() {}
    virtual void reserved18() {}
    // False when the file is newly shared.
    virtual bool addHashedFile(FileMeta* meta) = 0;
    // The hash thread finished a folder.
    virtual void folderHashed(const zu_str& path);
    virtual void publishAll() = 0;
    virtual int reserved22() { return 0; }

    // Whether the folder is in the group's shared-folder list now (the
    // list's own path rule); the hash thread's late results for a folder
    // unshared meanwhile are dropped by it.
    virtual bool sharesFolderNow(const zu_str& path) = 0;

    // The group's name, stored by downloads as the tag "ain".
    const char* groupName() const { return name_.c_str(); }

private:
    zu_str name_;
};
