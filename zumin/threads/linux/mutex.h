// The two locks of the system.
//
// zu_mutex is recursive per thread and guards nearly every shared structure:
// the thread that holds it may take it again, and must release it as many
// times as it took it before another thread gets it. zu_plain_mutex is the
// native mutex alone, with a try-lock; the downloads use it.
//
// Both are ready when constructed and released when destroyed; init() and
// destroy() exist for the code that manages the native lock by hand, and
// init() on a live mutex starts it afresh. Neither may be copied.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>

// A thread's identity as the thread layer hands it out (zu_thread_self).
using zu_thread_id = uint64_t;
// The owner of a free zu_mutex: no thread has this id.
constexpr zu_thread_id zu_no_thread = ~zu_thread_id(0);

class zu_mutex {
public:
    zu_mutex();
    ~zu_mutex();
    zu_mutex(const zu_mutex&) = delete;
    zu_mutex& operator=(const zu_mutex&) = delete;

    // Native mutex with default attributes, no owner, depth 0.
    void init();
    // The owner only deepens; anyone else waits for the native mutex.
    void lock();
    // One level less; at depth 0 the mutex is free again. Releasing a free
    // mutex does nothing.
    void unlock();
    void destroy();

    // The holder's id, zu_no_thread when free.
    zu_thread_id owner() const { return owner_.load(std::memory_order_relaxed); }
    // How many times the owner holds it; 0 when free.
    int depth() const { return depth_.load(std::memory_order_relaxed); }

private:
    pthread_mutex_t native_;
    // Read without the native mutex: only the owning thread can find its own
    // id here, so the owner test needs no more than atomic access.
    std::atomic<zu_thread_id> owner_{zu_no_thread};
    std::atomic<int> depth_{0};  // written by the owner only
    bool live_ = false;
};

// Holds a zu_mutex for one scope, also when an error unwinds it.
class zu_mutex_guard {
public:
    explicit zu_mutex_guard(zu_mutex& m) : m_(m) { m_.lock(); }
    ~zu_mutex_guard() { m_.unlock(); }
    zu_mutex_guard(const zu_mutex_guard&) = delete;
    zu_mutex_guard& operator=(const zu_mutex_guard&) = delete;

private:
    zu_mutex& m_;
};

// Holds two zu_mutex of one kind for one scope, always the one at the lower
// address first, so that two threads locking the same pair in either order
// never wait for each other. The same mutex twice is taken once.
class zu_mutex_pair_guard {
public:
    zu_mutex_pair_guard(zu_mutex& a, zu_mutex& b)
        : first_(std::less<zu_mutex*>()(&a, &b) ? a : b), second_(std::less<zu_mutex*>()(&a, &b) ? b : a) {
        first_.lock();
        if (&second_ != &first_) second_.lock();
    }
    ~zu_mutex_pair_guard() {
        if (&second_ != &first_) second_.unlock();
        first_.unlock();
    }
    zu_mutex_pair_guard(const zu_mutex_pair_guard&) = delete;
    zu_mutex_pair_guard& operator=(const zu_mutex_pair_guard&) = delete;

private:
    zu_mutex& first_;
    zu_mutex& second_;
};

class zu_plain_mutex {
public:
    zu_plain_mutex();
    ~zu_plain_mutex();
    zu_plain_mutex(const zu_plain_mutex&) = delete;
    zu_plain_mutex& operator=(const zu_plain_mutex&) = delete;

    void init();
    // Without try: waits and answers true. With try: false only while
    // another holder has it (busy); every other outcome answers true.
    bool lock(bool try_only = false);
    void unlock();
    void destroy();

private:
    pthread_mutex_t native_;
    bool live_ = false;
};
