// Shared by the benchmarks: the clock they time with, fresh temporary
// folders, a free loopback port, a reference command run as a child without a shell, and a case
// that times ours and a reference alternately and reports our time over
// the reference's.
// Header-only; each benchmark is its own program.
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace vxbench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// name with the XXXXXX that mkdtemp and mkstemp fill in, under TMPDIR
// (or /tmp).
inline std::string tempPattern(const std::string& name) {
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
}

// A new folder of that name (mode 0700) under TMPDIR; "" when none could
// be made.
inline std::string makeTempFolder(const std::string& name) {
    std::string path = tempPattern(name);
    return mkdtemp(&path[0]) ? path : std::string();
}

// A TCP port on 127.0.0.1 that nothing held when asked; -1 when none.
inline int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Runs argv without a shell, standard error to /dev/null; answers its exit
// status (-1 when it could not run) and appends its standard output to out
// when given.
inline int runChild(const std::vector<std::string>& args, std::string* out) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0)
        if (out) out->append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs ours() and reference() alternately, bytes each; the benchmark's
// (manual) time is ours alone, and the counter named ratio is our total
// time over the reference's.
template <typename Ours, typename Reference>
void runAgainst(benchmark::State& state, size_t bytes, const char* ratio, Ours ours, Reference reference) {
    double mine = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(ours());
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(reference());
        auto t2 = Clock::now();
        mine += seconds(t0, t1);
        theirs += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters[ratio] = theirs > 0 ? mine / theirs : 0;
}

// Prints as the console does and keeps, for the summary a benchmark prints
// at its end, the bytes per second of each benchmark by function name and
// the last value of every other counter (the ratios among them).
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            for (const auto& c : r.counters) {
                if (c.first == "bytes_per_second")
                    rates[r.run_name.function_name] = c.second.value;
                else
                    counters[c.first] = c.second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The counter's last value; 0 when no run reported it.
    double counter(const std::string& name) const {
        auto it = counters.find(name);
        return it == counters.end() ? 0 : it->second;
    }

    std::map<std::string, double> rates;
    std::map<std::string, double> counters;
};

}  // namespace vxbench
