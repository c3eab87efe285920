/*
 * Checks two locks with real threads: zu_mutex, which counts how many times its owner has taken
 * it, and zu_plain_mutex, whose lock returns whether it was taken. Where a certain interleaving
 * matters, promises pass between the main thread and a helper, so the lock is known to be held
 * before it is looked at. The contention tests guard a plain counter instead and compare its total
 * with the number of increments.
 */
#include "zumin/threads/linux/mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "zumin/threads/linux/native_thread.h"

namespace {

TEST(MutexTest, OwnerTakesItAgainAndReleasesLevelByLevel) {
    zu_mutex m;
    EXPECT_EQ(zu_no_thread, m.owner());
    EXPECT_EQ(0, m.depth());
    const int depth = 5;
    for (int i = 1; i <= depth; ++i) {
        m.lock();
        EXPECT_EQ(i, m.depth());
        EXPECT_EQ(zu_thread_self(), m.owner());
    }
    // i is the depth expected after the release, so it runs 4, 3, 2, 1, 0; the owner must stay
    // this thread until 0, where it becomes zu_no_thread.
    for (int i = depth - 1; i >= 0; --i) {
        m.unlock();
        EXPECT_EQ(i, m.depth());
        EXPECT_EQ(i ? zu_thread_self() : zu_no_thread, m.owner());
    }
    // Releasing a free mutex changes nothing; it can be taken afterwards.
    m.unlock();
    EXPECT_EQ(0, m.depth());
    m.lock();
    EXPECT_EQ(1, m.depth());
    m.unlock();
}

// The owner is the whole thread id, the one pthread_self gives.
TEST(MutexTest, OwnerIsTheWholeThreadId) {
    zu_mutex m;
    std::promise<zu_thread_id> holder_id;
    std::promise<void> release;
    std::promise<void> taken;
    std::thread holder([&] {
        m.lock();
        holder_id.set_value(static_cast<zu_thread_id>(pthread_self()));
        taken.set_value();
        release.get_future().wait();
        m.unlock();
    });
    taken.get_future().wait();
    zu_thread_id id = holder_id.get_future().get();
    EXPECT_EQ(id, m.owner());
    EXPECT_NE(zu_thread_self(), m.owner());
    release.set_value();
    holder.join();
    EXPECT_EQ(zu_no_thread, m.owner());
}

// While the owner still holds one level, the owner field cannot change: a
// waiting thread records itself only once it has the native mutex.
TEST(MutexTest, AnotherThreadWaitsUntilTheLastLevelIsReleased) {
    zu_mutex m;
    m.lock();
    m.lock();
    std::atomic<bool> got{false};
    std::promise<void> waiting;
    std::thread other([&] {
        // Signalled before the lock is tried: after it, both threads would wait for ever, as the
        // main thread holds m while it waits for this promise.
        waiting.set_value();
        m.lock();
        got = true;
        EXPECT_EQ(1, m.depth());
        m.unlock();
    });
    waiting.get_future().wait();
    m.unlock();
    EXPECT_EQ(zu_thread_self(), m.owner());
    EXPECT_EQ(1, m.depth());
    // One level is still held here, so the other thread cannot have passed its lock(), whatever
    // the scheduling.
    EXPECT_FALSE(got.load());
    m.unlock();
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(0, m.depth());
}

TEST(MutexTest, RecursiveCountingUnderContention) {
    zu_mutex m;
    long total = 0;
    const int threads = 8, rounds = 5000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                zu_mutex_guard outer(m);
                zu_mutex_guard inner(m);
                // Read and write are separate steps, so a lock that let two threads in would lose
                // increments; the total has to be 8 * 5000 = 40000.
                long v = total;
                total = v + 1;
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(long(threads) * rounds, total);
    EXPECT_EQ(0, m.depth());
}

TEST(MutexTest, InitStartsAfreshAndDestroyIsSafeTwice) {
    zu_mutex m;
    m.init();
    m.lock();
    m.unlock();
    m.destroy();
    m.destroy();
    m.init();
    m.lock();
    EXPECT_EQ(1, m.depth());
    m.unlock();
}

TEST(PlainMutexTest, TryLockFailsOnlyWhileAnotherHolds) {
    zu_plain_mutex m;
    std::promise<void> taken, release;
    std::thread holder([&] {
        EXPECT_TRUE(m.lock());
        taken.set_value();
        release.get_future().wait();
        m.unlock();
    });
    taken.get_future().wait();
    // With true the call returns false instead of waiting. The holder keeps the mutex until
    // release is set further down, so a waiting call would hang here.
    EXPECT_FALSE(m.lock(true));
    EXPECT_FALSE(m.lock(true));
    release.set_value();
    holder.join();
    EXPECT_TRUE(m.lock(true));
    m.unlock();
    EXPECT_TRUE(m.lock(false));
    m.unlock();
}

TEST(PlainMutexTest, CountsUnderContention) {
    zu_plain_mutex m;
    long total = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                // Odd rounds spin on the non-waiting form and even rounds block, so both ways of
                // taking the mutex compete for one counter.
                if (i % 2) {
                    while (!m.lock(true)) std::this_thread::yield();
                } else {
                    m.lock();
                }
                ++total;
                m.unlock();
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(8L * 5000, total);
}

} // namespace
