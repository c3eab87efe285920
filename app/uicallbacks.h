// The UI callback interfaces through which the shared-file library reports
// to whichever front end is active. Each interface has one current object,
// reached through a process-wide pointer; reporting code skips the call
// when it is null. A constructor makes its object current.
//
// Only the operations the shared-file library raises are here so far; the
// front ends add the rest of each interface.
//
// Ownership: an operation that is given a list owns it and its records (the
// defaults delete them). Threads: every caller runs on the task thread,
// except the hash thread's hashingFile.
#pragma once

class FileList;
class FileMeta;
class LL;
class zu_str;

class PublishUI {
public:
    PublishUI();
    virtual ~PublishUI();
    PublishUI(const PublishUI&) = delete;
    PublishUI& operator=(const PublishUI&) = delete;

    // A folder was added to the shared-folder list, or is in it when the
    // list is listed; the path is given twice.
    virtual void sharedDirAdded(const char* path, const char* path2);
    // A folder was removed from the shared-folder list; list (zu_str*
    // items) stays the caller's.
    virtual void sharedDirRemoved(const char* path, LL* list);

    static PublishUI* current();
    static void setCurrent(PublishUI* ui);
};

class TransferUI {
public:
    TransferUI();
    virtual ~TransferUI();
    TransferUI(const TransferUI&) = delete;
    TransferUI& operator=(const TransferUI&) = delete;

    // The file being hashed, or a done text. Called on the hash thread.
    virtual void hashingFile(const char* text);
    // The shared files after a hashing pass; owned (default: deleted).
    virtual void sharedFilesHashed(FileList* list);
    // A file newly added to the shared files; stays the caller's.
    virtual void sharedFileAdded(FileMeta* meta);
    // Answers to listing requests; the lists are owned (default: deleted).
    // filesInFolder may be given null.
    virtual void filesInFolder(const zu_str& folder, FileList* list, int flags);
    virtual void sharedFolders(const char* text, LL* list);  // zu_str* items
    virtual void allSharedFiles(FileList* list, bool flag);

    static TransferUI* current();
    static void setCurrent(TransferUI* ui);
};

// Deletes a list of owned records and the list.
void deleteOwnedFileList(FileList* list);
// Deletes the zu_str* items of a list and the list.
void deleteOwnedTextList(LL* list);
