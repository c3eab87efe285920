/*
 * Starts detached pthreads and keeps a count of them, raised before pthread_create and lowered
 * when the entry returns, when a forced unwind passes through, or when creation fails. Detached
 * threads cannot be joined, so zu_wait_all_threads polls that count instead. The rest maps
 * identity, yielding and thread-specific keys onto pthread calls and answers the handle-based
 * calls with fixed values or an error.
 */
#include "zumin/threads/linux/native_thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cxxabi.h>

#include "zumin/error.h"

namespace {

const char* const kSource = "zumin/threads/linux/native_thread";

// What a new thread needs, handed over in one record that the thread frees.
struct StartRecord {
    zu_thread_entry entry;
    void* argument;
};

// Built on first use and never destroyed: a thread may still finish while
// the process runs its static destructors.
zu_mutex& count_mutex() {
    static zu_mutex* m = new zu_mutex;
    return *m;
}

// Written under count_mutex(); read without it by zu_wait_all_threads.
std::atomic<int32_t> running_count{0};

void count_change(int32_t d) {
    zu_mutex_guard hold(count_mutex());
    // Load and store are separate steps; the mutex keeps two starting threads from both reading 5
    // and both storing 6.
    running_count.store(running_count.load() + d);
}

// Static construction runs on the main thread.
const zu_thread_id main_thread = zu_thread_self();

void* thread_body(void* p) {
    // Copied and freed before the entry runs, so the record is released however the entry ends.
    StartRecord start = *static_cast<StartRecord*>(p);
    delete static_cast<StartRecord*>(p);
    try {
        start.entry(start.argument);
    } catch (abi::__forced_unwind&) {
        // A cancelled or exiting thread unwinds through here; let it.
        count_change(-1);
        // The rethrow is required: glibc aborts the process when a forced unwind is caught and not
        // passed on.
        throw;
    } catch (zu_err& e) {
        zu_printf("Thread error : %s\n", e.message.c_str());
        _exit(zu_thread_error_status);
    } catch (...) {
        zu_printf("Thread unkown error\n");
        _exit(zu_thread_error_status);
    }
    count_change(-1);
    return nullptr;
}

} // namespace

int zu_start_thread(zu_thread_entry entry, int /*stack_size*/, void* argument) {
    // Counted before the thread exists: a short entry could otherwise finish first and take the
    // count to -1, and a wait right after this call could see 0 and return early.
    count_change(+1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) zu_printf("pthread_attr_setdetachstate error %d\n", rc);
    auto* start = new StartRecord{entry, argument};
    pthread_t native;
    rc = pthread_create(&native, &attr, thread_body, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        zu_printf("pthread_create error %d\n", rc);
        // No thread took over the record, so it still belongs to this function.
        delete start;
        count_change(-1);
        return -1;
    }
    return 0;
}

void zu_wait_all_threads() {
    while (running_count.load() > 0) sched_yield();
}

int zu_running_threads() { return running_count.load(); }

zu_thread_id zu_thread_self() {
    static_assert(sizeof(pthread_t) <= sizeof(zu_thread_id), "thread id fits");
    return static_cast<zu_thread_id>(pthread_self());
}

zu_thread_id zu_main_thread_id() { return main_thread; }

void zu_yield() { sched_yield(); }

zu_thread_key zu_thread_key_create() {
    pthread_key_t key;
    int rc = pthread_key_create(&key, nullptr);
    if (rc != 0) zu_error_at(kSource, __LINE__)("pthread_key_create error %d", rc);
    return key;
}

void zu_thread_key_delete(zu_thread_key key) { pthread_key_delete(key); }

void zu_thread_key_set(zu_thread_key key, void* value) { pthread_setspecific(key, value); }

void* zu_thread_key_get(zu_thread_key key) { return pthread_getspecific(key); }

int zu_kill_thread(zu_thread_handle) { return 0; }

bool zu_set_thread_priority(zu_thread_handle, int) { return true; }

zu_thread_handle zu_current_thread_handle() { return 0; }

int zu_join_thread(zu_thread_handle) { return 0; }

void zu_suspend_thread(zu_thread_handle) { zu_error_at(kSource, __LINE__)("implemenet_me"); }

void zu_resume_thread(zu_thread_handle) { zu_error_at(kSource, __LINE__)("implemenet_me"); }

int zu_thread_exit_code(zu_thread_handle) { zu_error_at(kSource, __LINE__)("implemenet_me"); }
