// The states of a peer download. Every VnlDownload holds exactly one state
// object; the download forwards its operations to it, and a transition
// replaces the object (VnlDownload::setState deletes the old one, so a
// state returns at once after it made one). The state decides when a
// queued download starts, what a downloading one does each pass (its
// connection turn, asking the finder for sources, asking sources for hash
// lists), how pause, resume, cancel and a full disk act, and where the end
// of verification and completion lead.
//
// pause, resume and cancel answer whether the state took them: a refused
// or ignored one changes no source and posts nothing.
//
// Codes (also the UI string that names the state): 1 queued, 2 downloading,
// 4 paused, 5 disk full, 7 cancelled, 8 hashing, 9 error loading,
// 10 completing, 11 complete, 12 corrupted, 13 error hashing.
//
// Threads: the task thread, under the download's lock; the completion
// thread switches the state under the lock as well.
#pragma once

#include <cstdint>

class ConnectionInterface;
class UserMeta;
class VnlDownload;
class zu_file;

class DownloadState {
public:
    enum : int {
        kQueued = 1,
        kDownloading = 2,
        kPaused = 4,
        kDiskFull = 5,
        kCancelled = 7,
        kHashing = 8,
        kErrorLoading = 9,
        kCompleting = 10,
        kComplete = 11,
        kCorrupted = 12,
        kErrorHashing = 13,
    };

    DownloadState(VnlDownload* download, int code) : download_(download), code_(code) {}
    DownloadState(const DownloadState&) = delete;
    DownloadState& operator=(const DownloadState&) = delete;

    // Virtual operations in the system's order.
    virtual ~DownloadState() = default;
    // Bytes: the file size, at most one part.
    virtual uint32_t maxRequestSize();
    virtual uint32_t wantedSize() { return 0; }
    virtual bool isPaused() { return false; }
    virtual void tick(int elapsedMs) { (void)elapsedMs; }
    virtual bool pause() { return false; }
    virtual bool resume() { return false; }
    // Every source marked bad, the partial file's files removed, a
    // DownloadDoneMQM and the store's cancel notice posted; Done 7.
    virtual bool cancel();
    virtual void diskFull() {}
    virtual void diskSpaceBack() {}
    virtual void hashingFinished(bool gapsEmpty) { (void)gapsEmpty; }
    // The stream stands at the block's u32 start; dropped here.
    virtual void dataReceived(zu_file* packet, ConnectionInterface* connection) {
        (void)packet; (void)connection;
    }
    virtual bool uploadAccepted(ConnectionInterface* connection) { (void)connection; return false; }
    virtual bool mayTransfer() { return true; }
    virtual void peerGone(UserMeta* peer) { (void)peer; }

    int code() const { return code_; }
    // Whether the state stands for a paused download when saved.
    virtual bool savedPaused() { return isPaused(); }

protected:
    // A state that stops transferring: the speed drops to 0; with
    // moveHighest, the pool's highest mark is given up (FigureHighestDLMQM).
    void stopTransferring(bool moveHighest);

    VnlDownload* download_;  // the owner
    int code_;
};

class DLS_Queued : public DownloadState {
public:
    explicit DLS_Queued(VnlDownload* download) : DownloadState(download, kQueued) {}
    uint32_t wantedSize() override { return maxRequestSize(); }
    // The pool's connection permit (not used up here) starts downloading.
    void tick(int elapsedMs) override;
    bool pause() override;
    void diskFull() override;
};

class DLS_Downloading : public DownloadState {
public:
    // ms between hash-list requests; 10 s while none could be asked.
    static constexpr int kHashRequestMs = 60000;
    static constexpr int kHashRetryFromMs = 50000;
    // A file up to this size (bytes) takes connection turns only while
    // slower than kSlowSpeed (bytes per millisecond).
    static constexpr uint32_t kSmallFile = 737280;
    static constexpr double kSlowSpeed = 1.0;

    explicit DLS_Downloading(VnlDownload* download) : DownloadState(download, kDownloading) {}
    uint32_t wantedSize() override { return maxRequestSize(); }
    void tick(int elapsedMs) override;
    bool pause() override;
    void diskFull() override;
    // u32 start, u32 end, then the bytes; only start < end <= size.
    void dataReceived(zu_file* packet, ConnectionInterface* connection) override;
    bool uploadAccepted(ConnectionInterface* connection) override;
    void peerGone(UserMeta* peer) override;

    int hashRequestTimer() const { return hashTimer_; }

private:
    void connectionTurn();
    void hashRequests(int elapsedMs);

    int hashTimer_ = kHashRequestMs;
};

class DLS_Paused : public DownloadState {
public:
    explicit DLS_Paused(VnlDownload* download);
    bool isPaused() override { return true; }
    bool resume() override;
    bool mayTransfer() override { return false; }
};

class DLS_DiskFull : public DownloadState {
public:
    // Every source paused.
    explicit DLS_DiskFull(VnlDownload* download);
    bool isPaused() override { return true; }
    bool pause() override;
    void diskSpaceBack() override;
    bool mayTransfer() override { return false; }
};

class DLS_Done : public DownloadState {
public:
    explicit DLS_Done(VnlDownload* download, int code = kCancelled);
    bool cancel() override { return false; }
    bool mayTransfer() override { return false; }
};

class DLS_Hashing : public DownloadState {
public:
    explicit DLS_Hashing(VnlDownload* download);
    // Refused: "Can't cancel while hashing."
    bool cancel() override;
    // Waits for the verification in the paused form.
    bool pause() override;
    void hashingFinished(bool gapsEmpty) override;
};

class DLS_PausedHashing : public DownloadState {
public:
    explicit DLS_PausedHashing(VnlDownload* download);
    bool isPaused() override { return true; }
    bool cancel() override;
    // Waits for the verification in the running form.
    bool resume() override;
    void hashingFinished(bool gapsEmpty) override;
    bool mayTransfer() override { return false; }
};

class DLS_ErrorLoading : public DownloadState {
public:
    explicit DLS_ErrorLoading(VnlDownload* download);
    bool isPaused() override { return true; }
    bool mayTransfer() override { return false; }
};
