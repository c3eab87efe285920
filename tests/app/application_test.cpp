// The application object with its task thread: messages posted from
// several threads run once each, on the task thread, never before they are
// due and in their posting order, and are deleted after they run; stopping
// drains the queue before the settings are saved. Time is the pacer's: a
// clock that moves 10 ms a pass, so delays are counted in passes.
#include "app/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "zumin/threads/linux/native_thread.h"

namespace {

constexpr int64_t kStepMs = 10;

// The task thread's clock moves kStepMs at every reading, that is, at every
// pass; its pauses only yield.
class SteppingPacer : public TaskPacer {
public:
    zu_time now() override {
        zu_time t;
        t.set_ms(ms_.fetch_add(kStepMs) + kStepMs);
        return t;
    }
    void sleep_ms(int) override { std::this_thread::yield(); }
    int64_t current() const { return ms_.load(); }

private:
    std::atomic<int64_t> ms_{0};
};

struct Record {
    std::atomic<int> runs{0};
    std::atomic<int> deletedUnrun{0};
    std::atomic<int> deletedAfterRun{0};
    zu_thread_id thread = zu_no_thread;
    int64_t postedAt = 0;
    int64_t ranAt = 0;
    int32_t delay = 0;
    int order = 0;  // the position at which it ran
};

// Counts what ran and waits (with a bound) for a number of runs.
class Ledger {
public:
    explicit Ledger(const SteppingPacer* pacer) : pacer_(pacer) {}
    void ran(Record* r) {
        std::lock_guard<std::mutex> hold(m_);
        r->thread = zu_thread_self();
        r->ranAt = pacer_ ? pacer_->current() : 0;
        r->order = ++count_;
        cv_.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, std::chrono::seconds(60), [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> hold(m_);
        return count_;
    }

private:
    const SteppingPacer* pacer_;
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

class Counted : public MessageQMessage {
public:
    Counted(Record* r, Ledger* ledger) : r_(r), ledger_(ledger) {}
    ~Counted() override {
        if (ran_)
            r_->deletedAfterRun++;
        else
            r_->deletedUnrun++;
    }
    void execute() override {
        ran_ = true;
        r_->runs++;
        ledger_->ran(r_);
    }

private:
    Record* r_;
    Ledger* ledger_;
    bool ran_ = false;
};

// Notes how many messages had run when the settings were saved.
class TestApplication : public Application {
public:
    TestApplication(TaskPacer* pacer, Ledger* ledger) : Application(nullptr, nullptr, pacer), ledger_(ledger) {}
    void saveSettings() override { runsAtSave = ledger_->count(); }
    int runsAtSave = -1;

private:
    Ledger* ledger_;
};

TEST(Application, MessagesFromSeveralThreadsRunOnceOnTheTaskThreadWhenDue) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    constexpr int kLeft = 5;  // posted with a delay that never comes due
    SteppingPacer pacer;
    Ledger ledger(&pacer);
    std::vector<Record> records(kThreads * kPerThread + kLeft);
    {
        TestApplication app(&pacer, &ledger);
        ASSERT_EQ(&app, Application::current());
        app.start();
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    Record& r = records[static_cast<size_t>(t * kPerThread + i)];
                    // Non-decreasing delays within a thread, different across
                    // threads: 0 to 390 ms, that is up to 39 passes.
                    r.delay = static_cast<int32_t>(i * (t + 1) * 10 % 400);
                    if (i > 0) r.delay = std::max(r.delay, records[static_cast<size_t>(t * kPerThread + i - 1)].delay);
                    r.postedAt = pacer.current();
                    EXPECT_TRUE(postMessage(new Counted(&r, &ledger), r.delay));
                }
            });
        }
        for (auto& p : posters) p.join();
        ASSERT_TRUE(ledger.waitFor(kThreads * kPerThread));
        for (int i = 0; i < kLeft; ++i)
            app.messageQueue().post(new Counted(&records[static_cast<size_t>(kThreads * kPerThread + i)], &ledger),
                                    1000000000);
        app.stop();
        EXPECT_TRUE(app.isStopped());
        // The drain ran the rest before the settings were saved.
        EXPECT_EQ(kThreads * kPerThread + kLeft, app.runsAtSave);
    }
    zu_thread_id taskThread = taskThreadId();
    EXPECT_NE(zu_no_thread, taskThread);
    EXPECT_NE(zu_thread_self(), taskThread);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const Record& r = records[static_cast<size_t>(t * kPerThread + i)];
            EXPECT_EQ(1, r.runs.load()) << t << "/" << i;
            EXPECT_EQ(1, r.deletedAfterRun.load()) << t << "/" << i;
            EXPECT_EQ(0, r.deletedUnrun.load()) << t << "/" << i;
            EXPECT_EQ(taskThread, r.thread) << t << "/" << i;
            // A pass hands the queue the time since the previous pass, so a
            // message posted while a pass runs may count one step from
            // before its posting: never more.
            EXPECT_GE(r.ranAt + kStepMs, r.postedAt + r.delay) << t << "/" << i;
            if (i > 0) {
                EXPECT_LT(records[static_cast<size_t>(t * kPerThread + i - 1)].order, r.order) << t << "/" << i;
            }
        }
    }
    for (int i = 0; i < kLeft; ++i) {
        const Record& r = records[static_cast<size_t>(kThreads * kPerThread + i)];
        EXPECT_EQ(1, r.runs.load());
        EXPECT_EQ(1, r.deletedAfterRun.load());
        EXPECT_EQ(zu_thread_self(), r.thread);  // drained by the stopping thread
        if (i > 0) {
            EXPECT_LT(records[static_cast<size_t>(kThreads * kPerThread + i - 1)].order, r.order);
        }
    }
    EXPECT_EQ(nullptr, Application::current());
}

TEST(Application, PostedAfterStopIsDeletedUnrun) {
    Ledger ledger(nullptr);
    Record late;
    {
        SteppingPacer pacer;
        Application app(nullptr, nullptr, &pacer);
        app.start();
        app.stop();
        EXPECT_TRUE(postMessage(new Counted(&late, &ledger), 0));
        EXPECT_EQ(1, app.messageQueue().count());
    }
    EXPECT_EQ(0, late.runs.load());
    EXPECT_EQ(1, late.deletedUnrun.load());
    // Without an application a posted message is deleted at once.
    Record orphan;
    EXPECT_FALSE(postMessage(new Counted(&orphan, &ledger), 0));
    EXPECT_EQ(1, orphan.deletedUnrun.load());
}

TEST(Application, TheFirstBuiltIsCurrent) {
    Application first(nullptr, nullptr);
    {
        Application second(nullptr, nullptr);
        EXPECT_EQ(&first, Application::current());
    }
    EXPECT_EQ(&first, Application::current());
    EXPECT_FALSE(first.isStopped());
}

class Shared : public RefCounter {
public:
    explicit Shared(int* deleted) : deleted_(deleted) {}
    ~Shared() override { ++*deleted_; }

private:
    int* deleted_;
};

TEST(Application, RemoveRefReleasesOnTheTaskThreadOrAtOnceWhenStopped) {
    SteppingPacer pacer;
    Application app(nullptr, nullptr, &pacer);
    struct Case {
        bool stopped;
        bool releaseIfStopped;
        bool releasedAtOnce;
    } cases[] = {{false, true, false}, {false, false, false}, {true, true, true}, {true, false, false}};
    for (const Case& c : cases) {
        if (c.stopped) {
            app.start();
            app.stop();
        }
        int deleted = 0;
        auto* object = new Shared(&deleted);
        object->retain();
        auto* message = new RemoveRefMQM(object, c.releaseIfStopped);
        EXPECT_EQ(c.releasedAtOnce ? 1 : 0, deleted) << c.stopped << c.releaseIfStopped;
        message->execute();
        EXPECT_EQ(1, deleted) << c.stopped << c.releaseIfStopped;
        message->execute();  // the object is forgotten: nothing more happens
        delete message;
        EXPECT_EQ(1, deleted);
    }
    RemoveRefMQM empty(nullptr, true);
    empty.execute();
}

} // namespace
