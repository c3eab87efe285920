// The socket pool's throughput over loopback TCP: 1 GB (VX_POOL_BENCH_BYTES
// overrides it) of 10,240-byte frames from a connection dialled through the
// connect queue to one accepted at a door, both in one pool.
//
//   PoolBackToBack   the pool's rounds run one after the other on this
//                    thread; reported as a ratio to a plain socket copy of
//                    the same bytes over another loopback pair in the same
//                    run (non-blocking send and recv of 10,240 bytes at a
//                    time until each would block), with the CPU seconds per
//                    GB of both
//   PoolTaskThread   the pool as a task of a running task thread, which
//                    sleeps 1 ms after every pass with work; reported as a
//                    ratio to the ceiling the pool's rules give: two frames
//                    per connection per round and one round per pass (so
//                    2 x 10,240 bytes per pass), and, as a second figure,
//                    to two frames per millisecond of the pass pacing
//
// A report, not a gate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/taskthread.h"
#include "net/connectqueue.h"
#include "net/ipaddress.h"
#include "net/packet.h"
#include "net/socketpool.h"
#include "net/tcpconnection.h"
#include "net/tcpdoor.h"
#include "zumin/tcpip.h"

namespace {

constexpr int kFrameBytes = 10240;              // on the wire, header included
constexpr int kBodyBytes = kFrameBytes - 5;      // opcode and payload
constexpr int kQueued = 4;                       // the sender keeps this many queued

int64_t g_bytes = int64_t(1) << 30;
int64_t frames() { return (g_bytes + kFrameBytes - 1) / kFrameBytes; }
int64_t wireBytes() { return frames() * kFrameBytes; }

struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;
    int64_t passes = 0;
    int runs = 0;
};
Figures g_plain, g_pool, g_thread;

double cpuNow() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Keeps kQueued frames in its send queue until it has queued them all.
class Sender : public TCPConnection {
public:
    Sender(uint32_t ipv4, int port, int64_t total) : TCPConnection(ipv4, port, 0xE3), left_(total) {
        std::string payload(kBodyBytes - 1, 'p');
        payload_ = payload;
    }
    bool doTask() override {
        while (left_ > 0 && queuedPackets() < kQueued) {
            auto* p = new TCPPacket(kBodyBytes, 0xE3, false);
            uint8_t opcode = 0x46;
            p->payload().write(&opcode, 1);
            p->payload().write(payload_.data(), unsigned(payload_.size()));
            p->finalize();
            queuePacket(p);
            --left_;
        }
        return TCPConnection::doTask();
    }

private:
    int64_t left_;
    std::string payload_;
};

// Counts the bytes of the frames it is handed.
class Receiver : public TCPConnection {
public:
    Receiver(zu_socket* socket, std::atomic<int64_t>* received)
        : TCPConnection(socket, 0xE3), received_(received) {}
    bool handleMessage(int, zu_file* stream) override {
        received_->fetch_add(int64_t(stream->size()) + 5, std::memory_order_relaxed);
        return true;
    }
    int handleFirstMessage(int opcode, zu_file* stream) override {
        handleMessage(opcode, stream);
        return 1;
    }

private:
    std::atomic<int64_t>* received_;
};

class Door : public TCPDoor {
public:
    explicit Door(std::atomic<int64_t>* received) : TCPDoor(0), received_(received) {}
    Connection* newConnection(zu_socket* socket) override { return new Receiver(socket, received_); }

private:
    std::atomic<int64_t>* received_;
};

// Counts the pool's passes.
class CountingPool : public STSocketPool {
public:
    int doTask(int elapsedMs) override {
        passes.fetch_add(1, std::memory_order_relaxed);
        return STSocketPool::doTask(elapsedMs);
    }
    std::atomic<int64_t> passes{0};
};

// A door and a dialled sender in the pool; true once the sender is in.
bool connectPair(CountingPool& pool, ConnectQueue& queue, std::atomic<int64_t>* received) {
    auto* door = new Door(received);
    if (!door->listen(1000)) return false;
    std::unique_ptr<zu_tcpip_address> local(door->socket()->local_address());
    pool.add(door);
    queue.enqueue(new Sender(0x0100007Fu, local->port(), frames()));
    for (int i = 0; i < 100000 && pool.memberCount() < 3; ++i) pool.doTask(1);
    return pool.memberCount() == 3;
}

void BM_PlainSocketCopy(benchmark::State& state) {
    std::string frame(kFrameBytes, 'p');
    std::string sink(kFrameBytes, 0);
    for (auto _ : state) {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&s), sizeof s);
        ::listen(listener, 1);
        socklen_t n = sizeof s;
        getsockname(listener, reinterpret_cast<sockaddr*>(&s), &n);
        int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(out, reinterpret_cast<sockaddr*>(&s), sizeof s);
        int in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        fcntl(out, F_SETFL, O_NONBLOCK);
        fcntl(in, F_SETFL, O_NONBLOCK);
        const double wall = wallNow(), cpu = cpuNow();
        int64_t sent = 0, got = 0;
        size_t offset = 0;  // into the frame being sent
        while (got < wireBytes()) {
            while (sent < wireBytes()) {
                ssize_t w = send(out, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += w;
                offset = (offset + size_t(w)) % frame.size();
            }
            for (;;) {
                ssize_t r = recv(in, &sink[0], sink.size(), 0);
                if (r <= 0) break;
                got += r;
            }
        }
        g_plain.seconds += wallNow() - wall;
        g_plain.cpuSeconds += cpuNow() - cpu;
        ++g_plain.runs;
        close(out);
        close(in);
    }
    state.SetBytesProcessed(state.iterations() * wireBytes());
}

void BM_PoolBackToBack(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<int64_t> received{0};
        CountingPool pool;
        ConnectQueue queue(&pool);
        if (!connectPair(pool, queue, &received)) {
            state.SkipWithError("no connection");
            return;
        }
        const int64_t before = pool.passes.load();
        const double wall = wallNow(), cpu = cpuNow();
        while (received.load(std::memory_order_relaxed) < wireBytes()) pool.doTask(1);
        g_pool.seconds += wallNow() - wall;
        g_pool.cpuSeconds += cpuNow() - cpu;
        g_pool.passes += pool.passes.load() - before;
        ++g_pool.runs;
    }
    state.SetBytesProcessed(state.iterations() * wireBytes());
}

void BM_PoolTaskThread(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<int64_t> received{0};
        auto pool = std::make_unique<CountingPool>();
        auto queue = std::make_unique<ConnectQueue>(pool.get());
        if (!connectPair(*pool, *queue, &received)) {
            state.SkipWithError("no connection");
            return;
        }
        TaskThread thread;
        thread.addTask(pool.get());
        const int64_t before = pool->passes.load();
        const double wall = wallNow(), cpu = cpuNow();
        thread.start();
        while (received.load(std::memory_order_relaxed) < wireBytes())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double seconds = wallNow() - wall;
        const double cpuSeconds = cpuNow() - cpu;
        thread.stopAndWait();
        g_thread.seconds += seconds;
        g_thread.cpuSeconds += cpuSeconds;
        g_thread.passes += pool->passes.load() - before;
        ++g_thread.runs;
        queue.reset();
        pool.reset();
    }
    state.SetBytesProcessed(state.iterations() * wireBytes());
}

BENCHMARK(BM_PlainSocketCopy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoolBackToBack)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoolTaskThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (const char* b = getenv("VX_POOL_BENCH_BYTES")) g_bytes = std::max<int64_t>(kFrameBytes, atoll(b));
    setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_plain.runs || !g_pool.runs || !g_thread.runs) return 1;
    const double gb = double(wireBytes()) / 1e9;
    const double plain = g_plain.seconds / g_plain.runs;
    const double pool = g_pool.seconds / g_pool.runs;
    printf("%lld frames of %d bytes (%.3f GB) over loopback TCP\n", (long long)frames(), kFrameBytes, gb);
    printf("pool rounds back to back / plain socket copy (throughput): %.2f (%.1f ms / %.1f ms); "
           "CPU s per GB: pool %.2f, plain %.2f; %.2f frames per round\n",
           plain / pool, pool * 1e3, plain * 1e3, g_pool.cpuSeconds / g_pool.runs / gb,
           g_plain.cpuSeconds / g_plain.runs / gb,
           double(frames()) * g_pool.runs / double(g_pool.passes));
    const double perPass = double(wireBytes()) * g_thread.runs / double(g_thread.passes);
    const double perMs = double(wireBytes()) * g_thread.runs / (g_thread.seconds * 1e3);
    printf("task thread / ceiling of two frames per pass: %.2f (%.0f bytes per pass, %lld passes); "
           "/ two frames per ms of pacing: %.2f (%.0f bytes per ms, %.1f s); CPU s per GB %.2f\n",
           perPass / (2.0 * kFrameBytes), perPass, (long long)(g_thread.passes / g_thread.runs),
           perMs / (2.0 * kFrameBytes), perMs, g_thread.seconds / g_thread.runs,
           g_thread.cpuSeconds / g_thread.runs / gb);
    return 0;
}
