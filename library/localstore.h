// BCPAccessGateway: the local file store, the one place that knows which
// files this client has hashed (the known files, "known.met") and which of
// them it shares now (the shared files), with the shared folders
// (ShareList, "share.dat"). It is at once the store and its only group,
// named "*kelvane*": every lookup of a group by name or path answers it.
//
// Hashing is not done here: refresh() queues every shared folder on the
// hash thread, whose results come back as AddFileMQM messages run on the
// task thread. The shared files are rebuilt by every refresh; the known
// files only grow or are merged into while the program runs.
//
// Invariants: at most one shared record per file hash; every record linked
// from a folder's list is a shared record (not the reverse: a file of a
// folder that is not shared is listed under no folder).
//
// Threads: the task thread, except load (main thread, before the task
// thread runs) and the hash thread's use of the known files under the
// known-files mutex (library/accessgateway.h). The shared files, the folder
// lists and the refresh switch are the task thread's alone. The store owns
// the shared and the known records; the PublishGateway is not owned.
#pragma once

#include <cstdint>

#include "library/accessgateway.h"
#include "library/sharelist.h"

class HashThread;
class PublishGateway;

class BCPAccessGateway : public AccessGateway, public AccessInterface {
public:
    static constexpr const char* kGroupName = "*kelvane*";

    // Nothing is read yet. hashThread: where refresh queues the folders
    // (null: the process's one hash thread).
    explicit BCPAccessGateway(PublishGateway* publisher, HashThread* hashThread = nullptr);
    // Deletes the shared records, the folders, then the known records.
    ~BCPAccessGateway() override;

    // AccessGateway, in the system's order.
    AccessInterface* findGroup(const char* name) override;
    AccessInterface* findSharedGroup(const char* name) override;
    AccessInterface* findGroupForPath(const char* path) override;
    void collectGroups(GroupList* groups) override;
    void offerFile(FileMeta* meta) override;
    void removeFolder(const zu_str& path) override;
    bool reportIfShared(const Hash128& hash, LL* list) override;
    // Lists the folders (announcing each to the PublishUI) and answers
    // whether one equals path, ASCII case aside (no separator folding).
    bool isFolderShared(const zu_str& path, LL* list) override;
    bool reserved14(const Hash128& hash) override { return isFileShared(hash); }
    FileMeta* findSharedFile(const Hash128& hash) override;
    FileMeta* findSharedFileForPeer(const Hash128& hash, UserMeta* peer, int* status) override;
    void setSharedFolders(LL* paths) override;
    // Known files, the old-format test, then "share.dat", then refresh().
    void load() override;
    // Known files, then "share.dat"; false when either was not saved.
    bool save() override;
    void setFilePriority(const Hash128& hash, uint32_t priority) override;
    void addSentBytes(const Hash128& hash, int32_t bytes) override;

    // Then its own, in the system's order.
    AccessGateway* gateway() override { return this; }
    // Empties the folder lists and the shared files, has the partial
    // downloads announce again, and queues every folder on the hash thread.
    void refresh(const char* path) override;
    void addFile(FileMeta* meta, int flags) override;
    bool shareFolder(const zu_str& path, ShareObserver* observer, bool recursive) override;
    bool unshareFolder(const zu_str& path) override;
    bool isFileShared(const Hash128& hash) override;
    bool hasFolder(const zu_str& path) override;
    void listFolderFiles(const zu_str& path, int kind, FileList* list, bool flag1,
                         bool flag2) override;
    void listSharedFolders(int kind, LL* list) override;
    void listSharedFiles(int kind, FileList* list) override;
    // Takes over an already shared record of the same hash (true), or adds
    // a copy, links it into its folder and publishes a stripped copy (false).
    bool addHashedFile(FileMeta* meta) override;
    void publishAll() override;
    bool sharesFolderNow(const zu_str& path) override;

    FileList& sharedFiles() { return shared_; }
    ShareList& shareList() { return folders_; }

private:
    // Adds (share) or removes every folder below path and then path itself;
    // hidden folders and links to a folder already on the way are skipped.
    void shareFolderTree(const zu_str& path, bool share);
    HashThread& hashThread();

    FileList shared_;  // owned records
    ShareList folders_;
    PublishGateway* publisher_;
    HashThread* hashThread_;
};
