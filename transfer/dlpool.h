// DLPool: the one owner of every running download. Every way of starting
// a download ends here (addDownload, the temp folder's load, links); the
// pool ticks each download every pass, saves them every five minutes,
// checks the free disk space every minute, decides when a new source
// connection may be opened, keeps one download marked "highest", passes
// connection events and some peer messages to the downloads and hands the
// upload pool the best sources.
//
// One process-wide instance, built on first use. The download list is an
// LLsafe holding one reference per download; walkers hold its mutex across
// the whole walk. Task thread, except loadTemps on the main thread at
// start-up before the task thread runs. The pool's list lock is always
// taken before a download's own lock.
//
// Rates and limits are bytes per millisecond; the sizes of the formats
// stay unsigned 32-bit values.
#pragma once

#include <cstdint>

#include "base/hash128.h"
#include "base/list.h"
#include "base/taskthread.h"
#include "net/connectionservice.h"

class AccessInterface;
class ConnectionInterface;
class Download;
class FileMeta;
class FileSourceInterface;
class UserMeta;
class zu_file;
class zu_str;

class DLPool : public TimeSliceTask, public ConnectionEventHandler, public LLSortFuntor {
public:
    // addDownload's answers.
    enum : int { kStarted = 0, kAlreadyDownloading = 1, kAlreadyHave = 2, kNoRecord = 3 };
    // Periodic save and disk check (ms); new source connections at least
    // kPermitMs apart.
    static constexpr int kSaveMs = 300000;
    static constexpr int kDiskCheckMs = 60000;
    static constexpr unsigned kPermitMs = 500;
    // The numbers a loose folder-layout download's new folder may take.
    static constexpr int kMaxFolderNumber = 999;

    DLPool() = default;
    DLPool(const DLPool&) = delete;
    DLPool& operator=(const DLPool&) = delete;
    ~DLPool() override;

    static DLPool& instance();

    // Virtual operations in the system's order.
    int doTask(int elapsedMs) override;
    void connectionAdded(ConnectionInterface* connection) override;
    void connectionRemoved(ConnectionInterface* connection) override;
    void cantConnect(UserMeta* peer) override;
    // Higher priority first; equal priorities in a fixed order of the
    // objects, so that sorting is deterministic.
    bool compare(void* a, void* b) override;

    // The running downloads (Download*, one reference each).
    LLsafe& downloads() { return downloads_; }
    // kNoRecord without a record, kAlreadyDownloading when the file runs,
    // kAlreadyHave when the group shares it already; else kStarted (also
    // when the download could not be made: it is not listed).
    int addDownload(FileMeta* meta, const char* folder, AccessInterface* group);
    // The running download of the file, with a reference taken that the
    // caller releases; null for none and for an all-zero hash.
    Download* findDownload(const Hash128& hash);
    // Takes the download out of the pool (its list reference released).
    void removeDownload(Download* download);
    // The running download of the file gets a source; nothing when none
    // runs.
    void addSourceText(const Hash128& hash, const char* text);
    FileSourceInterface* addUserMetaSource(const Hash128& hash, UserMeta* peer, ConnectionInterface* connection);
    // Every partial file that had announced itself to the store announces
    // again.
    void reannounceAll();
    // A "vnl://" link to the link parser; other texts through the protocol
    // handlers (both come with their own parts).
    void openLink(const char* text);

    // Priority 0..3 (other values change nothing). 3 makes the download
    // the single highest one (when it may transfer); lowering the highest
    // gives the mark to whichever download then sorts first. The list is
    // sorted afterwards.
    void setPriority(Download* download, int priority);
    // Clears the mark and gives it to the first download in sorted order
    // that may transfer; any other download still at 3 drops to 2. Nothing
    // while shutting down or with "hordeEnabled" off.
    void pickHighest();
    // pickHighest unless the highest download is still listed.
    void ensureHighest();
    // Null clears the mark: the highest download gets its saved priority
    // back. Else, when the download may transfer, it becomes the highest
    // (priority 3) and the previous highest gets its saved priority back;
    // false, changing nothing, when it may not.
    bool makeHighest(Download* download);

    // The free space of the temp and incoming folders against "resHD":
    // every download told diskFull or diskSpaceBack. A folder whose free
    // space is unknown does not decide; with both unknown nothing is told.
    void checkDiskSpace();
    // Free bytes for downloads in the folder; false when unknown.
    virtual bool freeBytes(const char* folder, uint64_t& out);
    void updateConnectionPermit();

    // At start-up: the partial downloads of the temp folder, both layouts.
    void loadTemps(const char* tempFolder);
    // A ".met" file directly in the temp folder (file open at offset 0):
    // an old-layout download is loaded; a folder-layout one is moved into
    // a folder of its own for the second pass. False for anything else.
    bool loadMetFile(zu_file* file, const char* tempFolder, const char* baseName, const char* path);
    // A folder-layout ".met" file in its folder; the record's path is
    // path. False for anything else.
    bool loadFolderMet(zu_file* file, const char* path, const char* baseName);
    void addLoadedDownload(FileMeta* meta, int number);

    // Peer messages handed to the downloads.
    void peerQueuedUs(ConnectionInterface* connection);
    void queueDataReceived(ConnectionInterface* connection, int rank);
    // The caller took a reference on the connection it found for the
    // peer; connection: that one, released here exactly once (null:
    // nothing to release, nothing done).
    void uploadAccepted(ConnectionInterface* connection);

    // The best sources of every running download for the upload pool.
    void bestSources(LL& out, int n);
    // The next peer source that announces crumbs, round the downloads.
    FileSourceInterface* nextSource();

    // Every download stopped (saved) and released; no highest picked
    // afterwards.
    void shutdown();
    // "\nDLPool:" and one line per download.
    void dump();

    Download* highest() const { return highest_; }
    int savedPriority() const { return savedPriority_; }
    bool isShuttingDown() const { return shuttingDown_; }

    // Read by the download states, used up by a source that connects.
    bool connectionPermit = true;
    unsigned msSincePermitUsed = kPermitMs;
    // The download whose sources have this pass's connection turn.
    Download* roundRobinDownload = nullptr;
    bool bandwidthSpare = true;
    // Sources in the transferring state.
    int transferringSources = 0;
    int saveTimerMs = kSaveMs;
    int diskCheckTimerMs = 0;

private:
    void loadTempFolder(const zu_str& folder);
    void loadSubFolders(const zu_str& folder);
    // A ".met" entry of the temp folder: main file, else its ".bak".
    void loadTempEntry(const zu_str& folder, const zu_str& name);
    // load(file, main path, base name) on the entry's file, else on its
    // ".bak" under the main file's path and name.
    template <typename Loader> void loadWithBak(const zu_str& folder, const zu_str& name, Loader load);
    // f(download) under the list lock, in list order, until it answers
    // true: that download (no reference taken), or null.
    template <typename F> Download* firstDownload(F f);
    void callAll(void (Download::*what)());

    LLsafe downloads_;
    Download* highest_ = nullptr;  // in downloads_ (no reference of its own)
    int savedPriority_ = 1;        // what highest_ had before it got the mark
    bool shuttingDown_ = false;
    int cursorDownload_ = 0;
    int cursorSource_ = 0;
};
