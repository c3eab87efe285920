// The cost of one socket-pool round at 1,000 to 8,000 members, every one of
// them ready: idle TCP connections over local stream pairs, which are
// always writable, so that each round polls the whole set and every member
// asks for its readiness. Reported as a ratio to the reference: one bare
// poll() of the same descriptors and a walk over the results, measured
// alternately in the same run. A round that grew with the square of its
// members would show a ratio that grows eightfold from 1,000 to 8,000; a
// round that finds each member's readiness in constant time keeps it flat.
//
// Each member needs two descriptors; the soft limit on open files is raised
// to the hard one, and a size that does not fit is skipped.
//
// A report, not a gate.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "bench/bench_support.h"
#include "net/ipaddress.h"
#include "net/socketpool.h"
#include "net/tcpconnection.h"
#include "zumin/tcpip.h"

namespace {

bool raiseFileLimit(rlim_t wanted) {
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    if (r.rlim_cur >= wanted) return true;
    if (r.rlim_max < wanted) return false;
    r.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

void BM_PoolRound(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    if (!raiseFileLimit(rlim_t(2 * members + 256))) {
        state.SkipWithError("not enough descriptors");
        return;
    }
    if (!tcpipProtocol()) setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));
    std::vector<int> far;  // the other ends, kept open
    std::vector<pollfd> reference;
    {
        STSocketPool pool;
        for (int i = 0; i < members; ++i) {
            int ends[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
                state.SkipWithError("socketpair");
                break;
            }
            auto* s = new zu_tcpip_sock(ends[0], zu_tcpip_sock::kStream);
            s->set_blocking(false);
            pool.add(new TCPConnection(s, 0xE3));
            far.push_back(ends[1]);
            reference.push_back(pollfd{ends[0], POLLIN | POLLOUT, 0});
        }
        pool.processPending();
        double ours = 0, theirs = 0;
        for (auto _ : state) {
            auto t0 = vxbench::Clock::now();
            benchmark::DoNotOptimize(pool.doTask(1));
            auto t1 = vxbench::Clock::now();
            int ready = ::poll(reference.data(), reference.size(), 100);
            int seen = 0;
            for (const pollfd& p : reference) seen += (p.revents & POLLOUT) ? 1 : 0;
            benchmark::DoNotOptimize(ready + seen);
            auto t2 = vxbench::Clock::now();
            ours += vxbench::seconds(t0, t1);
            theirs += vxbench::seconds(t1, t2);
            state.SetIterationTime(vxbench::seconds(t0, t1));
        }
        state.counters["members"] = members;
        state.counters["round_ms"] = state.iterations() ? 1000 * ours / double(state.iterations()) : 0;
        state.counters["ratio_to_bare_poll"] = theirs > 0 ? ours / theirs : 0;
    }  // the pool closes its members' ends
    for (int fd : far) close(fd);
}

BENCHMARK(BM_PoolRound)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
