#include "base/taskthread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/wait.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/threads/linux/native_thread.h"

namespace {

using vxtest::wait_until;

// A clock the test sets and a sleep that only records what it was asked.
class FakePacer : public TaskPacer {
public:
    std::atomic<int64_t> clock_ms{0};
    std::vector<int> sleeps;

    zu_time now() override {
        zu_time t;
        t.set_ms(clock_ms.load());
        return t;
    }
    void sleep_ms(int ms) override { sleeps.push_back(ms); }
};

using Calls = std::vector<std::pair<std::string, int>>;  // task, elapsed ms

struct Recorder : TimeSliceTask {
    std::string name;
    Calls* log = nullptr;
    int result = 0;
    std::function<void()> during;  // run inside doTask
    int doTask(int elapsed) override {
        log->push_back({name, elapsed});
        if (during) during();
        return result;
    }
};

// Three tasks on a task thread driven by hand, one pass at a time.
struct Env {
    FakePacer pacer;
    Calls log;
    Recorder a, b, c;
    std::unique_ptr<TaskThread> tt;
    Env() {
        pacer.clock_ms = 1000;
        tt.reset(new TaskThread(&pacer));  // the first pass measures from here
        for (auto* r : {&a, &b, &c}) r->log = &log;
        a.name = "a";
        b.name = "b";
        c.name = "c";
    }
};

struct PassStep {
    int64_t clock_ms;                  // the clock when the pass runs
    std::function<void(Env&)> before;  // queued before the pass
    Calls calls;                       // the doTask calls of the pass
    int sleep;                         // the pause asked for after it
};

struct PassCase {
    const char* name;
    std::vector<PassStep> steps;
};

const int kBusy = TaskThread::kBusySleepMs;
const int kIdle = TaskThread::kIdleSleepMs;

const PassCase pass_cases[] = {
    {"tasks run in order with the elapsed time; work asks for the short pause",
     {
         {1030,
          [](Env& e) {
              e.tt->addTask(&e.a);
              e.tt->addTask(&e.b);
              e.tt->addTask(&e.c);
          },
          {{"a", 30}, {"b", 30}, {"c", 30}},
          kIdle},
         {1045, [](Env& e) { e.b.result = 1; }, {{"a", 15}, {"b", 15}, {"c", 15}}, kBusy},
         {1045, [](Env& e) { e.b.result = 0; }, {{"a", 0}, {"b", 0}, {"c", 0}}, kIdle},
     }},
    {"no tasks: the long pause", {{1000, nullptr, {}, kIdle}, {1100, nullptr, {}, kIdle}}},
    {"added twice, listed once",
     {
         {1010,
          [](Env& e) {
              e.tt->addTask(&e.a);
              e.tt->addTask(&e.a);
          },
          {{"a", 10}},
          kIdle},
         {1020, [](Env& e) { e.tt->addTask(&e.a); }, {{"a", 10}}, kIdle},
     }},
    {"added and removed before the same pass: not run",
     {{1010,
       [](Env& e) {
           e.tt->addTask(&e.a);
           e.tt->addTask(&e.b);
           e.tt->removeTask(&e.a);
       },
       {{"b", 10}},
       kIdle}}},
    {"removed then added before a pass: removal comes last",
     {
         {1010, [](Env& e) { e.tt->addTask(&e.a); }, {{"a", 10}}, kIdle},
         {1020,
          [](Env& e) {
              e.tt->removeTask(&e.a);
              e.tt->addTask(&e.a);
          },
          {},
          kIdle},
     }},
    {"removing a task that is not listed changes nothing",
     {{1010,
       [](Env& e) {
           e.tt->addTask(&e.a);
           e.tt->removeTask(&e.b);
           e.tt->removeTask(&e.b);
       },
       {{"a", 10}},
       kIdle}}},
    {"changes queued by a task take effect at the next pass",
     {
         {1010,
          [](Env& e) {
              e.tt->addTask(&e.a);
              e.tt->addTask(&e.b);
              e.a.during = [&e] {
                  e.tt->removeTask(&e.b);  // the task thread holds the task-list mutex
                  e.tt->addTask(&e.c);
                  e.tt->addTask(&e.a);
              };
          },
          {{"a", 10}, {"b", 10}},
          kIdle},
         {1020, [](Env& e) { e.a.during = nullptr; }, {{"a", 10}, {"c", 10}}, kIdle},
     }},
    {"a clock that goes back hands 0, then measures from there",
     {
         {1010, [](Env& e) { e.tt->addTask(&e.a); }, {{"a", 10}}, kIdle},
         {900, nullptr, {{"a", 0}}, kIdle},
         {950, nullptr, {{"a", 50}}, kIdle},
     }},
    {"months of milliseconds are not cut to 32 bits before the pass",
     {
         {1000 + (int64_t(1) << 40), [](Env& e) { e.tt->addTask(&e.a); }, {{"a", INT32_MAX}}, kIdle},
         {1000 + (int64_t(1) << 40) + 7, nullptr, {{"a", 7}}, kIdle},
     }},
};

TEST(TaskThreadTest, PassesByHand) {
    for (const auto& c : pass_cases) {
        Env e;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const PassStep& step = c.steps[i];
            if (step.before) step.before(e);
            e.pacer.clock_ms = step.clock_ms;
            e.log.clear();
            e.tt->runOnce();
            EXPECT_EQ(step.calls, e.log) << c.name << ", pass " << i;
            ASSERT_EQ(i + 1, e.pacer.sleeps.size()) << c.name;
            EXPECT_EQ(step.sleep, e.pacer.sleeps.back()) << c.name << ", pass " << i;
        }
        EXPECT_EQ(0, e.tt->taskListMutex().depth()) << c.name;
        EXPECT_EQ(0, e.tt->pendingMutex().depth()) << c.name;
    }
}

// Another thread's addition lands just after a pass took the additions, and
// its removal just before the same pass applies the removals: the removal
// must not be spent on the task not yet listed, leaving it to run on.
struct SplitPass : TaskThread {
    using TaskThread::TaskThread;
    using TaskThread::runTasks;
    using TaskThread::takeAdditions;
};

TEST(TaskThreadTest, ARemovalRightAfterAnAdditionIsNotLost) {
    FakePacer pacer;
    SplitPass tt(&pacer);
    Calls log;
    Recorder a, b;
    a.name = "a";
    b.name = "b";
    a.log = b.log = &log;
    tt.addTask(&b);
    tt.takeAdditions();
    std::thread other([&] {
        tt.addTask(&a);
        tt.removeTask(&a);
    });
    other.join();
    tt.runTasks();
    tt.runOnce();
    tt.runOnce();
    EXPECT_EQ((Calls{{"b", 0}, {"b", 0}, {"b", 0}}), log);
}

// A pacer for a running task thread: a scripted clock and a sleep that
// holds the thread until the test lets it go on.
class GatePacer : public TaskPacer {
public:
    std::mutex m;
    std::condition_variable cv;
    std::deque<int64_t> clock;  // readings to hand out, the last one repeats
    std::vector<int> sleeps;
    int released = 0;

    zu_time now() override {
        std::lock_guard<std::mutex> hold(m);
        zu_time t;
        t.set_ms(clock.front());
        if (clock.size() > 1) clock.pop_front();
        return t;
    }
    void sleep_ms(int ms) override {
        std::unique_lock<std::mutex> hold(m);
        sleeps.push_back(ms);
        cv.notify_all();
        size_t mine = sleeps.size();
        cv.wait(hold, [&] { return released >= static_cast<int>(mine); });
    }
    void wait_for_sleeps(size_t n) {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return sleeps.size() >= n; });
    }
    void release_all() {
        std::lock_guard<std::mutex> hold(m);
        released = 1 << 30;
        cv.notify_all();
    }
};

struct Counter : TimeSliceTask {
    std::atomic<int> calls{0};
    std::atomic<int> last_elapsed{-1};
    int result = 0;
    int doTask(int elapsed) override {
        last_elapsed = elapsed;
        ++calls;
        return result;
    }
};

TEST(TaskThreadTest, TheFirstPassMeasuresFromTheStart) {
    GatePacer pacer;
    pacer.clock = {100, 500, 530};  // made, started, first pass
    TaskThread tt(&pacer);
    Counter task;
    tt.addTask(&task);
    tt.start();
    pacer.wait_for_sleeps(1);
    EXPECT_EQ(30, task.last_elapsed.load());
    EXPECT_EQ(1, task.calls.load());
    EXPECT_EQ(kIdle, pacer.sleeps[0]);
    tt.requestStop();
    pacer.release_all();
    tt.stopAndWait();
    EXPECT_EQ(Thread::Stopped, tt.state());
    zu_wait_all_threads();
}

// Other threads add and remove tasks while the task thread runs passes with
// the system's clock and sleep. Every call happens on the task thread, and
// once removeTask() has returned the task is never called again, also when
// its addition was still waiting for a pass.
struct Checked : TimeSliceTask {
    std::atomic<zu_thread_id>* task_thread;
    std::atomic<int> calls{0};
    std::atomic<int> wrong_thread{0};
    int doTask(int elapsed) override {
        if (zu_thread_self() != task_thread->load() || elapsed < 0) ++wrong_thread;
        ++calls;
        return 1;
    }
};

struct Beat : TimeSliceTask {
    std::atomic<zu_thread_id> self{zu_no_thread};
    std::atomic<int> passes{0};
    int doTask(int) override {
        self = zu_thread_self();
        ++passes;
        return 1;
    }
};

TEST(TaskThreadTest, AddAndRemoveFromOtherThreadsWhileRunning) {
    TaskThread tt;
    Beat beat;
    tt.addTask(&beat);
    tt.start();
    ASSERT_TRUE(wait_until([&] { return beat.passes.load() > 0; }));
    const int movers = 4, per_mover = 8, rounds = 3000;
    std::vector<std::unique_ptr<Checked>> tasks;
    for (int i = 0; i < movers * per_mover; ++i) {
        tasks.emplace_back(new Checked);
        tasks.back()->task_thread = &beat.self;
    }
    std::atomic<int> late_calls{0};
    std::vector<std::thread> threads;
    for (int m = 0; m < movers; ++m) {
        threads.emplace_back([&, m] {
            for (int r = 0; r < rounds; ++r) {
                // Each task is added, then removed, in turn.
                Checked* t = tasks[m * per_mover + (r / 2) % per_mover].get();
                if (r % 2) {
                    tt.removeTask(t);
                    // Removed: from now on its count must stand still.
                    int calls = t->calls.load();
                    if (r % 64 == 1) {
                        int seen = beat.passes.load();
                        wait_until([&] { return beat.passes.load() > seen + 1; });
                    }
                    if (t->calls.load() != calls) ++late_calls;
                } else {
                    tt.addTask(t);
                    if (r % 64 == 0) {
                        int seen = beat.passes.load();
                        wait_until([&] { return beat.passes.load() > seen + 1; });
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each mover's last request for each of its tasks was a removal.
    std::vector<int> frozen;
    for (auto& t : tasks) frozen.push_back(t->calls.load());
    int seen = beat.passes.load();
    ASSERT_TRUE(wait_until([&] { return beat.passes.load() > seen + 3; }));
    tt.stopAndWait();
    zu_wait_all_threads();
    EXPECT_EQ(0, late_calls.load());
    int total = 0;
    for (size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(frozen[i], tasks[i]->calls.load()) << i;
        EXPECT_EQ(0, tasks[i]->wrong_thread.load()) << i;
        total += tasks[i]->calls.load();
    }
    EXPECT_GT(total, 0);
}

// Stopping a running task thread lets the current pass complete.
TEST(TaskThreadTest, StopAndWaitEndsAfterTheCurrentPass) {
    TaskThread tt;
    Counter idle;
    tt.addTask(&idle);
    tt.start();
    ASSERT_TRUE(wait_until([&] { return idle.calls.load() > 0; }));
    tt.stopAndWait();
    int calls = idle.calls.load();
    EXPECT_EQ(Thread::Stopped, tt.state());
    zu_wait_all_threads();
    EXPECT_EQ(calls, idle.calls.load());
    EXPECT_EQ(0, tt.taskListMutex().depth());
}

struct Failing : TimeSliceTask {
    int doTask(int) override { zu_error_at("base/taskthread", 1)("task %s failed", "x"); }
};

void run_failing_task() {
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
    static TaskThread tt;
    static Failing task;
    tt.addTask(&task);
    tt.start();
    for (;;) pause();
}

TEST(TaskThreadDeathTest, AFailingTaskEndsTheProcessWithAFailureStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_failing_task(), ::testing::ExitedWithCode(zu_thread_error_status),
                "^Thread error : task x failed\n$");
}

} // namespace
