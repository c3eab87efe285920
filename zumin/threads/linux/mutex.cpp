/*
 * Builds the recursive lock from a default pthread mutex plus an owner id and a nesting count.
 * Only the outermost lock() and the unlock() that ends it touch the native mutex; inner levels
 * change just the count. In both classes live_ tells whether the native mutex exists, so a
 * repeated destroy() does nothing.
 */
#include "zumin/threads/linux/mutex.h"

#include <cerrno>

#include "zumin/threads/linux/native_thread.h"

zu_mutex::zu_mutex() { init(); }

zu_mutex::~zu_mutex() { destroy(); }

void zu_mutex::init() {
    if (live_) pthread_mutex_destroy(&native_);
    pthread_mutex_init(&native_, nullptr);
    owner_.store(zu_no_thread, std::memory_order_relaxed);
    depth_.store(0, std::memory_order_relaxed);
    live_ = true;
}

void zu_mutex::lock() {
    zu_thread_id self = zu_thread_self();
    if (owner_.load(std::memory_order_relaxed) != self) {
        pthread_mutex_lock(&native_);
        owner_.store(self, std::memory_order_relaxed);
    }
    depth_.store(depth_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void zu_mutex::unlock() {
    int d = depth_.load(std::memory_order_relaxed);
    if (d <= 0) return;
    depth_.store(d - 1, std::memory_order_relaxed);
    if (d == 1) {
        // The owner is cleared while the native mutex is still held: after the release another
        // thread may already have stored its id, and a late store would wipe it out.
        owner_.store(zu_no_thread, std::memory_order_relaxed);
        pthread_mutex_unlock(&native_);
    }
}

void zu_mutex::destroy() {
    if (!live_) return;
    pthread_mutex_destroy(&native_);
    live_ = false;
}

zu_plain_mutex::zu_plain_mutex() { init(); }

zu_plain_mutex::~zu_plain_mutex() { destroy(); }

void zu_plain_mutex::init() {
    if (live_) pthread_mutex_destroy(&native_);
    pthread_mutex_init(&native_, nullptr);
    live_ = true;
}

bool zu_plain_mutex::lock(bool try_only) {
    if (!try_only) {
        pthread_mutex_lock(&native_);
        return true;
    }
    return pthread_mutex_trylock(&native_) != EBUSY;
}

void zu_plain_mutex::unlock() { pthread_mutex_unlock(&native_); }

void zu_plain_mutex::destroy() {
    if (!live_) return;
    pthread_mutex_destroy(&native_);
    live_ = false;
}
