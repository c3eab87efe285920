// Download: one file being fetched. DownloadInterface is the face that
// protocol handlers and sources see; Download implements it and is
// reference counted, since the pool, messages, uploads and the hash thread
// hold downloads; VnlDownload is the download fetched from peers.
//
// So far the fields and queries the pool, the console and the front end
// read (file hash, priority, speed, partial file, sources, availability),
// the change counter, and what the partial file and progress table call.
// A VnlDownload answers as a new (queued) download; its states, sources,
// creation and loading come with the downloads.
//
// Threads: task thread, except the change counter, which is atomic since
// the hash thread and the completion thread count changes too. The
// priority is written by the pool on the task thread and read by displays.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/hash128.h"
#include "base/list.h"
#include "base/refcounter.h"

class DLProgress;
class PartialFile;

class DownloadInterface {
public:
    // Virtual operations in the system's order (the first of them so far).
    // A source from a text (a "bcp://" peer link or a handler's location).
    virtual void addSourceText(const char* text) = 0;
    virtual const Hash128& fileHash() const = 0;
    // The Name tag of the partial file's record; null without one.
    virtual const char* fileName() = 0;
    // Bytes; 0 without a partial file.
    virtual uint32_t fileSize() = 0;
    // 0 without a partial file.
    virtual uint32_t crumbCount() = 0;

protected:
    ~DownloadInterface() = default;
};

class Download : public DownloadInterface, public RefCounter {
public:
    // Priorities; a new download has kNormal, only one holds kHighest.
    enum : int { kLow = 0, kNormal = 1, kHigh = 2, kHighest = 3 };

    Download() = default;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    // Releases the partial file.
    ~Download() override;

    // No sources yet: nothing.
    void addSourceText(const char* text) override;
    const Hash128& fileHash() const override { return fileHash_; }
    const char* fileName() override;
    uint32_t fileSize() override;
    uint32_t crumbCount() override;

    // Download's own virtual operations, in the system's order.
    virtual bool isPaused() const { return false; }
    // Runs the partial file's completion; on the completion thread.
    virtual void finishCompletion() {}
    // The current state's code (1 queued ... 13 error hashing); 0 when the
    // download is busy or has no state.
    virtual int stateCode() { return 0; }
    virtual void pause() = 0;
    virtual void cancel() {}
    virtual void resume() {}
    // Whether the state lets the download transfer (and so become the
    // pool's highest download).
    virtual bool mayTransfer() { return false; }

    // The crumb table (none yet: null), and a crumb that verified.
    virtual DLProgress* progress() { return nullptr; }
    virtual void crumbDone(unsigned crumb) { (void)crumb; }
    // 0..3; set by the download pool (DLPool::setPriority).
    virtual int priority() const { return priority_.load(std::memory_order_relaxed); }
    void setPriority(int priority) { priority_.store(priority, std::memory_order_relaxed); }
    // Bytes per millisecond.
    double speed() const { return speed_; }
    // One reference held; null until the download has one.
    PartialFile* partialFile() const { return partial_; }
    // The sources, owned; none yet.
    LL& sources() { return sources_; }
    // The fraction 0..1 of the crumbs that some source offers or that are
    // done (weight not 0); 0 without a crumb table.
    double availability();

    // What a display compares to see whether the download changed; only
    // ever incremented.
    int changeCount() const { return changeCounter_.load(std::memory_order_relaxed); }
    void countChange() { changeCounter_.fetch_add(1, std::memory_order_relaxed); }

protected:
    std::atomic<int> changeCounter_{0};
    LL sources_;
    PartialFile* partial_ = nullptr;
    double speed_ = 0;
    std::atomic<int> priority_{kNormal};
    Hash128 fileHash_;
};

// The download fetched from peers of both networks. So far it answers as
// a new download waiting in the queue.
class VnlDownload : public Download {
public:
    static constexpr int kQueued = 1;

    VnlDownload() = default;
    // A new download of the file (its record and partial file come with
    // the downloads).
    explicit VnlDownload(const Hash128& hash) { fileHash_ = hash; }

    int stateCode() override { return kQueued; }
    void pause() override {}
    void cancel() override {}
    void resume() override {}
    bool mayTransfer() override { return true; }
};
