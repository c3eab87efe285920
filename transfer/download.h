// Download: one file being fetched. DownloadInterface is the face that
// protocol handlers and sources see; Download implements it and is
// reference counted, since the pool, messages, uploads and the hash thread
// hold downloads; VnlDownload is the download fetched from peers of both
// networks, driven by its state (download_states.h).
//
// A download owns its partial file (one reference), its sources, its crumb
// table, its source finder and the thread that completes it. The pool
// ticks it every pass; the peer messages, the sources and the partial file
// call into it.
//
// Threads: the task thread, except finishCompletion (completion thread)
// and the change counter, which is atomic since the hash thread and the
// completion thread count changes too. The lock is a plain mutex taken by
// the VnlDownload operations, create, loadMet, the source and peer-message
// operations and stop; stateCode only tries it, so displays never wait.
// The DownloadInterface operations, crumbDone and the display queries do
// not take it: sources and the partial file call them back while an
// operation holds it. Order: the pool's list lock, then this lock, then
// the partial file's parts lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/hash128.h"
#include "base/list.h"
#include "base/refcounter.h"
#include "transfer/completionthread.h"
#include "transfer/dlprogress.h"
#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

class AccessInterface;
class BoolArray;
class ConnectionInterface;
class DownloadSources;
class DownloadState;
class FileMeta;
class FileSourceInterface;
class PartialFile;
class UserMeta;
class zu_file;

class DownloadInterface {
public:
    // Virtual operations in the system's order.
    // A source from a text (a "bcp://" peer link or a handler's location).
    virtual void addSourceText(const char* text) = 0;
    virtual const Hash128& fileHash() const = 0;
    // The Name tag of the partial file's record; null without one.
    virtual const char* fileName() = 0;
    // Bytes; 0 without a partial file.
    virtual uint32_t fileSize() = 0;
    // 0 without a partial file.
    virtual uint32_t crumbCount() = 0;
    virtual zu_str tempFolder() = 0;
    virtual int metaNumber() = 0;
    virtual void changeWeight(const uint8_t* bitmap, unsigned bytes, int delta) = 0;
    virtual void changeCrumbs(const uint8_t* oldBitmap, const uint8_t* newBitmap, unsigned bytes, int delta) = 0;
    // The whole crumb's range back into the table.
    virtual void releaseRange(unsigned crumb) = 0;
    // False when the table has nothing the bitmap offers.
    virtual bool pickBlock(const uint8_t* bitmap, unsigned bytes, uint32_t& start, uint32_t& end) = 0;
    virtual bool pickPartRegion(uint32_t& start, uint32_t& end) = 0;
    // [start, end) from the in-memory bytes into the partial file; the
    // last gap filled completes the download. False when no gap is left.
    virtual bool writeData(zu_file* bytes, uint32_t start, uint32_t end) = 0;
    virtual void linkSeen() = 0;
    virtual void markCorrupt(uint32_t start, uint32_t end) = 0;
    // The gap list copied for gapCount and gap.
    virtual void gapSnapshot() = 0;
    virtual int gapCount() = 0;
    virtual void gap(int i, uint32_t& start, uint32_t& end) = 0;

protected:
    ~DownloadInterface() = default;
};

class Download : public DownloadInterface, public RefCounter {
public:
    // Priorities; a new download has kNormal, only one holds kHighest.
    enum : int { kLow = 0, kNormal = 1, kHigh = 2, kHighest = 3 };
    // The speed is averaged over this many samples, one every kSampleMs.
    static constexpr int kSpeedSamples = 6;
    static constexpr int kSampleMs = 2000;
    // The source list is shuffled at most once this often (ms).
    static constexpr int kShuffleMs = 60000;

    Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    // Waits for a running completion; deletes the sources; releases the
    // partial file.
    ~Download() override;

    // DownloadInterface.
    void addSourceText(const char* text) override;
    const Hash128& fileHash() const override { return fileHash_; }
    const char* fileName() override;
    uint32_t fileSize() override;
    uint32_t crumbCount() override;
    zu_str tempFolder() override;
    int metaNumber() override;
    void changeWeight(const uint8_t* bitmap, unsigned bytes, int delta) override;
    void changeCrumbs(const uint8_t* oldBitmap, const uint8_t* newBitmap, unsigned bytes, int delta) override;
    void releaseRange(unsigned crumb) override;
    bool pickBlock(const uint8_t* bitmap, unsigned bytes, uint32_t& start, uint32_t& end) override;
    bool pickPartRegion(uint32_t& start, uint32_t& end) override;
    bool writeData(zu_file* bytes, uint32_t start, uint32_t end) override;
    void linkSeen() override {}
    void markCorrupt(uint32_t start, uint32_t end) override;
    void gapSnapshot() override;
    int gapCount() override { return static_cast<int>(gapStarts_.size()); }
    void gap(int i, uint32_t& start, uint32_t& end) override;

    // Download's own virtual operations, in the system's order.
    virtual bool isPaused() const { return false; }
    virtual void complete() {}
    // Runs the partial file's completion; on the completion thread.
    virtual void finishCompletion() {}
    // Bytes a source should ask for.
    virtual uint32_t wantedSize() { return 0; }
    virtual uint32_t maxRequestSize() { return 0; }
    // The current state's code (1 queued ... 13 error hashing); 0 when the
    // download is busy or has no state.
    virtual int stateCode() { return 0; }
    // A download loaded from the temp folder; number 0: a one-data-file
    // partial file, else the folder layout's number.
    virtual bool loadMet(FileMeta* meta, int number) { (void)meta; (void)number; return false; }
    virtual void tick(int elapsedMs) { (void)elapsedMs; }
    virtual void pause() = 0;
    virtual void cancel() {}
    virtual void resume() {}
    virtual void diskFull() {}
    virtual void diskSpaceBack() {}
    virtual void hashingFinished(bool gapsEmpty, bool hashedOk) { (void)gapsEmpty; (void)hashedOk; }
    // Whether the state lets the download transfer (and so become the
    // pool's highest download).
    virtual bool mayTransfer() { return false; }
    virtual bool uploadAccepted(ConnectionInterface* connection) { (void)connection; return false; }
    virtual bool peerQueuedUs(ConnectionInterface* connection) { (void)connection; return false; }
    virtual void queueDataReceived(ConnectionInterface* connection, int rank) { (void)connection; (void)rank; }
    virtual void peerConnected(ConnectionInterface* connection) { (void)connection; }
    virtual void peerConnectionClosed(ConnectionInterface* connection) { (void)connection; }
    virtual void peerGone(UserMeta* peer) { (void)peer; }

    // A new download of the record: the name made one safe path component,
    // the partial file made in the layout the settings choose and saved.
    // False, printed, when the partial file cannot be made.
    bool create(FileMeta* meta, const char* folder, AccessInterface* group);
    // The peer as a source: the one already listed (told it was seen
    // again), a new one, or null at the source cap (atSourceCap) or for a blocked
    // address. connection may be null.
    FileSourceInterface* addPeerSource(UserMeta* peer, ConnectionInterface* connection);
    // A data block (opcode 0x46): the stream stands at its u32 start. Only
    // from a connection of one of the sources.
    void dataReceived(zu_file* packet, ConnectionInterface* connection);
    void fileStatusReceived(ConnectionInterface* connection, const BoolArray& bitmap);
    void peerHasCrumb(ConnectionInterface* connection, unsigned crumb);
    void noSuchFile(ConnectionInterface* connection);
    void fileNameReceived(const char* name, ConnectionInterface* connection);
    // This client declined the peer's slot: its sources waiting on that
    // peer's queue ask again.
    void peerQueueLeft(const UserMeta* peer);
    // A peer's location (0x6C) in place of its source; takes the lock.
    void replaceByLocation(UserMeta* peer, const char* text);
    // A crumb or part verified (the partial file, under its own locks).
    virtual void crumbDone(unsigned crumb);
    // The fraction 0..1 of the crumbs that some source offers or that are
    // done (weight not 0); 0 without a crumb table.
    double availability();
    // The "m" listing of the sources.
    void printSources();
    // At shut-down: sources told, the partial file closed and saved.
    void stop();
    // The speed from the partial file's transferred count (see kSampleMs).
    void updateSpeed(int elapsedMs);
    // The "Last Seen Complete" tag, when every missing crumb is offered.
    void updateLastSeenComplete();

    // The crumb table that sources pick from; null for a download that
    // keeps none (the peer download uses the embedded one).
    virtual DLProgress* progress() { return nullptr; }
    // 0..3; set by the download pool (DLPool::setPriority).
    virtual int priority() const { return priority_.load(std::memory_order_relaxed); }
    void setPriority(int priority) { priority_.store(priority, std::memory_order_relaxed); }
    // Bytes per millisecond.
    double speed() const { return speed_; }
    void setSpeed(double speed) { speed_ = speed; }
    // One reference held; null until the download has one.
    PartialFile* partialFile() const { return partial_; }
    // The sources (FileSourceInterface*), owned.
    LL& sources() { return sources_; }
    // Sources neither bad nor gone.
    int liveSourceCount();
    // Sources a download holds in any state, bad and gone ones included,
    // whatever "maxSource" says: servers and peers offer far fewer for one
    // file, and a new source past it is refused.
    static constexpr int kMaxSourcesHeld = 5000;
    // The "maxSource" cap or kMaxSourcesHeld is reached.
    bool atSourceCap();
    // A "bcp://" text into the peer record; false when it is none.
    static bool parseBcpLink(const char* text, UserMeta& peer);

    // What a display compares to see whether the download changed; only
    // ever incremented.
    int changeCount() const { return changeCounter_.load(std::memory_order_relaxed); }
    void countChange() { changeCounter_.fetch_add(1, std::memory_order_relaxed); }

protected:
    // A source for a text that a protocol handler serves, with the tag
    // name its locations are kept under; null when no handler takes it
    // (the handler sources come with the plug-in transfers).
    virtual FileSourceInterface* makeHandlerSource(const char* text, zu_str& tagName);
    // A block from one of the sources' connections, under the lock.
    virtual void dataArrived(zu_file* packet, ConnectionInterface* connection) { (void)packet; (void)connection; }
    // The source first in the list, then the once-a-minute shuffle.
    void addSource(FileSourceInterface* source);
    // addSourceText without the lock.
    void addSourceTextLocked(const char* text);
    // The record's 0xFE 0x01 tags as sources.
    void addTaggedSources(FileMeta* meta);
    // The partial file for the layout (number 0: one data file).
    PartialFile* makePartialFile(int number);
    // Sources by a predicate or for every source; deletes those removed.
    template <typename F> void eachSource(F f);
    void startCompletionThread();

    std::vector<uint32_t> gapStarts_;
    std::vector<uint32_t> gapEnds_;
    bool lastSeenComplete_ = false;
    int sinceSampleMs_ = 0;
    int64_t sampledCount_ = 0;
    double samples_[kSpeedSamples] = {0, 0, 0, 0, 0, 0};
    int nextSample_ = 0;
    int shuffleMs_ = 0;
    bool shuffleDue_ = false;
    std::atomic<int> changeCounter_{0};
    zu_plain_mutex lock_;
    LL sources_;
    DLProgress progress_;
    CompleteFileThread completion_;
    bool completionStarted_ = false;
    PartialFile* partial_ = nullptr;
    double speed_ = 0;
    std::atomic<int> priority_{kNormal};
    Hash128 fileHash_;
};

// The download fetched from peers of both networks. Its state answers most
// operations (download_states.h); a new one waits in the queue.
class VnlDownload : public Download {
public:
    // Source ticks are batched this long (ms).
    static constexpr int kSourceTickMs = 600;

    // The finder from the current network gateway (none: no finder).
    VnlDownload();
    // A download of the file that has no record yet (tests, displays).
    explicit VnlDownload(const Hash128& hash);
    ~VnlDownload() override;

    DLProgress* progress() override { return &progress_; }
    bool isPaused() const override;
    void complete() override;
    void finishCompletion() override;
    uint32_t wantedSize() override;
    uint32_t maxRequestSize() override;
    int stateCode() override;
    // Always true: a partial file that fails to load leaves the download
    // listed in the error-loading state.
    bool loadMet(FileMeta* meta, int number) override;
    void tick(int elapsedMs) override;
    void pause() override;
    void cancel() override;
    void resume() override;
    void diskFull() override;
    void diskSpaceBack() override;
    void hashingFinished(bool gapsEmpty, bool hashedOk) override;
    bool mayTransfer() override;
    bool uploadAccepted(ConnectionInterface* connection) override;
    bool peerQueuedUs(ConnectionInterface* connection) override;
    void queueDataReceived(ConnectionInterface* connection, int rank) override;
    void peerConnected(ConnectionInterface* connection) override;
    void peerConnectionClosed(ConnectionInterface* connection) override;
    void peerGone(UserMeta* peer) override;
    // Peer data while downloading (the state reads the block's range).
    void dataArrived(zu_file* packet, ConnectionInterface* connection) override;

    // The state machine's side (download_states.cpp). setState deletes the
    // current state: the caller returns at once.
    void setState(DownloadState* state);
    DownloadState* state() const { return state_; }
    DownloadSources* sourceFinder() const { return finder_; }
    // Replaces the finder (owned; null for none).
    void setSourceFinder(DownloadSources* finder);
    void pauseSources();
    void resumeSources();
    void markSourcesBad();
    // The pool's highest download is this one.
    bool isHighest();

private:
    DownloadState* state_;  // owned; replaced under the lock
    // What the state answers for isPaused and mayTransfer, kept as it is
    // set: the pool and the partial file's save read them without the lock
    // while the completion thread may be replacing the state.
    std::atomic<bool> paused_{false};
    std::atomic<bool> transferable_{true};
    int sourceTickMs_ = 0;
    DownloadSources* finder_ = nullptr;  // owned
};
