// UploadPool: decides which peers are served. It takes the peers'
// start-upload (0x54) and part requests (0x47), queues waiting peers in the
// upload queue and tells them their rank at the end of its pass, invites
// the next waiting peer whenever a slot is free or holds an upload scored
// below the queue's threshold, picks horde partners among the peers this
// client downloads from, keeps the manual slot count (the slot manager the
// automatic one) and saves the queue every 10 minutes and at shut-down.
//
// Speeds are bytes per millisecond; the current and peak upload speeds are
// the own identity's currentUpRate and peakUpRate.
//
// One process-wide instance, built before main; everything runs on the
// task thread (and on the main thread while the settings load).
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/taskthread.h"
#include "net/connectionservice.h"
#include "transfer/uploadqueue.h"
#include "transfer/uploadslotmanager.h"

class AcceptedEntry;
class FileSourceInterface;
class Hash128;
class Upload;
class UploadSlot;
class UserMeta;
struct PartRequestMsg;

class UploadPool : public TimeSliceTask, public ConnectionEventHandler {
public:
    // The smallest manual slot count while no upload limit is set.
    static constexpr int kMinimumSlots = 4;
    static constexpr int kStartSlots = 2;
    static constexpr int kSaveMs = 600000;
    static constexpr int kHordeMs = 10000;
    // Ranks waiting for the end of the pass on one connection; an honest
    // peer asks once per file it wants.
    static constexpr int kMaxPendingRanksPerConnection = 16;

    UploadPool();
    UploadPool(const UploadPool&) = delete;
    UploadPool& operator=(const UploadPool&) = delete;
    ~UploadPool() override;

    static UploadPool& instance();

    // One pass; never reports work.
    int doTask(int elapsedMs) override;
    void connectionAdded(ConnectionInterface* connection) override;
    // A connection going away (told from its destructor): its uploads end,
    // its pending ranks go, its invitation finishes; no reference on it is
    // given back.
    void connectionRemoved(ConnectionInterface* connection) override;
    // 0x56 and 0x49: the same on a live connection, whose references are
    // given back.
    void transferCancelled(ConnectionInterface* connection);
    void cantConnect(UserMeta* peer) override;

    // 0x54: the peer becomes a source of the running download of the file,
    // and joins the queue.
    void requestUpload(ConnectionInterface* connection, const Hash128& hash);
    // 0x47.
    void handlePartRequest(ConnectionInterface* connection, const PartRequestMsg& request);

    void uploadFinished(Upload* upload);
    void setUploadsPaused(const Hash128& hash, bool paused);
    void setUploadsClosed(const Hash128& hash, bool closed);
    void cancelUploads(const Hash128& hash);
    // The manual slot count (n > 0) or the automatic one (0); a negative n
    // is refused.
    void setSlotCount(int n);
    void setHorde(bool on);
    bool isPartnerSource(FileSourceInterface* source);
    void forgetSource(FileSourceInterface* source);
    bool isUploadingTo(const UserMeta* peer);
    UploadSlot* findSlotByPeer(const UserMeta* peer);
    UploadSlot* pickLowestSlot();
    UploadSlot* pickSlotKeepingBest();
    void slotTaken(AcceptedEntry* entry, UploadSlot* slot);
    // "Upload Slots:" and "Waiting Uploads:" on the console.
    void dump();
    void shutdown();

    // A rank (0x5C) to send at the end of the pass; the connection is held
    // until then. A connection holds kMaxPendingRanksPerConnection at most;
    // the newer ones are dropped.
    void queueRank(ConnectionInterface* connection, uint32_t rank);
    void dropPendingRanks(ConnectionInterface* connection, bool release = true);
    int pendingRankCount() const { return pendingRanks_.count(); }

    UploadQueue& queue() { return queue_; }
    // The upload slots (UploadSlot*, one reference each), in order.
    LL& slots() { return slots_; }
    // The accepted entries (AcceptedEntry*, owned), in invitation order.
    LL& acceptedEntries() { return accepted_; }
    UploadSlotManager& slotManager() { return manager_; }
    UploadSlot* hordeSlot() const { return hordeSlot_; }
    uint32_t waitingCount() const { return static_cast<uint32_t>(queue_.waitingCount()); }
    // Slots as at construction, nothing waiting or invited; for tests.
    void resetForTest();

    // The slots' total speed of the last pass, and the peak.
    static double currentSpeed();
    static double peakSpeed();

private:
    struct PendingRank {
        ConnectionInterface* connection;  // one reference
        uint32_t rank;
    };
    void tickEntries(int elapsedMs);
    void forgetConnection(ConnectionInterface* connection, bool live);
    void pickHordePartner();
    void hordePass();
    int hordeTarget() const;
    // Whether a slot or an entry has this source (or one on its
    // connection) as horde source.
    bool hordeSourceTaken(FileSourceInterface* source, bool entriesToo);
    void removeEntry(AcceptedEntry* entry);
    void clearSlots();
    void addStartSlots();
    void sendPendingRanks();
    void dropAllPendingRanks();

    int saveTimer_ = 0;
    int hordeTimer_ = 0;
    int hordePasses_ = 0;
    LL accepted_;  // AcceptedEntry*, owned
    AcceptedEntry* pendingHorde_ = nullptr;
    LL pendingRanks_;  // PendingRank*, owned
    UploadSlotManager manager_;
    LL slots_;
    UploadSlot* hordeSlot_ = nullptr;
    UploadQueue queue_;
};
