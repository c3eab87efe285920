// TaskThread: the Thread on which all protocol logic runs. Each pass hands
// the milliseconds elapsed since the previous pass to every registered
// TimeSliceTask, in registration order, then sleeps 1 ms when any task
// reported work, else 50 ms.
//
// Tasks join and leave only through two pending lists, at the start of the
// next pass; the task list itself is touched by the task thread alone.
// Locks (the pending mutex may be taken while the task-list mutex is held,
// as by a task that adds a task; never the other way round):
//   pending mutex: guards the pending-add list; taken by addTask() from any
//     thread and briefly by the pass before it takes the task-list mutex.
//   task-list mutex: held by the task thread across every doTask() of a
//     pass; guards the pending-remove list. removeTask() takes it itself
//     (it is recursive, so a task may call removeTask() from doTask()); from
//     another thread it therefore waits for the end of the current pass.
// A task may call addTask() from doTask(): the pending mutex is free then.
// The list does not own the tasks. Once removeTask() has returned on
// another thread, the task is not called again (unless added again); a
// task thread's own requests take effect at the next pass.
//
// Elapsed time comes from the monotonic clock; a clock that goes back hands
// 0, never a negative or huge value. The clock and the sleep are a
// TaskPacer, so a test can drive passes by hand.
#pragma once

#include "base/list.h"
#include "base/thread.h"
#include "zumin/threads/linux/mutex.h"
#include "zumin/time.h"

class TimeSliceTask {
public:
    // Virtual operations in the system's order.
    // Called once per pass with the milliseconds since the previous pass;
    // non-zero when the task did work and wants to be called again soon.
    virtual int doTask(int elapsed_ms) = 0;
    virtual ~TimeSliceTask() = default;
};

// Where a task thread reads the time and how it pauses between passes.
class TaskPacer {
public:
    virtual ~TaskPacer() = default;
    virtual zu_time now();
    virtual void sleep_ms(int ms);
};

class TaskThread : public Thread {
public:
    // Pause after a pass in which some task reported work, and after one in
    // which none did (milliseconds).
    static constexpr int kBusySleepMs = 1;
    static constexpr int kIdleSleepMs = 50;

    // pacer: the clock and sleep to use, not owned; null for the system's.
    explicit TaskThread(TaskPacer* pacer = nullptr);
    ~TaskThread() override;

    // Reseeds the random generator (zu_seed_random(0)).
    void onStart() override;
    // From stopped, the first pass measures from this moment.
    void start() override;
    // One pass; normally run by the thread, callable by hand in tests.
    void runOnce() override;

    // Queues task to join at the next pass, unless already queued. Any
    // thread, any time.
    void addTask(TimeSliceTask* task);
    // Queues task to leave at the next pass, unless already queued.
    void removeTask(TimeSliceTask* task);

    zu_mutex& pendingMutex() { return pendingMutex_; }
    zu_mutex& taskListMutex() { return taskListMutex_; }

protected:
    // The two halves of a pass: the additions are taken under the pending
    // mutex; then, under the task-list mutex, the removals are applied and
    // every task runs. True when a task reported work.
    void takeAdditions();
    bool runTasks();

private:
    TaskPacer* pacer_;
    zu_mutex pendingMutex_;
    zu_mutex taskListMutex_;
    LL tasks_;           // in registration order; the task thread's only
    LL pendingAdd_;      // under pendingMutex_
    LL pendingRemove_;   // under taskListMutex_
    zu_time lastPass_;   // the task thread's (and start()'s while stopped)
};
