// Download: one file being fetched. So far only what its partial file and
// progress table call on it: the change counter that every displayable
// change increments, and the pause that a broken crumb order asks for. The
// downloads themselves (sources, states, completion) come later.
//
// Threads: the counter is atomic, since the task thread, the hash thread
// and the completion thread all count changes.
#pragma once

#include <atomic>

class DLProgress;

class Download {
public:
    Download() = default;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    virtual ~Download() = default;

    virtual void pause() = 0;

    // What the partial file calls: the crumb table (none yet: null), a
    // crumb that verified, and the paused flag and priority (0..3) that
    // its metadata file stores.
    virtual DLProgress* progress() { return nullptr; }
    virtual void crumbDone(unsigned crumb) { (void)crumb; }
    virtual bool isPaused() const { return false; }
    virtual int priority() const { return 1; }
    // Runs the partial file's completion; on the completion thread.
    virtual void finishCompletion() {}

    // What a display compares to see whether the download changed; only
    // ever incremented.
    int changeCount() const { return changeCounter_.load(std::memory_order_relaxed); }
    void countChange() { changeCounter_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<int> changeCounter_{0};
};
