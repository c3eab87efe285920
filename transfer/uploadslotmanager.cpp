/*
 * Runs a small state machine that adds or removes one upload slot at a time and judges the change
 * by the upload speed before and after it. tick drives it by time, while slotStarted and slotFreed
 * report uploads whose start or end would spoil a running comparison. One timer serves the states
 * in turn. The managed slot has a reference of its own, apart from the one kept for the pool's
 * list.
 */
#include "transfer/uploadslotmanager.h"

#include "app/uicallbacks.h"
#include "net/connectionservice.h"
#include "net/ownidentity.h"
#include "transfer/uploadpool.h"
#include "transfer/uploadslot.h"

namespace {

// Shares of the limit counted as bandwidth to spare, and the speed ratios
// that keep a trial slot and remove a tested one.
constexpr double kLimitShare = 0.9;
constexpr double kTrialRatio = 0.9;
constexpr double kTestRatio = 1.05;
// Slots below which a trial is always tried, and the most slots trials add.
constexpr int kFewSlots = 3;
constexpr int kMostSlots = 5;
// Bytes per ms each slot must carry for a fourth or fifth slot, and below
// which a slot is tested.
constexpr double kTrialPerSlot = 0.5;
constexpr double kTestPerSlot = 5.0;

}  // namespace

UploadSlotManager::~UploadSlotManager() { setManaged(nullptr); }

void UploadSlotManager::setManaged(UploadSlot* slot) {
    // Retained before the old one is released, so setting the same slot again cannot destroy it.
    if (slot) slot->retain();
    UploadSlot* old = slot_;
    slot_ = slot;
    if (old) old->release();
}

void UploadSlotManager::tick(int elapsedMs) {
    timer_ += elapsedMs;
    const double speed = UploadPool::currentSpeed();
    switch (state_) {
    case kTrial:
        if (timer_ > kTrialMs) {
            // From 10 bytes per ms at the start, the slot stays only above 11.1. timer_ is not
            // reset, so after a failed trial the cool-down has already counted 30000 of its 60000
            // ms.
            if (speed * kTrialRatio > speedAtStart_) {
                state_ = kIdle;
            } else {
                state_ = kCoolDown;
                removeManagedSlot();
            }
        }
        break;
    case kTest:
        if (timer_ > kTestMs) {
            state_ = kCoolDown;
            // The tested upload was paused, so a speed that hardly fell shows the slot was not
            // needed: from 20 bytes per ms, anything above 19.05 removes it.
            if (speed * kTestRatio > speedAtStart_) {
                removeManagedSlot();
            } else if (slot_) {
                slot_->resumeUpload();
            }
        }
        break;
    case kCoolDown:
        if (timer_ > kCoolDownMs) {
            state_ = kIdle;
            timer_ = 0;
        }
        break;
    default:
        if (timer_ > kCheckMs) {
            timer_ = 0;
            check();
        }
        break;
    }
}

void UploadSlotManager::slotStarted() {
    if (state_ != kTrialAdded) {
        slotFreed();
        return;
    }
    state_ = kTrial;
    timer_ = 0;
    speedAtStart_ = UploadPool::currentSpeed();
}

void UploadSlotManager::slotFreed() {
    if (state_ == kTrial) {
        state_ = kCoolDown;
        timer_ = 0;
        setManaged(nullptr);
    } else if (state_ == kTest) {
        state_ = kCoolDown;
        timer_ = 0;
        UploadSlot* slot = slot_;
        slot_ = nullptr;
        if (slot) {
            slot->resumeUpload();
            slot->release();
        }
    }
}

void UploadSlotManager::reset(bool idle) {
    setManaged(nullptr);
    timer_ = 0;
    speedAtStart_ = 0;
    state_ = idle ? kIdle : kCoolDown;
}

void UploadSlotManager::check() {
    // kTrialAdded also gets here through tick's default case and waits for an upload to start in
    // the new slot.
    if (state_ != kIdle) return;
    ConnectionService* service = ConnectionService::current();
    const double used = service ? service->totalOutRate() : 0;
    LL& slots = UploadPool::instance().slots();
    LLIterator it(&slots);
    while (void* s = it.next())
        if (static_cast<UploadSlot*>(s)->upload() == nullptr) return;
    const double maxUp = OwnIdentity::instance().maxUp();
    const double limit = kLimitShare * (maxUp != 0 ? maxUp : UploadPool::peakSpeed());
    const int n = slots.count();
    // A maxUp of 20 gives a limit of 18: four slots using 12 carry 3 each, enough for a trial,
    // while five using 19 carry 3.8 each and lead to a test.
    if (limit > used) {
        if (n <= kFewSlots || (n <= kMostSlots && n > 0 && used / n >= kTrialPerSlot)) addTrialSlot();
    } else if (n > kFewSlots && used / n < kTestPerSlot) {
        startTest();
    }
}

void UploadSlotManager::addTrialSlot() {
    timer_ = 0;
    state_ = kTrialAdded;
    auto* slot = new UploadSlot;
    setManaged(slot);
    slot->retain();
    UploadPool::instance().slots().append(slot);
}

void UploadSlotManager::startTest() {
    UploadSlot* slot = UploadPool::instance().pickSlotKeepingBest();
    setManaged(slot);
    timer_ = 0;
    state_ = kTest;
    // Measured before the pause, so that the later speed is compared with one that includes this
    // upload.
    speedAtStart_ = UploadPool::currentSpeed();
    if (slot_) slot_->pauseUpload();
}

void UploadSlotManager::removeManagedSlot() {
    UploadSlot* slot = slot_;
    if (!slot) return;
    slot_ = nullptr;
    // The list's reference is given back only if the slot was still listed; the last release is
    // the manager's own.
    if (UploadPool::instance().slots().remove(slot)) {
        if (TransferUI* ui = TransferUI::current()) ui->uploadSlotRemoved(slot);
        slot->release();
    }
    slot->release();
}
