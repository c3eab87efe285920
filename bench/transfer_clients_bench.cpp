// One file of 1 GiB downloaded from one client to another over loopback:
// two vandrelclc processes of this build, each with its own HOME,
// "--instance=N" and a free door port. Processes rather than two stacks in
// one process: each side then runs on its own task thread with its own
// socket pool and singletons, as in use, and the CPU time of each side is
// its own process's (/proc/<pid>/stat). A shares the file from its
// incoming folder; B befriends A ("afri"), lists its folder ("gfr") and
// downloads the file through "gfr". The time runs from that command until
// the verified file stands whole in B's incoming folder with no metadata
// file left (A's hashing of the file before it is listed is not counted);
// the file is then compared with A's.
//
// References, measured in the same run on the same bytes: a plain copy
// over a loopback TCP socket (a thread reads the file and sends it, another
// receives it into a file beside it), and "rhash --ed2k" of the file, the
// hashing the receiver does to verify every part. Counters: our MB/s
// (10^6 bytes a second), the wall-time ratios to both references, their
// MB/s, the CPU seconds per GB (10^9 bytes) of each client, and the
// completion tail (from the last byte on B's disk to the verified file).
// The target, 125 MB/s from one source (a gigabit line), is printed beside
// the result.
//
// A report, not a gate. Long (minutes, and up to 3 GiB of disk in a fresh
// temporary folder that is removed at the end): CI builds it and does not
// run it. "--file_mib=N" sends N MiB instead, for quick rounds.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

constexpr double kTargetMBps = 125;  // a gigabit line, 10^6 bytes a second
int64_t g_fileBytes = int64_t(1) << 30;

// Counters of the last run, for the summary at the end.
struct Figures {
    double ours = 0, copy = 0, rhash = 0;  // seconds
    double cpuUp = 0, cpuDown = 0;         // CPU seconds of A and B
    double tail = 0;                       // seconds from the last byte on disk to the file
    bool done = false;
} g_figures;

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return bool(out.flush());
}

// bytes of pseudo-random data (xorshift64*: fast, and no run of it repeats
// within a part, so every part hash differs).
bool writeRandomFile(const std::string& path, int64_t bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (int64_t left = bytes; left > 0 && ok;) {
        for (uint64_t& w : block) {
            x ^= x >> 12;
            x ^= x << 25;
            x ^= x >> 27;
            w = x * 0x2545F4914F6CDD1Dull;
        }
        const size_t n = size_t(std::min<int64_t>(left, int64_t(block.size() * 8)));
        ok = fwrite(block.data(), 1, n, f) == n;
        left -= int64_t(n);
    }
    return fclose(f) == 0 && ok;
}

int64_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// What a download has left in its temp folder: its metadata files and the
// bytes its part files hold on disk (allocated blocks, so holes do not
// count), recursively.
struct TempContents {
    int metFiles = 0;
    int64_t partBytes = 0;
};

bool endsWith(const std::string& name, const char* tail) {
    const size_t n = strlen(tail);
    return name.size() > n && name.compare(name.size() - n, n, tail) == 0;
}

void scanTemp(const std::string& folder, TempContents& out) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            scanTemp(path, out);
        else if (endsWith(name, ".met"))
            ++out.metFiles;
        else if (endsWith(name, ".part"))
            out.partBytes += int64_t(st.st_blocks) * 512;
    }
    closedir(dir);
}

bool sameFiles(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), std::streamsize(p.size()));
        y.read(q.data(), std::streamsize(q.size()));
        if (x.gcount() != y.gcount() || memcmp(p.data(), q.data(), size_t(x.gcount())) != 0) return false;
    }
    return x.eof() && y.eof();
}

// A fresh folder under TMPDIR (or /tmp), removed with all it holds.
class TempFolder {
public:
    TempFolder() : path_(vxbench::makeTempFolder("vxbench-transfer")) {}
    ~TempFolder() {
        if (!path_.empty() && vxbench::runChild({"rm", "-rf", "--", path_}, nullptr) != 0)
            fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A vandrelclc process with its own HOME and "--instance=N" and a free
// door port in its "pref.xml"; its console is a pair of pipes (a client
// reads piped lines as typed ones).
class Client {
public:
    Client(const std::string& home, int instance) : home_(home), instance_(instance) {}
    ~Client() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::string settings() const { return home_ + "/.Vandrelix-" + std::to_string(instance_); }
    int door() const { return door_; }
    pid_t pid() const { return pid_; }
    const std::string& screen() const { return screen_; }

    // The settings folder with its "pref.xml" and its incoming folder.
    bool prepare() {
        door_ = vxbench::freePort();
        return door_ > 0 && mkdir(home_.c_str(), 0700) == 0 && mkdir(settings().c_str(), 0700) == 0 &&
               mkdir((settings() + "/incoming").c_str(), 0700) == 0 &&
               writeFile(settings() + "/pref.xml",
                         "<AppOptions><doorPort>" + std::to_string(door_) + "</doorPort></AppOptions>\n");
    }
    // Started and at its prompt.
    bool start() {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) return false;
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, home_.c_str());
        const std::string homeVar = "HOME=" + home_, instance = "--instance=" + std::to_string(instance_);
        std::vector<char*> env = {const_cast<char*>(homeVar.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                                  nullptr};
        std::vector<char*> argv = {const_cast<char*>(VX_CLIENT_PATH), const_cast<char*>(instance.c_str()), nullptr};
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        return waitFor("(type '?' for help)", 60000);
    }
    void type(const std::string& line) {
        const std::string text = line + "\n";
        if (write(in_, text.data(), text.size()) != ssize_t(text.size())) perror("write to the client");
    }
    // True once text appears after the last match; false when the output
    // ends or ms pass first. Reading also keeps the client from blocking
    // on a full pipe.
    bool waitFor(const std::string& text, int ms) {
        const auto end = vxbench::Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const size_t at = screen_.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - vxbench::Clock::now());
            if (left.count() <= 0 || !pump(int(left.count()))) return false;
        }
    }
    // Reads what the client has written, without waiting, so that a client
    // that is not being waited on never blocks on a full pipe.
    void drain() {
        pollfd p{out_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && pump(0)) {
        }
    }
    // utime + stime of the process (all its threads), in seconds.
    double cpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // From the state (field 3): utime is field 14, stime field 15.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    // "q" and "y": the exit status, or -1 when it did not end in time.
    int quit() {
        type("q");
        if (waitFor("Are you sure you want to exit?(y or n): ", 30000)) type("y");
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // Once the output has ended, poll no longer waits.
            if (!pump(100)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

private:
    // Reads what is there, waiting at most ms; false once the output ended.
    bool pump(int ms) {
        pollfd p{out_, POLLIN, 0};
        const int ready = poll(&p, 1, ms);
        if (ready < 0) return errno == EINTR;
        if (ready == 0) return true;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        screen_.append(buf, size_t(n));
        return true;
    }

    std::string home_;
    int instance_;
    int door_ = 0;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string screen_;
    size_t seen_ = 0;
};

// The file's number in the last "files:" listing on the screen ("(N) name\t").
std::string numberOf(const std::string& screen, const std::string& name) {
    const size_t at = screen.rfind(") " + name + "\t");
    if (at == std::string::npos) return "";
    const size_t open = screen.rfind('(', at);
    return open == std::string::npos ? "" : screen.substr(open + 1, at - open - 1);
}

// B lists A's one folder until A, once it has hashed the file, lists it.
bool listFile(Client& b, const std::string& name) {
    bool folders = false;
    for (int i = 0; i < 60 && !folders; ++i) {
        b.type("gfr 1");
        folders = b.waitFor("1 directories:", 1000);
    }
    if (!folders) return false;
    for (int i = 0; i < 600; ++i) {
        b.type("gfr 1 1 r");
        b.waitFor("\x01never\x01", 500);
        b.type("gfr 1 1");
        if (b.waitFor(") " + name + "\t", 500)) return true;
    }
    return false;
}

// The plain reference: the file read and sent over a loopback TCP socket
// by one thread and received into copy by another, in blocks of 256 KiB.
// Seconds, or -1 when a step failed.
double socketCopy(const std::string& file, const std::string& copy) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        close(listener);
        return -1;
    }
    const auto t0 = vxbench::Clock::now();
    bool sent = false;
    std::thread sender([&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (s >= 0 && in >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::vector<char> buf(256 * 1024);
            ssize_t got;
            sent = true;
            while (sent && (got = read(in, buf.data(), buf.size())) > 0)
                for (ssize_t off = 0; off < got;) {
                    const ssize_t w = send(s, buf.data() + off, size_t(got - off), MSG_NOSIGNAL);
                    if (w <= 0) {
                        sent = false;
                        break;
                    }
                    off += w;
                }
        }
        if (in >= 0) close(in);
        if (s >= 0) close(s);
    });
    int64_t received = 0;
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (c >= 0 && out >= 0) {
        std::vector<char> buf(256 * 1024);
        ssize_t got;
        while ((got = recv(c, buf.data(), buf.size(), 0)) > 0) {
            if (write(out, buf.data(), size_t(got)) != got) break;
            received += got;
        }
    }
    const bool closed = out >= 0 && close(out) == 0;
    const auto t1 = vxbench::Clock::now();
    sender.join();
    if (c >= 0) close(c);
    close(listener);
    unlink(copy.c_str());
    return sent && closed && received == sizeOf(file) ? vxbench::seconds(t0, t1) : -1;
}

void BM_ClientToClientDownload(benchmark::State& state) {
    for (auto _ : state) {
        TempFolder temp;
        if (temp.path().empty()) {
            state.SkipWithError("no temporary folder");
            return;
        }
        const std::string name = "one-source.bin";
        Client a(temp.path() + "/a", 1), b(temp.path() + "/b", 2);
        const std::string source = a.settings() + "/incoming/" + name;
        const std::string target = b.settings() + "/incoming/" + name;
        if (!a.prepare() || !b.prepare() || !writeRandomFile(source, g_fileBytes)) {
            state.SkipWithError("could not prepare the clients");
            return;
        }
        if (!a.start() || !b.start()) {
            state.SkipWithError("a client did not start");
            return;
        }
        b.type("afri 127.0.0.1 " + std::to_string(a.door()));
        if (!b.waitFor("added friend.", 30000) || !listFile(b, name)) {
            state.SkipWithError(("B never listed A's file:\n" + b.screen()).c_str());
            return;
        }
        const std::string number = numberOf(b.screen(), name);
        if (number.empty()) {
            state.SkipWithError("the file has no number in B's listing");
            return;
        }

        const double cpuA = a.cpuSeconds(), cpuB = b.cpuSeconds();
        const auto t0 = vxbench::Clock::now();
        b.type("gfr 1 1 " + number);
        // Bounded by a floor of 1 MB/s.
        const auto bound = t0 + std::chrono::seconds(60 + g_fileBytes / 1000000);
        // The tail: from the moment every byte stands in B's part files
        // until the verified file stands in its incoming folder.
        bool whole = false;
        auto received = t0;
        while (!whole && vxbench::Clock::now() < bound) {
            TempContents left;
            scanTemp(b.settings() + "/temp", left);
            whole = sizeOf(target) == g_fileBytes && left.metFiles == 0;
            if (received == t0 && (whole || left.partBytes >= g_fileBytes)) received = vxbench::Clock::now();
            if (whole) break;
            a.drain();
            b.waitFor("\x01never\x01", 20);
        }
        const auto t1 = vxbench::Clock::now();
        const double upCpu = a.cpuSeconds() - cpuA, downCpu = b.cpuSeconds() - cpuB;
        if (!whole) {
            state.SkipWithError(("the download did not complete:\n" + b.screen()).c_str());
            return;
        }
        if (!sameFiles(source, target)) {
            state.SkipWithError("B's file differs from A's");
            return;
        }
        const int quitB = b.quit(), quitA = a.quit();
        if (quitA != 0 || quitB != 0) {
            state.SkipWithError(("the clients quit with status " + std::to_string(quitA) + " (A) and " +
                                 std::to_string(quitB) + " (B):\n" + a.screen() + "\n" + b.screen())
                                    .c_str());
            return;
        }

        const double ours = vxbench::seconds(t0, t1);
        const double copy = socketCopy(source, temp.path() + "/socket-copy.bin");
        const auto r0 = vxbench::Clock::now();
        std::string digest;
        const int rhash = vxbench::runChild({"rhash", "--ed2k", target}, &digest);
        const double rhashTime = vxbench::seconds(r0, vxbench::Clock::now());
        if (copy <= 0 || rhash != 0) {
            state.SkipWithError("a reference failed");
            return;
        }
        state.SetIterationTime(ours);
        const double mb = double(g_fileBytes) / 1e6, gb = double(g_fileBytes) / 1e9;
        state.counters["MB/s"] = mb / ours;
        state.counters["ratio_to_socket_copy"] = ours / copy;
        state.counters["ratio_to_rhash_ed2k"] = ours / rhashTime;
        state.counters["socket_copy_MB/s"] = mb / copy;
        state.counters["rhash_ed2k_MB/s"] = mb / rhashTime;
        state.counters["uploader_cpu_s/GB"] = upCpu / gb;
        state.counters["downloader_cpu_s/GB"] = downCpu / gb;
        state.counters["completion_tail_s"] = vxbench::seconds(received, t1);
        g_figures = {ours, copy, rhashTime, upCpu, downCpu, vxbench::seconds(received, t1), true};
    }
    state.SetBytesProcessed(state.iterations() * g_fileBytes);
}

BENCHMARK(BM_ClientToClientDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // "--file_mib=N" is ours; the rest goes to Google Benchmark.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "--file_mib=", 11) == 0) {
            const long mib = atol(argv[i] + 11);
            if (mib <= 0) {
                fprintf(stderr, "--file_mib needs a positive number\n");
                return 2;
            }
            g_fileBytes = int64_t(mib) << 20;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_figures.done) return 1;
    const double mb = double(g_fileBytes) / 1e6, gb = double(g_fileBytes) / 1e9;
    printf("client to client, %.0f MiB over loopback: %.1f MB/s (target %.0f MB/s: %s); "
           "/ socket copy %.2f (%.1f MB/s); / rhash --ed2k %.2f (%.1f MB/s); "
           "CPU s/GB uploader %.2f, downloader %.2f; completion after the last byte %.2f s\n",
           double(g_fileBytes) / (1 << 20), mb / g_figures.ours, kTargetMBps,
           mb / g_figures.ours >= kTargetMBps ? "met" : "not met", g_figures.ours / g_figures.copy,
           mb / g_figures.copy, g_figures.ours / g_figures.rhash, mb / g_figures.rhash, g_figures.cpuUp / gb,
           g_figures.cpuDown / gb, g_figures.tail);
    return 0;
}
