// DLPool: the one owner of every running download. So far what the
// shared-file store, the transfer settings, the messages and the commands
// ask of it: the download list, lookup by file hash, the check before a
// download starts, sources by text, and the priorities with the single
// "highest" download. Driving, saving, loading and removing downloads come
// with the downloads.
//
// One process-wide instance, built before main. The download list is an
// LLsafe holding one reference per download; walkers hold its mutex across
// the whole walk. Task thread, except the start-up load on the main thread.
// The pool's list lock is always taken before a download's own lock.
#pragma once

#include "base/hash128.h"
#include "base/list.h"

class AccessInterface;
class Download;
class FileMeta;

class DLPool : public LLSortFuntor {
public:
    // addDownload's answers.
    enum : int { kStarted = 0, kAlreadyDownloading = 1, kAlreadyHave = 2, kNoRecord = 3 };

    DLPool() = default;
    DLPool(const DLPool&) = delete;
    DLPool& operator=(const DLPool&) = delete;

    static DLPool& instance();

    // The running downloads (Download*, one reference each).
    LLsafe& downloads() { return downloads_; }
    // kNoRecord without a record, kAlreadyDownloading when the file runs,
    // kAlreadyHave when the group shares it already; else kStarted. The
    // download itself is made with the downloads: nothing starts yet.
    int addDownload(FileMeta* meta, const char* folder, AccessInterface* group);
    // The running download of the file, with a reference taken that the
    // caller releases; null for none and for an all-zero hash.
    Download* findDownload(const Hash128& hash);
    // The running download of the file gets a source from the text;
    // nothing when none runs.
    void addSourceText(const Hash128& hash, const char* text);
    // Every partial file that had announced itself to the store announces
    // again. No download runs yet: nothing.
    void reannounceAll();

    // Priority 0..3 (other values change nothing). 3 makes the download
    // the single highest one (when it may transfer); lowering the highest
    // gives the mark to whichever download then sorts first. The list is
    // sorted afterwards.
    void setPriority(Download* download, int priority);
    // Clears the mark and gives it to the first download in sorted order
    // that may transfer; any other download still at 3 drops to 2. Nothing
    // while shutting down or with "hordeEnabled" off.
    void pickHighest();
    // Null clears the mark: the highest download gets its saved priority
    // back. Else, when the download may transfer, it becomes the highest
    // (priority 3) and the previous highest gets its saved priority back;
    // false, changing nothing, when it may not.
    bool makeHighest(Download* download);
    // Higher priority first; equal priorities in a fixed order of the
    // objects, so that sorting is deterministic.
    bool compare(void* a, void* b) override;

    Download* highest() const { return highest_; }
    int savedPriority() const { return savedPriority_; }
    bool isShuttingDown() const { return shuttingDown_; }

private:
    LLsafe downloads_;
    Download* highest_ = nullptr;  // in downloads_ (no reference of its own)
    int savedPriority_ = 1;        // what highest_ had before it got the mark
    bool shuttingDown_ = false;
};
