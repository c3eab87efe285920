// UploadPool: decides which peers are served. So far only the manual slot
// count and the queue that the transfer settings and the shared-file store
// reach, and the faces the transfer gateway registers (a task and a
// connection listener that do nothing yet); the slots, invitations and
// horde passes come with the uploads.
//
// One process-wide instance, built before main; used on the task thread,
// and on the main thread while the settings load.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/taskthread.h"
#include "net/connectionservice.h"
#include "transfer/uploadqueue.h"

class Hash128;

class UploadPool : public TimeSliceTask, public ConnectionEventHandler {
public:
    // The smallest manual slot count while no upload limit is set.
    static constexpr int kMinimumSlots = 4;

    UploadPool() = default;
    UploadPool(const UploadPool&) = delete;
    UploadPool& operator=(const UploadPool&) = delete;
    ~UploadPool() override = default;

    static UploadPool& instance();

    // The manual slot count: 0 sets the "numSlots" setting to 0 (the count
    // becomes automatic); any other n sets it to the larger of n and
    // kMinimumSlots. There are no slots yet to add or remove.
    void setSlotCount(int n);

    UploadQueue& queue() { return queue_; }
    // The upload slots (UploadSlot*, one reference each), in order; none
    // yet.
    LL& slots() { return slots_; }
    // Nothing to serve yet: no work.
    int doTask(int elapsedMs) override { (void)elapsedMs; return 0; }
    void connectionAdded(ConnectionInterface*) override {}
    void connectionRemoved(ConnectionInterface*) override {}
    void cantConnect(UserMeta*) override {}
    // Every upload of the file paused or let go on (a completing
    // download); no uploads yet.
    void setUploadsPaused(const Hash128& hash, bool paused) { (void)hash; (void)paused; }
    void setHorde(bool on) { (void)on; }
    void cancelUploads(const Hash128& hash) { (void)hash; }
    void setUploadsClosed(const Hash128& hash, bool closed) { (void)hash; (void)closed; }
    // Peer messages for the upload side: a part request (0x47, the range
    // fields of the message), a start-upload request (0x54) and a transfer
    // cancel (0x56, 0x49). Nothing is served yet: they are dropped.
    void partRequested(ConnectionInterface* connection, const Hash128& hash, const uint32_t starts[3],
                       const uint32_t ends[3]) { (void)connection; (void)hash; (void)starts; (void)ends; }
    void startUploadRequested(ConnectionInterface* connection, const Hash128& hash) { (void)connection; (void)hash; }
    void transferCancelled(ConnectionInterface* connection) { (void)connection; }
    // The queue saved, the slots let go; none yet.
    void shutdown() {}

    // The peers waiting in the upload queue; none yet.
    uint32_t waitingCount() const { return 0; }

private:
    UploadQueue queue_;
    LL slots_;
};
