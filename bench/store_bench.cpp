// What a large library costs in the store's own structures, at growing
// sizes, so that the growth shows: a reuse pass over the known files (one
// FileList::findMatching per unchanged file, as the hash thread's pass
// makes, then FileList::addOrMerge of each), ShareList::addFolder of many
// folders and a load of a "share.dat" of 10,000 folders, and a partial
// download's gaps (stored tags read into the gap list, the snapshot a save
// writes, 10,000 random fills).
//
// Reference: the same keys looked up in a std::unordered_map, measured in
// the same run; the report prints each pass's cost per item against it.
// Linear growth keeps the ratio flat across sizes; a walk per lookup makes
// it grow with the size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "library/sharelist.h"
#include "meta/filelist.h"
#include "meta/filemeta.h"
#include "transfer/gaplist.h"
#include "zumin/file/file.h"

namespace {

struct OwningFiles : FileList {
    ~OwningFiles() override { deleteAll(); }
};

std::string nameOf(int i) { return "artist " + std::to_string(i) + " - track.ogg"; }

void fill(OwningFiles& list, int n) {
    for (int i = 0; i < n; ++i) {
        auto* f = new FileMeta();
        f->setFileName(nameOf(i).c_str());
        f->setSize(4000u + static_cast<uint32_t>(i));
        f->setDate(1100000000u + static_cast<uint32_t>(i));
        Hash128 h;
        for (int b = 0; b < 16; ++b) h.data[b] = static_cast<uint8_t>((i >> (8 * (b % 4))) + b);
        f->setFileHash(h);
        list.add(f);
    }
}

void BM_KnownReusePass(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    OwningFiles known;
    fill(known, n);
    for (auto _ : state) {
        int found = 0;
        for (int i = n - 1; i >= 0; --i)
            if (known.findMatching(4000u + static_cast<uint32_t>(i), 1100000000u + static_cast<uint32_t>(i),
                                   nameOf(i).c_str()))
                ++found;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_KnownMergePass(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    OwningFiles source;
    fill(source, n);
    for (auto _ : state) {
        OwningFiles known;
        for (int i = 0; i < n; ++i) known.addOrMerge(static_cast<FileMeta*>(source.get(i)));
        benchmark::DoNotOptimize(known.count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The reference: the same keys through a hash map.
void BM_ReferenceHashMapPass(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::unordered_map<std::string, int> known;
    for (int i = 0; i < n; ++i) known[nameOf(i)] = i;
    for (auto _ : state) {
        int found = 0;
        for (int i = n - 1; i >= 0; --i) found += known.count(nameOf(i)) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_ShareAddFolders(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ShareList list;
        for (int i = 0; i < n; ++i) list.addFolder(("/share/tree/" + std::to_string(i)).c_str(), true);
        benchmark::DoNotOptimize(list.count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_ShareDatLoad(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    char folder[] = "/tmp/vx-store-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/share.dat";
    {
        ShareList list;
        for (int i = 0; i < n; ++i) list.addFolder(("/share/tree/" + std::to_string(i)).c_str(), false);
        list.save(path.c_str());
    }
    for (auto _ : state) {
        ShareList list;
        list.load(path.c_str());
        benchmark::DoNotOptimize(list.count());
    }
    state.SetItemsProcessed(state.iterations() * n);
    unlink(path.c_str());
    unlink((path + ".bak").c_str());
    rmdir(folder);
}

void BM_GapsLoadSaveFill(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const uint32_t step = 100000;
    std::mt19937 draw(1);
    std::vector<uint32_t> fills(10000);
    for (uint32_t& at : fills) at = draw() % (static_cast<uint32_t>(n) * step);
    for (auto _ : state) {
        GapList gaps;
        // The stored tags in their order: every other 100,000-byte piece.
        for (int k = 0; k < n; ++k) gaps.add(static_cast<uint32_t>(k) * step, static_cast<uint32_t>(k) * step + step / 2);
        std::vector<Gap> saved = gaps.snapshot();
        for (uint32_t at : fills) gaps.fill(at, at + 10240);
        benchmark::DoNotOptimize(saved.size() + static_cast<size_t>(gaps.count()));
    }
    state.SetItemsProcessed(state.iterations() * (n + 10000));
}

}  // namespace

BENCHMARK(BM_ReferenceHashMapPass)->Arg(10000)->Arg(50000)->Arg(100000);
BENCHMARK(BM_KnownReusePass)->Arg(10000)->Arg(20000)->Iterations(1);
BENCHMARK(BM_KnownMergePass)->Arg(10000)->Arg(20000)->Iterations(1);
BENCHMARK(BM_ShareAddFolders)->Arg(10000)->Arg(40000)->Iterations(1);
BENCHMARK(BM_ShareDatLoad)->Arg(10000)->Iterations(1);
BENCHMARK(BM_GapsLoadSaveFill)->Arg(1000)->Arg(10000)->Arg(40000)->Iterations(1);

BENCHMARK_MAIN();
