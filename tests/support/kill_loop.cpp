#include "tests/support/kill_loop.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "tests/support/background_child.h"

namespace vxtest {

namespace {

// How a round's kill went.
struct Kill {
    std::string failure;  // empty when the child was killed as planned
    bool traced = false;
    bool save_over = false;  // traced: the save ended before the chosen call
};

Kill timed_kill(BackgroundChild& child, const KillLoopOptions& options, std::mt19937& random) {
    Kill kill;
    const int saves = std::uniform_int_distribution<int>(2, std::max(2, options.max_saves))(random);
    const double part = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    auto announced = [&](int n) {
        return child.wait_for_output(options.progress + " " + std::to_string(n) + "\n",
                                     options.timeout_ms);
    };
    const bool before = announced(saves - 1);
    const auto start = std::chrono::steady_clock::now();
    if (!before || !announced(saves)) {
        kill.failure = "the child did not announce save " + std::to_string(saves);
        return kill;
    }
    // One save took about this long; the kill falls within the next.
    const auto period = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(period * part));
    child.signal(SIGKILL);
    return kill;
}

// Kills pid when the bound passes before cancel(), which ends any wait on
// the child.
class Watchdog {
public:
    Watchdog(pid_t pid, int timeout_ms)
        : thread_([this, pid, timeout_ms] {
              std::unique_lock<std::mutex> hold(lock_);
              if (!cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return done_; })) {
                  fired_ = true;
                  ::kill(pid, SIGKILL);
              }
          }) {}
    ~Watchdog() { cancel(); }
    void cancel() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool fired() {
        std::lock_guard<std::mutex> hold(lock_);
        return fired_;
    }

private:
    std::mutex lock_;  // guards done_ and fired_
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// True when the bytes written at addr in pid hold the line text as a line
// of their own.
bool writes_line(pid_t pid, uint64_t addr, uint64_t length, const std::string& line) {
    std::string bytes(static_cast<size_t>(std::min<uint64_t>(length, 65536)), '\0');
    iovec local = {&bytes[0], bytes.size()};
    iovec remote = {reinterpret_cast<void*>(addr), bytes.size()};
    ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got <= 0) return false;
    bytes.resize(static_cast<size_t>(got));
    for (size_t at = bytes.find(line); at != std::string::npos; at = bytes.find(line, at + 1))
        if (at == 0 || bytes[at - 1] == '\n') return true;
    return false;
}

// Traces the child, held before its exec, from its start: counts the
// system calls it enters after writing the announcement of save
// kill_save - 1 and kills it as it enters call number call. Answers traced
// false (and leaves the child running, released) when the system refuses
// the tracing.
Kill traced_kill(BackgroundChild& child, const KillLoopOptions& options, int call) {
    Kill kill;
    const pid_t pid = child.pid();
    const long ptrace_options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC;
    if (ptrace(PTRACE_SEIZE, pid, nullptr, ptrace_options) != 0) {
        child.release();
        return kill;
    }
    if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        child.release();
        return kill;
    }
    // Let go only now: a child that ran on meanwhile could write the
    // announcement before the tracer watches, and the save to kill would
    // never be counted.
    child.release();
    kill.traced = true;
    const std::string before = options.progress + " " + std::to_string(options.kill_save - 1) + "\n";
    const std::string after = options.progress + " " + std::to_string(options.kill_save) + "\n";
    Watchdog watchdog(pid, options.timeout_ms);
    bool counting = false;
    int entered = 0;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, __WALL);
        if (got < 0 && errno == EINTR) continue;
        if (got != pid) {
            kill.failure = "the traced child was lost";
            return kill;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            kill.failure = watchdog.fired() ? "the child did not reach the call in time"
                                            : "the child ended before the call";
            return kill;
        }
        int resume_with = 0;
        const int event = status >> 16;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                const bool announcement = info.entry.nr == SYS_write && info.entry.args[0] == 1;
                if (counting && ++entered == call) {
                    ::kill(pid, SIGKILL);
                    return kill;
                }
                if (announcement && counting &&
                    writes_line(pid, info.entry.args[1], info.entry.args[2], after)) {
                    // The save needed fewer calls than this round's number.
                    kill.save_over = true;
                    ::kill(pid, SIGKILL);
                    return kill;
                }
                if (announcement && !counting &&
                    writes_line(pid, info.entry.args[1], info.entry.args[2], before))
                    counting = true;  // the save begins once this write is done
            }
        } else if (event == PTRACE_EVENT_STOP || event == PTRACE_EVENT_EXEC) {
            // The first stop, a group stop or the start of the program.
        } else {
            resume_with = WSTOPSIG(status);  // a signal for the child: delivered
        }
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, resume_with) != 0 && errno != ESRCH) {
            kill.failure = "the traced child could not be resumed";
            ::kill(pid, SIGKILL);
            return kill;
        }
    }
}

} // namespace

KillLoopResult kill_loop(const KillLoopOptions& options,
                         const std::function<std::string(int round)>& check) {
    KillLoopResult result;
    std::mt19937 random(options.seed);
    bool tracing = options.at_system_calls;
    for (int round = 1; round <= options.rounds; ++round) {
        BackgroundChild child(options.argv, options.child, -1, -1, tracing);
        Kill kill;
        if (tracing) {
            kill = traced_kill(child, options, round);
            tracing = kill.traced;
        }
        if (!kill.traced) kill = timed_kill(child, options, random);
        result.traced = kill.traced;
        ChildResult r = child.finish(options.timeout_ms);
        const std::string label = "round " + std::to_string(round) + ": ";
        if (!kill.failure.empty()) {
            result.failure = label + kill.failure + " (status " + std::to_string(r.status) + ")\n" + r.out +
                             r.err;
            return result;
        }
        if (r.status != 128 + SIGKILL) {
            result.failure = label + "the child ended by itself (status " + std::to_string(r.status) +
                             ")\n" + r.err;
            return result;
        }
        result.rounds = round;
        std::string wrong = check(round);
        if (!wrong.empty()) {
            result.failure = label + wrong;
            return result;
        }
        if (kill.save_over) {
            result.covered = true;
            break;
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
