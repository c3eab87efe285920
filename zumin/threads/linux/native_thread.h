// Native threads: detached threads with a process-wide count of the ones
// still running, thread-specific keys and the thread's identity.
//
// zu_start_thread hands entry and argument to the new thread in one record,
// so starts never wait for each other. The running count is changed under
// the count mutex and read atomically by zu_wait_all_threads.
//
// A thread whose entry lets a zu_err escape prints "Thread error : %s\n",
// any other exception "Thread unkown error\n", and the whole process ends
// with zu_thread_error_status: a crashed thread is never a clean exit.
#pragma once

#include <cstdint>

#include "zumin/threads/linux/mutex.h"

using zu_thread_entry = void (*)(void* argument);
// Threads are detached: there is never a handle, the value is always 0.
using zu_thread_handle = int;
using zu_thread_key = unsigned;

// Exit status of a process whose thread ended with an exception.
constexpr int zu_thread_error_status = 1;

// Starts a detached thread running entry(argument). The stack size is
// accepted and ignored. 0 when the thread runs; -1 when it could not be
// made (the reason is printed and the thread is not counted).
int zu_start_thread(zu_thread_entry entry, int stack_size, void* argument);
// Returns once every thread started above has finished (yields between
// looks). Called from such a thread it would wait for itself.
void zu_wait_all_threads();
// Threads started above that have not finished yet.
int zu_running_threads();

zu_thread_id zu_thread_self();
// The thread that ran the static constructors, that is, main's.
zu_thread_id zu_main_thread_id();
void zu_yield();

// A new key without destructor; raises when the system has no key left.
zu_thread_key zu_thread_key_create();
void zu_thread_key_delete(zu_thread_key key);
// The calling thread's value; null before its first set.
void zu_thread_key_set(zu_thread_key key, void* value);
void* zu_thread_key_get(zu_thread_key key);

// Detached threads cannot be touched from outside: these do nothing.
int zu_kill_thread(zu_thread_handle handle);                 // 0
bool zu_set_thread_priority(zu_thread_handle handle, int level);  // true
zu_thread_handle zu_current_thread_handle();                 // 0
int zu_join_thread(zu_thread_handle handle);                 // 0
// Not available on this platform: they raise "implemenet_me".
void zu_suspend_thread(zu_thread_handle handle);
void zu_resume_thread(zu_thread_handle handle);
int zu_thread_exit_code(zu_thread_handle handle);
