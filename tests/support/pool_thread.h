// Runs a socket pool on a thread of its own (the task thread of a test)
// until stopped, handing each round the real milliseconds elapsed since
// the previous one. Read what the pool's members hold only once stopped.
// Header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "net/socketpool.h"

namespace vxtest {

class PoolThread {
public:
    explicit PoolThread(SocketPool& pool)
        : thread_([this, &pool] {
              auto last = std::chrono::steady_clock::now();
              while (!stop_.load()) {
                  auto now = std::chrono::steady_clock::now();
                  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
                  last += ms;  // the fraction left counts in the next round
                  pool.doTask(static_cast<int>(ms.count()));
              }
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
