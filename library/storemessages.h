// The shared-file messages: work for the store that other threads (the hash
// thread, downloads, front ends) post to the task thread. Each runs once
// there and is then deleted by the queue; a message owns the records and
// texts it carries, never the store or group it names.
#pragma once

#include "app/messageq.h"
#include "zumin/string/zustring.h"

class AccessGateway;
class AccessInterface;
class FileMeta;
class LL;

// A hashed or reused file for the group: "# Sent" 0 and Priority 0 added
// when missing, then addHashedFile; a newly shared file goes to
// TransferUI::sharedFileAdded. folder: the shared folder whose hashing gave
// the record (null for other records): when that folder is no longer
// shared, the late result is dropped.
class AddFileMQM : public MessageQMessage {
public:
    AddFileMQM(FileMeta* meta, AccessInterface* group, const char* folder = nullptr);
    ~AddFileMQM() override;  // deletes the record
    void execute() override;

    FileMeta* meta() const { return meta_; }

private:
    FileMeta* meta_;  // owned
    AccessInterface* group_;
    zu_str folder_;   // empty: not from a folder request
};

// A download was cancelled: every group of the store is offered the
// record with flags 0 (no effect in this store).
class DownloadCancelledMQM : public MessageQMessage {
public:
    DownloadCancelledMQM(AccessGateway* store, FileMeta* copy);  // takes the copy
    ~DownloadCancelledMQM() override;
    void execute() override;

private:
    AccessGateway* store_;
    FileMeta* meta_;  // owned
};

// The hash thread could not list a folder: it and its subfolders are no
// longer shared (removeFolder).
class UnshareDirMQM : public MessageQMessage {
public:
    UnshareDirMQM(AccessGateway* store, const char* path);  // null path: ""
    void execute() override;

private:
    AccessGateway* store_;
    zu_str path_;
};

// group.refresh(path, or null for an empty path) while the refresh switch
// is on.
class RefreshPathMQM : public MessageQMessage {
public:
    RefreshPathMQM(const char* path, AccessInterface* group);
    void execute() override;

    // The process-wide switch, on at start.
    static bool enabled();

private:
    zu_str path_;
    AccessInterface* group_;
};

class EnableRefreshPathMQM : public MessageQMessage {
public:
    explicit EnableRefreshPathMQM(bool on) : on_(on) {}
    void execute() override;

private:
    bool on_;
};

// The transfer gateway's store shares the given folders instead.
class SetSharedMQM : public MessageQMessage {
public:
    explicit SetSharedMQM(LL* paths);  // copies the zu_str* items
    ~SetSharedMQM() override;
    void execute() override;

private:
    LL* paths_;  // zu_str*, owned
};

// TransferUI::filesInFolder with a new list of the folder's records (null
// without a group).
class GetFilesInDirMessage : public MessageQMessage {
public:
    GetFilesInDirMessage(const char* path, AccessInterface* group, bool flag1, bool flag2);
    void execute() override;

private:
    zu_str path_;
    AccessInterface* group_;
    bool flag1_;
    bool flag2_;
};

// TransferUI::sharedFolders with a new list of the group's folders.
class GetSharedFoldersMessage : public MessageQMessage {
public:
    GetSharedFoldersMessage(const char* text, AccessInterface* group);
    void execute() override;

private:
    zu_str text_;
    AccessInterface* group_;
};

// TransferUI::allSharedFiles with the files of every group of the transfer
// gateway's store ("*kelvane*" only when includeDefault is set).
class GetAllSharedFilesMessage : public MessageQMessage {
public:
    explicit GetAllSharedFilesMessage(bool includeDefault) : includeDefault_(includeDefault) {}
    void execute() override;

private:
    bool includeDefault_;
};
