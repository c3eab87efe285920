// Thread: the system's one class for a native thread. A detached thread that
// calls runOnce() again and again until it is asked to stop, with the states
// running, stop requested and stopped, which a controlling thread starts,
// stops and waits for.
//
// The body runs on the new thread: onStart(); runOnce() until the state has
// left running (so at least once, and a stop takes effect after the current
// runOnce); stopped; then onFinished() unless a stopAndWait() caller waits.
// Threads that do one job call requestStop() from their own runOnce(), and
// many delete themselves in onFinished().
//
// The state mutex guards the state and the waiter flag. The end of the body
// and stopAndWait() both decide under it, so a thread that stops and deletes
// itself is either not yet deciding (the waiter is seen, onFinished is not
// called, the thread is not deleted) or already gone from the caller's view.
// The object must outlive its native thread: the destructor neither stops
// nor waits. A thread that its owner deletes (never itself) says so with
// setOwnerDeletes(): the body then also marks the end of onFinished() under
// the mutex, and stopAndWait() waits for that mark, so the owner may delete
// the object as soon as stopAndWait() returns. An exception escaping runOnce() ends the process (see
// zumin/threads/linux/native_thread.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "zumin/threads/linux/mutex.h"

class Thread {
public:
    enum : int32_t { Running = 0, StopRequested = 1, Stopped = 2 };

    // Stopped, no native thread yet.
    Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Virtual operations in the system's order.
    // Called first on the new thread.
    virtual void onStart() {}
    virtual ~Thread();
    // From stopped: running, and a new native thread runs the body (when the
    // system cannot make one, the state goes back to stopped). From stop
    // requested: running again on the same native thread. Running: nothing.
    virtual void start();
    // Called on the thread after its last runOnce(), unless a stopAndWait()
    // caller waits for it. May delete the object.
    virtual void onFinished() {}
    // One unit of the thread's work.
    virtual void runOnce() = 0;

    void requestStop();
    // Requests the stop and returns once the thread has stopped, polling
    // every 200 ms; onFinished() is then not called. Also waits for a thread
    // that asked for its own stop and is still in its last runOnce().
    // Returns at once when the thread is stopped (for a thread its owner
    // deletes: stopped and out of onFinished()).
    void stopAndWait();
    // A hint the thread layer ignores: always false.
    bool setPriority(int level);
    // Marks the thread stopped without touching the native thread.
    void kill();

    int32_t state() const { return state_.load(); }

protected:
    // Held while the state changes; subclasses may take it to act on the
    // state without a race.
    zu_mutex& stateMutex() { return stateMutex_; }
    // A stopAndWait() caller is waiting for the end.
    bool hasWaiter() const { return waiter_.load(); }
    // From the constructor of a thread that never deletes itself.
    void setOwnerDeletes() { ownerDeletes_ = true; }

private:
    static void entry(void* self);
    void run();

    zu_mutex stateMutex_;
    // Written under stateMutex_; read atomically without it.
    std::atomic<int32_t> state_{Stopped};
    int32_t handle_ = 0;  // the thread layer returns no handle
    std::atomic<bool> waiter_{false};
    bool ownerDeletes_ = false;  // set before the first start
    // In onFinished() after the stop; guarded by stateMutex_.
    bool finishing_ = false;
};
