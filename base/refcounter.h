// RefCounter: the intrusive reference count of objects shared across lists
// and threads (searches, downloads, partial files, uploads, upload slots).
//
// The count starts at 0. release() deletes the object as soon as the count
// drops below 1, so a fresh object released once is gone, and so is one
// retained once and released once. The count is atomic, so retain and
// release need no lock of their own; owners still guard the lists that hand
// the objects out.
#pragma once

#include <atomic>
#include <cstdint>

class RefCounter {
public:
    RefCounter() : count_(0) {}
    // A copy is a new object with a count of its own.
    RefCounter(const RefCounter&) : count_(0) {}
    RefCounter& operator=(const RefCounter&) { return *this; }
    virtual ~RefCounter() = default;

    virtual void retain() { count_.fetch_add(1, std::memory_order_relaxed); }
    // True when this call deleted the object.
    virtual bool release() {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return false;
        delete this;
        return true;
    }

private:
    std::atomic<int32_t> count_;
};

// Through the object's virtual table, as callers holding only a base pointer
// need.
inline void refRetain(RefCounter* object) { object->retain(); }
inline bool refRelease(RefCounter* object) { return object->release(); }
