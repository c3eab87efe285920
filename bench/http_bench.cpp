// The HTTP client's download speed against curl's: both fetch the same
// 200 MB file from a loopback server in this process (sendfile from a
// temporary file) into /dev/null, so that only the clients differ. Prints
// the ratio of their mean times (ours / curl's). A report, not a gate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "zumin/http.h"

namespace {

// This is 209,715,200 bytes, exactly 200 of the 1 MiB blocks that main writes, so the write loop
// ends on this size without a partial block.
constexpr long long kFileBytes = 200LL * 1024 * 1024;

// main fills this in once the server has its port and before the benchmarks run; both of them
// fetch this address.
std::string g_url;
// Wall time summed over the runs of each client, failed runs included; main divides each sum by
// its run count to get the means it compares.
double g_ours_ms = 0, g_curl_ms = 0;
int g_ours_runs = 0, g_curl_runs = 0;

// Answers every GET with the file, then closes.
class FileServer {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
    // thread starts last because run() uses the listener at once.
    explicit FileServer(const std::string& path) : path_(path) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 || ::listen(listener_, 16) != 0) {
            perror("listen");
            exit(1);
        }
        socklen_t n = sizeof s;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&s), &n);
        port_ = ntohs(s.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: stop_ is set before the shutdown wakes the blocked accept, so the loop
    // sees it and ends. The listener is closed only after the join, when the thread can no longer
    // use its descriptor.
    ~FileServer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    // Serves one connection at a time; a second client waits in the listen backlog until the first
    // is done.
    void run() {
        while (!stop_) {
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            // Reads up to the blank line that ends the headers. The request is not parsed, so any
            // path gets the same file.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t r = recv(c, buf, sizeof buf, 0);
                if (r <= 0) break;
                request.append(buf, static_cast<size_t>(r));
            }
            int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            fstat(fd, &st);
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                               "\r\nConnection: close\r\n\r\n";
            send(c, head.data(), head.size(), MSG_NOSIGNAL);
            off_t at = 0;
            // sendfile may send less than asked and moves the offset on by what it sent, so the
            // loop asks for the rest until the file is out or a call fails.
            while (at < st.st_size)
                if (sendfile(c, fd, &at, static_cast<size_t>(st.st_size - at)) <= 0) break;
            close(fd);
            close(c);
        }
    }

    std::string path_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double since_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ZuHttpGetFile(benchmark::State& state) {
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // A new connection object each run, so that connecting counts in our time as it does in
        // curl's.
        zu_HttpConnection h;
        int r = h.getFile(g_url.c_str(), "/dev/null");
        g_ours_ms += since_ms(t0);
        ++g_ours_runs;
        if (r != 0) state.SkipWithError("getFile failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_Curl(benchmark::State& state) {
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // The measured time covers fork, exec and curl's own start as well as the transfer.
        pid_t pid = fork();
        if (pid == 0) {
            execlp("curl", "curl", "-s", "-o", "/dev/null", g_url.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit leaves the exit handlers and buffered output
            // copied from the parent alone, and 127 makes the parent report the run as failed.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        g_curl_ms += since_ms(t0);
        ++g_curl_runs;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// Real time is needed because much of the work happens in the server thread or in a child process,
// which the CPU time of the benchmark's thread leaves out.
BENCHMARK(BM_ZuHttpGetFile)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    const std::string dir = vxbench::makeTempFolder("vx-http-bench");
    if (dir.empty()) return 1;
    std::string path = dir + "/file";
    {
        // 1 MB of random bytes, repeated.
        std::vector<char> block(1 << 20);
        // The fixed seed gives the same file content in every run of the program.
        std::mt19937 gen(1);
        for (char& c : block) c = static_cast<char>(gen());
        FILE* f = fopen(path.c_str(), "wb");
        for (long long n = 0; n < kFileBytes; n += static_cast<long long>(block.size()))
            fwrite(block.data(), 1, block.size(), f);
        fclose(f);
    }
    int status;
    {
        // The inner scope ends the server, and joins its thread, before the file is removed.
        FileServer server(path);
        g_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file";
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        // A filter on the command line can leave one client without runs; the ratio is then not
        // printed, which also avoids a division by zero, and the exit status is 1.
        status = g_ours_runs && g_curl_runs ? 0 : 1;
        if (!status)
            printf("zu_HttpConnection::getFile / curl, 200 MB over loopback: %.2f (%.1f ms / %.1f ms)\n",
                   (g_ours_ms / g_ours_runs) / (g_curl_ms / g_curl_runs), g_ours_ms / g_ours_runs,
                   g_curl_ms / g_curl_runs);
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
    return status;
}
