// UploadSlotManager: the automatic slot count, while "numSlots" is 0. It
// watches the upload speed (bytes per millisecond) and
//   adds a trial slot when there is bandwidth to spare, keeping it when
//     the speed 30000 ms after an upload started in it is more than
//     1/0.9 of the speed at its start;
//   tests a slot (its upload paused) when there is none to spare and the
//     slots run slowly, removing it when the speed 45000 ms later is still
//     more than 1/1.05 of the speed at the test's start;
// then cools down until its timer passes 60000 ms. An upload that starts
// or ends in any slot during a trial or a test ends it into the cool-down
// (a trial slot stays, a tested slot is resumed and stays).
//
// A member of the upload pool; task thread.
#pragma once

class UploadSlot;

class UploadSlotManager {
public:
    enum State : int { kIdle = 0, kTrialAdded = 1, kTrial = 2, kTest = 3, kCoolDown = 4 };
    // Timer bounds, ms.
    static constexpr int kCheckMs = 5000;
    static constexpr int kTrialMs = 30000;
    static constexpr int kTestMs = 45000;
    static constexpr int kCoolDownMs = 60000;

    UploadSlotManager() = default;
    UploadSlotManager(const UploadSlotManager&) = delete;
    UploadSlotManager& operator=(const UploadSlotManager&) = delete;
    virtual ~UploadSlotManager();

    void tick(int elapsedMs);
    void slotStarted();
    void slotFreed();
    // The managed slot let go; the state idle (true) or cool-down (false).
    void reset(bool idle);

    int state() const { return state_; }
    int timer() const { return timer_; }
    UploadSlot* managedSlot() const { return slot_; }

private:
    void check();
    void addTrialSlot();
    void startTest();
    void removeManagedSlot();
    void setManaged(UploadSlot* slot);

    UploadSlot* slot_ = nullptr;  // one reference, or null
    int timer_ = 0;
    int state_ = kIdle;
    double speedAtStart_ = 0;
};
