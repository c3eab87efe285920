#include "zumin/threads/linux/native_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

// Holds threads in their entry until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<int> seen;

    void pass(int id) {
        std::unique_lock<std::mutex> hold(m);
        seen.push_back(id);
        cv.notify_all();
        cv.wait(hold, [&] { return open; });
    }
    void wait_for(size_t n) {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return seen.size() >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(m);
        open = true;
        cv.notify_all();
    }
};

struct Job {
    Gate* gate;
    int id;
};

void gated_entry(void* p) {
    auto* job = static_cast<Job*>(p);
    job->gate->pass(job->id);
}

TEST(NativeThreadTest, ThreadsAreCountedUntilTheyFinish) {
    zu_wait_all_threads();  // none running: returns at once
    ASSERT_EQ(0, zu_running_threads());
    Gate gate;
    const int n = 6;
    std::vector<Job> jobs;
    for (int i = 0; i < n; ++i) jobs.push_back({&gate, i});
    for (auto& job : jobs) ASSERT_EQ(0, zu_start_thread(gated_entry, 51200, &job));
    EXPECT_EQ(n, zu_running_threads());
    gate.wait_for(n);
    EXPECT_EQ(n, zu_running_threads());
    gate.release();
    zu_wait_all_threads();
    EXPECT_EQ(0, zu_running_threads());
    std::vector<int> seen = gate.seen;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), seen);
}

// Starts do not wait for each other: many at once from several threads.
TEST(NativeThreadTest, ConcurrentStartsAllRun) {
    std::atomic<int> ran{0};
    auto entry = [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); };
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&] {
            for (int i = 0; i < 50; ++i) EXPECT_EQ(0, zu_start_thread(entry, 0, &ran));
        });
    }
    for (auto& s : starters) s.join();
    zu_wait_all_threads();
    EXPECT_EQ(200, ran.load());
}

TEST(NativeThreadTest, IdsOfMainAndOtherThreads) {
    // The tests run on the thread that ran the static constructors.
    EXPECT_EQ(zu_main_thread_id(), zu_thread_self());
    EXPECT_EQ(static_cast<zu_thread_id>(pthread_self()), zu_thread_self());
    zu_thread_id other = 0;
    std::thread([&] { other = zu_thread_self(); }).join();
    EXPECT_NE(zu_thread_self(), other);
    EXPECT_NE(zu_no_thread, other);
    zu_yield();
}

TEST(NativeThreadTest, KeysHoldOneValuePerThread) {
    zu_thread_key key = zu_thread_key_create();
    EXPECT_EQ(nullptr, zu_thread_key_get(key));
    int mine = 1, theirs = 2;
    zu_thread_key_set(key, &mine);
    std::thread([&] {
        EXPECT_EQ(nullptr, zu_thread_key_get(key));
        zu_thread_key_set(key, &theirs);
        EXPECT_EQ(&theirs, zu_thread_key_get(key));
    }).join();
    EXPECT_EQ(&mine, zu_thread_key_get(key));
    zu_thread_key_delete(key);
}

TEST(NativeThreadTest, HandleOperationsDoNothing) {
    EXPECT_EQ(0, zu_kill_thread(0));
    EXPECT_TRUE(zu_set_thread_priority(0, 3));
    EXPECT_EQ(0, zu_current_thread_handle());
    EXPECT_EQ(0, zu_join_thread(0));
    void (*raising[])(zu_thread_handle) = {zu_suspend_thread, zu_resume_thread};
    for (auto fn : raising) {
        try {
            fn(0);
            ADD_FAILURE() << "did not raise";
        } catch (zu_err& e) {
            EXPECT_STREQ("implemenet_me", e.message.c_str());
        }
    }
    EXPECT_THROW(zu_thread_exit_code(0), zu_err);
}

// Base-library output onto standard error, where a death test reads it.
class StderrFile : public zu_file {
public:
    int read(void*, unsigned) override { return 0; }
    int write(const void* buf, unsigned n) override {
        return static_cast<int>(::write(2, buf, n));
    }
    unsigned seek(unsigned) override { return 0; }
    unsigned size() override { return 0; }
    unsigned tell() override { return 0; }
};

void start_and_wait_forever(zu_thread_entry entry) {
    static StderrFile err;
    zu_print_target = &err;
    zu_start_thread(entry, 0, nullptr);
    for (;;) pause();
}

struct DeathCase {
    const char* name;
    zu_thread_entry entry;
    const char* line;  // what the process prints before it ends
};

const DeathCase death_cases[] = {
    {"zu_err", [](void*) { zu_error_at("t", 1)("boom %d", 7); }, "^Thread error : boom 7\n$"},
    {"other", [](void*) { throw std::runtime_error("x"); }, "^Thread unkown error\n$"},
    {"int", [](void*) { throw 5; }, "^Thread unkown error\n$"},
};

// A thread that ends with an exception ends the whole process, and not with
// the status of success.
TEST(NativeThreadDeathTest, AnExceptionEndsTheProcessWithAFailureStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : death_cases) {
        EXPECT_EXIT(start_and_wait_forever(c.entry), ::testing::ExitedWithCode(zu_thread_error_status),
                    c.line)
            << c.name;
    }
    EXPECT_NE(0, zu_thread_error_status);
}

// Drops to nobody (root ignores the process limit), forbids new threads and
// tries two starts; the exit status says what went wrong.
void start_without_threads() {
    static StderrFile err;
    zu_print_target = &err;
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(4);
    int ran = 0;
    auto entry = [](void* p) { ++*static_cast<int*>(p); };
    for (int i = 0; i < 2; ++i) {
        if (zu_start_thread(entry, 0, &ran) != -1) _exit(5);
        if (zu_running_threads() != 0) _exit(6);
    }
    zu_wait_all_threads();
    _exit(ran == 0 ? 0 : 7);
}

// A thread that cannot be made is reported, not counted, and holds nothing
// up: a later start fails the same way instead of hanging.
TEST(NativeThreadDeathTest, AFailedStartIsNotCounted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_without_threads(), ::testing::ExitedWithCode(0),
                "^pthread_create error 11\npthread_create error 11\n$");
}

} // namespace
