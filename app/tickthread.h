// The tick service: a task of the task thread that calls its receivers at
// intervals of whole seconds, measured from the elapsed milliseconds each
// pass hands it (never from the wall clock). One process-wide instance,
// built before main; the application registers it as its second task.
//
// Threads: doTask() and onTick() run on the task thread; receivers join and
// leave from any thread. The service's recursive mutex guards the entries
// and is held across a whole doTask(), onTick() calls included, so a
// receiver's removal (from any thread) never races a tick of it. A receiver
// may remove itself, or others, from onTick(): the entry is then only
// marked and dropped after the walk.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/taskthread.h"
#include "zumin/threads/linux/mutex.h"

class TickReceiver {
public:
    // Joins the process-wide tick service with an interval of seconds.
    explicit TickReceiver(int seconds);
    TickReceiver(const TickReceiver&) = delete;
    TickReceiver& operator=(const TickReceiver&) = delete;

    // Virtual operations in the system's order.
    // Leaves the tick service (every entry of this receiver).
    virtual ~TickReceiver();
    virtual void onTick() = 0;
};

class TickThread : public TimeSliceTask {
public:
    TickThread();
    TickThread(const TickThread&) = delete;
    TickThread& operator=(const TickThread&) = delete;

    // For every entry in order: elapsed_ms is added to its elapsed time;
    // once that exceeds the interval it starts again from 0 and the
    // receiver's onTick() runs. Always 0.
    int doTask(int elapsed_ms) override;
    ~TickThread() override;

    // One entry {receiver, seconds x 1000 ms, 0 elapsed}; null is ignored.
    void addReceiver(TickReceiver* receiver, int seconds);
    // Removes every entry of the receiver.
    void removeReceiver(TickReceiver* receiver);
    int count() const;

    // The process-wide instance.
    static TickThread& instance();

private:
    struct Entry {
        TickReceiver* receiver;  // null once removed during a walk
        int64_t interval_ms;
        int64_t elapsed_ms;
    };
    void dropRemovedLocked();

    mutable zu_mutex mutex_;
    LL entries_;          // Entry*, owned; under mutex_
    bool walking_ = false;  // doTask() is calling receivers; under mutex_
};
