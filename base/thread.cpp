#include "base/thread.h"

#include "zumin/threads/linux/native_thread.h"
#include "zumin/time.h"

namespace {

// Accepted and ignored by the thread layer.
constexpr int kStackSize = 51200;
constexpr int kWaitPollMs = 200;

} // namespace

Thread::Thread() = default;

Thread::~Thread() = default;

void Thread::entry(void* self) { static_cast<Thread*>(self)->run(); }

void Thread::start() {
    zu_mutex_guard hold(stateMutex_);
    switch (state_.load()) {
    case Stopped:
        state_.store(Running);
        waiter_.store(false);
        if (zu_start_thread(entry, kStackSize, this) != 0) state_.store(Stopped);
        break;
    case StopRequested:
        // The thread still loops and simply goes on. A stopAndWait() caller
        // that is waiting keeps its flag: it still owns the end.
        state_.store(Running);
        break;
    default:
        break;
    }
}

void Thread::requestStop() {
    zu_mutex_guard hold(stateMutex_);
    state_.store(StopRequested);
}

void Thread::stopAndWait() {
    {
        zu_mutex_guard hold(stateMutex_);
        if (state_.load() == Stopped) {
            if (!finishing_) return;
            // Stopped and in onFinished(): only that end is waited for.
        } else {
            waiter_.store(true);
            state_.store(StopRequested);
        }
    }
    for (;;) {
        // Read under the mutex: once it is ours, the body has let go of it
        // and touches the object no more.
        bool stopped;
        {
            zu_mutex_guard hold(stateMutex_);
            stopped = state_.load() == Stopped && !finishing_;
        }
        if (stopped) return;
        zu_sleep_ms(kWaitPollMs);
    }
}

bool Thread::setPriority(int level) {
    zu_set_thread_priority(handle_, level);
    return false;
}

void Thread::kill() {
    zu_mutex_guard hold(stateMutex_);
    zu_kill_thread(handle_);
    state_.store(Stopped);
}

void Thread::run() {
    onStart();
    for (;;) {
        runOnce();
        stateMutex_.lock();
        if (state_.load() != Running) break;
        stateMutex_.unlock();
    }
    state_.store(Stopped);
    const bool waited = waiter_.load();
    if (waited) {
        // From here on the waiter may delete the object: nothing of it, not
        // even its virtual table, is read after the unlock.
        stateMutex_.unlock();
        return;
    }
    // A thread that may delete itself is not touched after onFinished();
    // one its owner deletes marks the end, for stopAndWait().
    const bool owned = ownerDeletes_;
    finishing_ = owned;
    stateMutex_.unlock();
    onFinished();
    if (!owned) return;
    zu_mutex_guard hold(stateMutex_);
    finishing_ = false;
}
