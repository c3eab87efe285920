// UploadPool: decides which peers are served. So far only the manual slot
// count and the queue that the transfer settings and the shared-file store
// reach; the slots, invitations and horde passes come with the uploads.
//
// One process-wide instance, built before main; used on the task thread,
// and on the main thread while the settings load.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "transfer/uploadqueue.h"

class UploadPool {
public:
    // The smallest manual slot count while no upload limit is set.
    static constexpr int kMinimumSlots = 4;

    UploadPool() = default;
    UploadPool(const UploadPool&) = delete;
    UploadPool& operator=(const UploadPool&) = delete;

    static UploadPool& instance();

    // The manual slot count: 0 sets the "numSlots" setting to 0 (the count
    // becomes automatic); any other n sets it to the larger of n and
    // kMinimumSlots. There are no slots yet to add or remove.
    void setSlotCount(int n);

    UploadQueue& queue() { return queue_; }
    // The upload slots (UploadSlot*, one reference each), in order; none
    // yet.
    LL& slots() { return slots_; }
    // The peers waiting in the upload queue; none yet.
    uint32_t waitingCount() const { return 0; }

private:
    UploadQueue queue_;
    LL slots_;
};
