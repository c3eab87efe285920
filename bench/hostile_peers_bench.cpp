// The memory of a running client (this build's vandrelclc, with a fresh
// HOME) before and after 200 hostile peers at once and one honest peer
// (tests/support/hostile_peers.py, the soak test's peers): its resident
// and peak resident sizes, and their ratio to the reference, the same
// client idle before the peers came. Everything a peer can make the client
// hold is bounded, so the figures after stay within a few megabytes of the
// idle ones plus the bounded send queues of the peers that never read.
//
// A report, not a gate; one run of several seconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_support.h"

namespace {

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when absent.
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

bool doorAnswers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

void BM_HostilePeersMemory(benchmark::State& state) {
    for (auto _ : state) {
        char folder[] = "/tmp/vxbench-hostile-XXXXXX";
        if (!mkdtemp(folder)) {
            state.SkipWithError("no temporary folder");
            return;
        }
        const std::string home = folder;
        const std::string settings = home + "/.Vandrelix";
        mkdir(settings.c_str(), 0700);
        const int port = vxbench::freePort();
        std::ofstream(settings + "/pref.xml") << "<AppOptions><doorPort>" << port << "</doorPort></AppOptions>";

        // The client, without console input, in its fresh HOME.
        const std::string homeVar = "HOME=" + home;
        std::vector<char*> env = {const_cast<char*>(homeVar.c_str()), nullptr};
        std::vector<char*> argv = {const_cast<char*>(VX_CLIENT_PATH), const_cast<char*>("-l"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, folder);
        pid_t client = -1;
        int rc = posix_spawn(&client, argv[0], &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            state.SkipWithError("the client did not start");
            return;
        }
        bool up = false;
        for (int i = 0; i < 600 && !(up = doorAnswers(port)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long before = statusKb(client, "VmRSS");
        std::string out;
        int peers = up ? vxbench::runChild({"python3", std::string(VX_SUPPORT_DIR) + "/hostile_peers.py",
                                            std::to_string(port), "--linger", "3"},
                                           &out)
                       : -1;
        const long after = statusKb(client, "VmRSS");
        const long peak = statusKb(client, "VmHWM");
        kill(client, SIGTERM);
        int status = 0;
        waitpid(client, &status, 0);
        std::string cleanup = "rm -rf '" + home + "'";
        if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", folder);
        if (!up || peers != 0) {
            state.SkipWithError(("the peers did not finish: " + out).c_str());
            return;
        }
        state.counters["rss_before_kB"] = double(before);
        state.counters["rss_after_kB"] = double(after);
        state.counters["rss_peak_kB"] = double(peak);
        state.counters["ratio_after_to_idle"] = before > 0 ? double(after) / double(before) : 0;
        state.counters["ratio_peak_to_idle"] = before > 0 ? double(peak) / double(before) : 0;
    }
}

BENCHMARK(BM_HostilePeersMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
