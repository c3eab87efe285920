// Waiting for an event with a bound far beyond any normal delay, never for
// a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace vxtest {

// True once pred() holds; false when it still does not after 60 seconds.
template <typename Pred>
bool wait_until(Pred pred) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace vxtest
