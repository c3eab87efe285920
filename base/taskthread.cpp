#include "base/taskthread.h"

#include <cstdint>

#include "zumin/random.h"

zu_time TaskPacer::now() {
    zu_time t;
    t.now();
    return t;
}

void TaskPacer::sleep_ms(int ms) { zu_sleep_ms(ms); }

namespace {

TaskPacer& system_pacer() {
    static TaskPacer pacer;
    return pacer;
}

} // namespace

TaskThread::TaskThread(TaskPacer* pacer) : pacer_(pacer ? pacer : &system_pacer()) {
    lastPass_ = pacer_->now();
}

TaskThread::~TaskThread() = default;

void TaskThread::onStart() { zu_seed_random(0); }

void TaskThread::start() {
    zu_mutex_guard hold(stateMutex());
    // Only while stopped: a thread that still loops owns lastPass_.
    if (state() == Stopped) lastPass_ = pacer_->now();
    Thread::start();
}

void TaskThread::runOnce() {
    takeAdditions();
    bool busy = runTasks();
    pacer_->sleep_ms(busy ? kBusySleepMs : kIdleSleepMs);
}

void TaskThread::takeAdditions() {
    zu_mutex_guard hold(pendingMutex_);
    LLIterator it(&pendingAdd_);
    while (it.hasNext()) tasks_.addUnique(it.next());
    pendingAdd_.clear();
}

bool TaskThread::runTasks() {
    zu_mutex_guard hold(taskListMutex_);
    LLIterator it(&pendingRemove_);
    while (it.hasNext()) tasks_.remove(it.next());
    pendingRemove_.clear();

    zu_time now = pacer_->now();
    int64_t elapsed = now.ms_since(lastPass_);
    lastPass_ = now;
    // A clock that went back gives 0; one pass never spans 24 days.
    if (elapsed < 0) elapsed = 0;
    if (elapsed > INT32_MAX) elapsed = INT32_MAX;

    bool busy = false;
    it.begin(&tasks_);
    while (it.hasNext()) {
        auto* task = static_cast<TimeSliceTask*>(it.next());
        if (task->doTask(static_cast<int>(elapsed)) != 0) busy = true;
    }
    return busy;
}

void TaskThread::addTask(TimeSliceTask* task) {
    zu_mutex_guard hold(pendingMutex_);
    pendingAdd_.addUnique(task);
}

void TaskThread::removeTask(TimeSliceTask* task) {
    // An addition still waiting is withdrawn first. Else a pass that took
    // the additions just before it was queued would apply this removal
    // (to a task not yet listed) and then list the task at the next pass:
    // the removal would be lost and the task run on after its owner let it
    // go. The two mutexes are taken one after the other, never nested
    // (except that a task calling this already holds the task-list mutex,
    // as when it adds a task).
    {
        zu_mutex_guard hold(pendingMutex_);
        pendingAdd_.remove(task);
    }
    zu_mutex_guard hold(taskListMutex_);
    pendingRemove_.addUnique(task);
}
