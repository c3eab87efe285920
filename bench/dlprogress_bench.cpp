// CPU time of the crumb table's two hot operations on a 4 GiB download:
// 8,830 crumbs of 486,400 bytes (442 parts), weighted by 30 sources that
// each offer a random 60 % of the crumbs.
//
// changeWeight moves the weights of a bitmap's crumbs and re-sorts the
// order; it is reported against a full std::stable_sort of the 8,830 sort
// keys ("x_full_sort": our time over the sort's). pickBlock walks the order
// to the first crumb the peer has; it is reported against the same walk
// over plain arrays ("x_bare_walk"). Both references run interleaved with
// ours in the same run; all times are the thread's CPU time.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "base/boolarray.h"
#include "meta/filemeta.h"
#include "transfer/dlprogress.h"
#include "transfer/download.h"
#include "transfer/partialfile.h"
#include "zumin/random.h"

namespace {

constexpr unsigned kCrumbs = 8830;
constexpr uint32_t kSize = kCrumbs * kCrumbSize;  // 4,294,912,000 bytes
constexpr uint32_t kRequest = 184320;             // a source's block limit

double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

class QuietDownload : public Download {
public:
    void pause() override {}
};

// Bits from flags (non-zero: set).
std::unique_ptr<BoolArray> bitmap(const std::vector<char>& flags) {
    return std::make_unique<BoolArray>(flags.data(), static_cast<unsigned>(flags.size()));
}

std::vector<char> randomFlags(std::mt19937& rng, int percent) {
    std::vector<char> flags(kCrumbs);
    for (char& f : flags) f = int(rng() % 100) < percent;
    return flags;
}

// One download's table over a whole-file gap, weighted by its sources.
struct Table {
    Table() : partial(new PartialFile(&download)) {
        partial->retain();
        FileMeta record;
        record.setSize(kSize);
        partial->setupFromMeta(&record);
        partial->add(0, kSize);
        zu_seed_random(7);
        progress.setup(partial);
        std::mt19937 rng(11);
        weights.assign(kCrumbs, 0);
        for (int source = 0; source < 30; ++source) {
            std::vector<char> flags = randomFlags(rng, 60);
            for (unsigned i = 0; i < kCrumbs; ++i) weights[i] += flags[i];
            progress.changeWeight(*bitmap(flags), 1);
        }
    }
    ~Table() { partial->release(); }

    QuietDownload download;
    PartialFile* partial;
    DLProgress progress;
    std::vector<int> weights;  // the sources' sums, for the references
};

// The reference of changeWeight: every crumb's key sorted from a shuffled
// order, as a table rebuilt from scratch would sort them.
struct FullSort {
    explicit FullSort(const std::vector<int>& weights) {
        std::mt19937 rng(5);
        for (unsigned i = 0; i < kCrumbs; ++i) {
            uint64_t key = (uint64_t(i != 0) << 62) | (uint64_t(i != kCrumbs - 1) << 61) |
                           (uint64_t(weights[i]) << 20) | kCrumbSize;
            shuffled.push_back({key, i});
        }
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
    }
    unsigned run() {
        work = shuffled;
        std::stable_sort(work.begin(), work.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return work[0].second;
    }
    std::vector<std::pair<uint64_t, unsigned>> shuffled, work;
};

// changeWeight with a bitmap of range(0) percent of the crumbs, raising
// and lowering in turn so that the weights stay where the sources put them.
void BM_ChangeWeight(benchmark::State& state) {
    Table table;
    std::mt19937 rng(3);
    std::unique_ptr<BoolArray> bits = bitmap(randomFlags(rng, static_cast<int>(state.range(0))));
    FullSort reference(table.weights);
    double mine = 0, theirs = 0;
    int delta = 1;
    for (auto _ : state) {
        double t0 = cpuSeconds();
        table.progress.changeWeight(*bits, delta);
        double t1 = cpuSeconds();
        benchmark::DoNotOptimize(reference.run());
        double t2 = cpuSeconds();
        delta = -delta;
        mine += t1 - t0;
        theirs += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    state.counters["x_full_sort"] = theirs > 0 ? mine / theirs : 0;
}

// changeWeight2 on one random crumb: a peer announcing one more crumb.
void BM_ChangeWeightOneCrumb(benchmark::State& state) {
    Table table;
    std::mt19937 rng(4);
    FullSort reference(table.weights);
    double mine = 0, theirs = 0;
    for (auto _ : state) {
        unsigned crumb = rng() % kCrumbs;
        double t0 = cpuSeconds();
        table.progress.changeWeight2(crumb, 1);
        table.progress.changeWeight2(crumb, -1);
        double t1 = cpuSeconds();
        benchmark::DoNotOptimize(reference.run());
        double t2 = cpuSeconds();
        mine += t1 - t0;
        theirs += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    state.counters["x_full_sort"] = theirs > 0 ? mine / theirs : 0;
}

// 64 picks of at most 184,320 bytes for a peer that has range(0) percent
// of the crumbs (0: only the ten least preferred ones, so every pick walks
// nearly the whole order), given back afterwards outside the timing.
void BM_PickBlock(benchmark::State& state) {
    Table table;
    std::mt19937 rng(6);
    std::vector<char> flags;
    if (state.range(0) == 0) {
        // The least preferred crumbs: the ones the sources offer most.
        std::vector<unsigned> byWeight(kCrumbs);
        for (unsigned i = 0; i < kCrumbs; ++i) byWeight[i] = i;
        std::stable_sort(byWeight.begin(), byWeight.end(),
                         [&](unsigned a, unsigned b) { return table.weights[a] > table.weights[b]; });
        flags.assign(kCrumbs, 0);
        for (int k = 0; k < 10; ++k) flags[byWeight[k]] = 1;
    } else {
        flags = randomFlags(rng, static_cast<int>(state.range(0)));
    }
    std::unique_ptr<BoolArray> bits = bitmap(flags);

    // The reference walk: the same order over plain arrays, to the first
    // crumb the peer has.
    std::vector<unsigned> order(kCrumbs);
    for (unsigned i = 0; i < kCrumbs; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](unsigned a, unsigned b) { return table.weights[a] < table.weights[b]; });
    std::vector<bool> has(flags.begin(), flags.end());
    auto bareWalk = [&] {
        for (unsigned c : order)
            if (table.weights[c] >= 0 && has[c]) return c;
        return kCrumbs;
    };

    constexpr int kPicks = 64;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    double mine = 0, theirs = 0;
    for (auto _ : state) {
        blocks.clear();
        double t0 = cpuSeconds();
        for (int n = 0; n < kPicks; ++n) {
            uint32_t s, e;
            if (table.progress.pickBlock(*bits, s, e, kRequest)) blocks.push_back({s, e});
        }
        double t1 = cpuSeconds();
        for (int n = 0; n < kPicks; ++n) benchmark::DoNotOptimize(bareWalk());
        double t2 = cpuSeconds();
        for (const auto& b : blocks) table.progress.releaseRange(b.first, b.second);
        mine += t1 - t0;
        theirs += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    state.SetItemsProcessed(state.iterations() * kPicks);
    state.counters["x_bare_walk"] = theirs > 0 ? mine / theirs : 0;
}

BENCHMARK(BM_ChangeWeight)->UseManualTime()->Unit(benchmark::kMicrosecond)->Arg(1)->Arg(50)->Arg(100);
BENCHMARK(BM_ChangeWeightOneCrumb)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PickBlock)->UseManualTime()->Unit(benchmark::kMicrosecond)->Arg(100)->Arg(5)->Arg(0);

} // namespace

BENCHMARK_MAIN();
