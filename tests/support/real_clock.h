// The real time that has passed, for tests that drive a pool or a task over
// real sockets: each round is handed the milliseconds since the last one,
// so the members' timers keep to the clock. A fixed 1 ms a round would run
// them ahead of it on a fast machine (thousands of rounds a second).
// Header-only.
#pragma once

#include <chrono>

namespace vxtest {

class RealElapsed {
public:
    RealElapsed() : last_(std::chrono::steady_clock::now()) {}

    // Whole milliseconds since the previous call (or since construction);
    // the part of a millisecond left over is carried to the next call.
    int next() {
        const auto now = std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
        last_ += ms;
        return static_cast<int>(ms.count());
    }

private:
    std::chrono::steady_clock::time_point last_;
};

}  // namespace vxtest
