// Runs a socket pool on a thread of its own (the task thread of a test)
// until stopped, handing each round the real milliseconds elapsed since
// the previous one. Read what the pool's members hold only once stopped.
// Header-only.
#pragma once

#include <atomic>
#include <thread>

#include "net/socketpool.h"
#include "tests/support/real_clock.h"

namespace vxtest {

class PoolThread {
public:
    explicit PoolThread(SocketPool& pool)
        : thread_([this, &pool] {
              RealElapsed clock;
              while (!stop_.load()) pool.doTask(clock.next());
          }) {}
    ~PoolThread() { stop(); }
    PoolThread(const PoolThread&) = delete;
    PoolThread& operator=(const PoolThread&) = delete;
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vxtest
