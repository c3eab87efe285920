#include "base/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/threads/linux/native_thread.h"

namespace {

using vxtest::wait_until;

// A thread whose passes the test can hold at a gate and count.
class Probe : public Thread {
public:
    std::atomic<int> starts{0}, passes{0}, finishes{0};
    std::atomic<bool> in_pass{false};
    std::atomic<bool> hold{false};      // passes wait while set
    std::atomic<int> stop_after{-1};    // requestStop() itself after that many passes
    std::atomic<bool> stop_first{false};  // ... at the start of that pass
    std::atomic<bool> delete_at_finish{false};
    std::atomic<bool>* deleted = nullptr;

    bool waiting() const { return hasWaiter(); }

    void onStart() override {
        EXPECT_EQ(0, passes.load());
        ++starts;
    }
    void runOnce() override {
        in_pass = true;
        int n = passes + 1;
        if (stop_first && n == stop_after) requestStop();
        while (hold.load()) std::this_thread::yield();
        if (!stop_first && n == stop_after) requestStop();
        passes = n;
        in_pass = false;
        std::this_thread::yield();
    }
    void onFinished() override {
        ++finishes;
        if (delete_at_finish) delete this;
    }
    ~Probe() override {
        if (deleted) *deleted = true;
    }
};

TEST(ThreadTest, ANewThreadIsStoppedAndStopAndWaitReturnsAtOnce) {
    Probe t;
    EXPECT_EQ(Thread::Stopped, t.state());
    t.stopAndWait();
    EXPECT_EQ(Thread::Stopped, t.state());
    EXPECT_EQ(0, t.starts.load());
    EXPECT_FALSE(t.setPriority(3));
}

TEST(ThreadTest, AThreadThatStopsItselfIsFinished) {
    Probe t;
    t.stop_after = 3;
    t.start();
    ASSERT_TRUE(wait_until([&] { return t.finishes.load() == 1; }));
    EXPECT_EQ(Thread::Stopped, t.state());
    EXPECT_EQ(1, t.starts.load());
    EXPECT_EQ(3, t.passes.load());  // the stop took effect after that pass
    zu_wait_all_threads();
    t.stopAndWait();  // already stopped
    EXPECT_EQ(1, t.finishes.load());
}

TEST(ThreadTest, StopAndWaitWaitsForTheCurrentPassAndSkipsOnFinished) {
    Probe t;
    t.start();
    EXPECT_EQ(Thread::Running, t.state());
    ASSERT_TRUE(wait_until([&] { return t.passes.load() >= 2; }));
    t.stopAndWait();
    EXPECT_EQ(Thread::Stopped, t.state());
    EXPECT_FALSE(t.in_pass.load());
    zu_wait_all_threads();
    EXPECT_EQ(0, t.finishes.load());
    // It can be started again: a new native thread, onStart again.
    t.passes = 0;
    t.stop_after = 1;
    t.start();
    ASSERT_TRUE(wait_until([&] { return t.finishes.load() == 1; }));
    EXPECT_EQ(2, t.starts.load());
    zu_wait_all_threads();
}

TEST(ThreadTest, StartWhileStopIsRequestedKeepsTheSameThread) {
    Probe t;
    t.hold = true;
    t.start();
    ASSERT_TRUE(wait_until([&] { return t.in_pass.load(); }));
    t.requestStop();
    EXPECT_EQ(Thread::StopRequested, t.state());
    t.start();
    EXPECT_EQ(Thread::Running, t.state());
    EXPECT_EQ(1, zu_running_threads());
    t.hold = false;
    ASSERT_TRUE(wait_until([&] { return t.passes.load() >= 3; }));
    EXPECT_EQ(1, zu_running_threads());
    EXPECT_EQ(1, t.starts.load());
    t.stopAndWait();
    zu_wait_all_threads();
}

TEST(ThreadTest, KillMarksStoppedWithoutTouchingTheThread) {
    Probe t;
    t.hold = true;
    t.start();
    ASSERT_TRUE(wait_until([&] { return t.in_pass.load(); }));
    t.kill();
    EXPECT_EQ(Thread::Stopped, t.state());
    t.hold = false;
    // The native thread ends after its pass, since the state is not running.
    zu_wait_all_threads();
    EXPECT_EQ(1, t.passes.load());
}

// A thread that deletes itself when it finishes, and a waiter that arrives
// while it is still in its last pass: the waiter is seen, so the thread
// neither runs onFinished nor deletes itself, and the waiter returns only
// after that pass.
struct SelfDeleteCase {
    const char* name;
    bool stops_itself_first;  // the stop was already requested when the waiter came
};

TEST(ThreadTest, StopAndWaitWithASelfDeletingThread) {
    const SelfDeleteCase cases[] = {{"running", false}, {"stop already requested", true}};
    for (const auto& c : cases) {
        std::atomic<bool> deleted{false};
        auto* t = new Probe;
        t->deleted = &deleted;
        t->delete_at_finish = true;
        t->stop_after = 1;
        t->stop_first = c.stops_itself_first;
        t->hold = true;
        t->start();
        ASSERT_TRUE(wait_until([&] { return t->in_pass.load(); })) << c.name;
        if (c.stops_itself_first) {
            ASSERT_TRUE(wait_until([&] { return t->state() == Thread::StopRequested; }));
        }
        std::atomic<bool> pass_over_at_return{false};
        std::thread waiter([&] {
            t->stopAndWait();
            pass_over_at_return = !t->in_pass.load() && t->passes.load() == 1;
        });
        ASSERT_TRUE(wait_until([&] { return t->waiting(); })) << c.name;
        t->hold = false;
        waiter.join();
        EXPECT_TRUE(pass_over_at_return.load()) << c.name;
        EXPECT_EQ(Thread::Stopped, t->state()) << c.name;
        EXPECT_EQ(0, t->finishes.load()) << c.name;
        EXPECT_FALSE(deleted.load()) << c.name;
        zu_wait_all_threads();
        delete t;
    }
}

TEST(ThreadTest, ASelfDeletingThreadWithoutWaiterDeletesItself) {
    std::atomic<bool> deleted{false};
    auto* t = new Probe;
    t->deleted = &deleted;
    t->delete_at_finish = true;
    t->stop_after = 2;
    t->start();
    ASSERT_TRUE(wait_until([&] { return deleted.load(); }));
    zu_wait_all_threads();
}

// A thread its owner deletes: a stopAndWait() that comes while the body is
// still in onFinished() returns only once onFinished() is over, so the
// owner may delete the object at once (the sanitizers watch the delete).
class OwnedThread : public Thread {
public:
    OwnedThread() { setOwnerDeletes(); }
    std::atomic<bool> in_finish{false}, release_finish{false}, finished{false};
    void runOnce() override { requestStop(); }
    void onFinished() override {
        in_finish = true;
        while (!release_finish.load()) std::this_thread::yield();
        finished = true;
    }
};

TEST(ThreadTest, AnOwnedThreadIsWaitedForUntilItsFinishIsOver) {
    auto* t = new OwnedThread;
    t->start();
    ASSERT_TRUE(wait_until([&] { return t->in_finish.load(); }));
    EXPECT_EQ(Thread::Stopped, t->state());
    bool finishedAtReturn = false;
    std::thread owner([&] {
        t->stopAndWait();
        finishedAtReturn = t->finished.load();
    });
    // Stopped already, but still inside onFinished(): a wait that came
    // meanwhile must not return before the finish is over. The pause only
    // gives the owner time to start waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Thread::Stopped, t->state());
    t->release_finish = true;
    owner.join();
    EXPECT_TRUE(finishedAtReturn);
    delete t;
    zu_wait_all_threads();
}

// Self-deleting workers that leave a registry in onFinished, and
// controllers that stop them while holding the registry: whichever decides
// first, every worker is deleted exactly once and nothing is touched after
// its deletion (the sanitizers watch).
class Worker : public Thread {
public:
    Worker(std::mutex& m, std::set<Worker*>& reg, std::atomic<int>& gone, int passes)
        : m_(m), reg_(reg), gone_(gone), left_(passes) {}
    void runOnce() override {
        if (--left_ <= 0) requestStop();
        std::this_thread::yield();
    }
    void onFinished() override {
        {
            std::lock_guard<std::mutex> hold(m_);
            reg_.erase(this);
        }
        delete this;
    }
    ~Worker() override { ++gone_; }

private:
    std::mutex& m_;
    std::set<Worker*>& reg_;
    std::atomic<int>& gone_;
    int left_;
};

TEST(ThreadTest, StoppingSelfDeletingThreadsUnderContention) {
    std::mutex m;
    std::set<Worker*> reg;
    std::atomic<int> gone{0};
    const int workers = 200;
    for (int i = 0; i < workers; ++i) {
        // Every 20th runs until it is stopped; the others end by themselves.
        auto* w = new Worker(m, reg, gone, i % 20 == 0 ? INT32_MAX : 1 + i % 50);
        {
            std::lock_guard<std::mutex> hold(m);
            reg.insert(w);
        }
        w->start();
    }
    // A worker in the registry is alive: it leaves the registry (under m)
    // before it deletes itself.
    auto stop_one = [&](unsigned pick) {
        std::lock_guard<std::mutex> hold(m);
        if (reg.empty()) return;
        auto it = reg.begin();
        std::advance(it, pick % reg.size());
        (*it)->stopAndWait();
    };
    std::vector<std::thread> controllers;
    for (unsigned c = 0; c < 4; ++c) {
        controllers.emplace_back([&, c] {
            for (unsigned round = 0; round < 4; ++round) stop_one(c * 7 + round * 13);
        });
    }
    for (auto& c : controllers) c.join();
    {
        std::lock_guard<std::mutex> hold(m);
        for (Worker* w : reg) w->stopAndWait();
    }
    zu_wait_all_threads();
    // Those stopped by a waiter skipped onFinished and are still registered.
    std::lock_guard<std::mutex> hold(m);
    for (Worker* w : reg) delete w;
    EXPECT_EQ(workers, gone.load());
}

// Base-library output onto standard error, where a death test reads it.
void to_stderr() {
    class ErrFile : public zu_file {
    public:
        int read(void*, unsigned) override { return 0; }
        int write(const void* b, unsigned n) override { return static_cast<int>(::write(2, b, n)); }
        unsigned seek(unsigned) override { return 0; }
        unsigned size() override { return 0; }
        unsigned tell() override { return 0; }
    };
    static ErrFile err;
    zu_print_target = &err;
}

class Thrower : public Thread {
public:
    void runOnce() override { zu_error_at("base/thread", 1)("pass failed"); }
};

void run_failing_thread() {
    to_stderr();
    static Thrower t;
    t.start();
    for (;;) pause();
}

TEST(ThreadDeathTest, AnErrorInAPassEndsTheProcessWithAFailureStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_failing_thread(), ::testing::ExitedWithCode(zu_thread_error_status),
                "^Thread error : pass failed\n$");
}

// When no native thread can be made, start() leaves the thread stopped, so
// stopAndWait() does not wait for a thread that never ran.
void start_without_threads() {
    to_stderr();
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(4);
    Probe t;
    t.start();
    if (t.state() != Thread::Stopped) _exit(5);
    t.stopAndWait();
    _exit(t.starts.load() == 0 ? 0 : 6);
}

TEST(ThreadDeathTest, AFailedStartLeavesTheThreadStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_without_threads(), ::testing::ExitedWithCode(0),
                "^pthread_create error 11\n$");
}

} // namespace
