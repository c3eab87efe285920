#include "tests/support/kill_loop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "tests/support/background_child.h"

namespace vxtest {

KillLoopResult kill_loop(const KillLoopOptions& options,
                         const std::function<std::string(int round)>& check) {
    KillLoopResult result;
    std::mt19937 random(options.seed);
    for (int round = 1; round <= options.rounds; ++round) {
        const int saves = std::uniform_int_distribution<int>(2, std::max(2, options.max_saves))(random);
        const double part = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        BackgroundChild child(options.argv, options.child);
        auto announced = [&](int n) {
            return child.wait_for_output(options.progress + " " + std::to_string(n) + "\n",
                                         options.timeout_ms);
        };
        const bool before = announced(saves - 1);
        const auto start = std::chrono::steady_clock::now();
        if (!before || !announced(saves)) {
            ChildResult r = child.finish(options.timeout_ms);
            result.failure = "round " + std::to_string(round) + ": the child did not announce save " +
                             std::to_string(saves) + " (status " + std::to_string(r.status) +
                             ")\n" + r.out + r.err;
            return result;
        }
        // One save took about this long; the kill falls within the next.
        const auto period = std::chrono::steady_clock::now() - start;
        std::this_thread::sleep_for(
            std::chrono::duration_cast<std::chrono::microseconds>(period * part));
        child.signal(SIGKILL);
        ChildResult r = child.finish(options.timeout_ms);
        if (r.status != 128 + SIGKILL) {
            result.failure = "round " + std::to_string(round) + ": the child ended by itself (status " +
                             std::to_string(r.status) + ")\n" + r.err;
            return result;
        }
        result.rounds = round;
        std::string wrong = check(round);
        if (!wrong.empty()) {
            result.failure = "round " + std::to_string(round) + ": " + wrong;
            return result;
        }
    }
    return result;
}

std::string self_executable() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> child_test_argv(const std::string& test_name) {
    return {self_executable(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + test_name};
}

} // namespace vxtest
