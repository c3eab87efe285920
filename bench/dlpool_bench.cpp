// One task-thread pass of the download pool (DLPool::doTask) over N
// downloads, each downloading with 200 sources (doubles that answer at
// once, so only the pool's and the downloads' own work is timed) and a
// partial file of the folder layout in a temporary folder. Every pass is
// handed 50 ms, the task thread's idle pause, so the batched source ticks,
// the round-robin connection turn and the hash-list requests all come
// round as they do in a running client.
//
//   PoolPass/N   N = 10, 100 (the case the numbers are quoted for), 1000
//                downloads; reported as a ratio ("x_plain_walk") to a
//                plain walk over the same N x 200 sources in the same run
//                (one virtual call each, the least any pass over them
//                costs)
//
// At the end the growth from 10 to 100 and from 100 to 1,000 downloads
// (time per pass over time per pass; 10 means linear). A report, not a
// gate.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/download_states.h"
#include "transfer/filesource.h"
#include "transfer/transferprefs.h"

namespace {

constexpr int kSources = 200;
constexpr int kElapsedMs = 50;
constexpr uint32_t kFileSize = 3 * kPartSize + 12345;

class QuietSource : public FileSourceInterface {
public:
    bool tick(int elapsedMs) override {
        ticks_ += elapsedMs;
        return true;
    }
    int ticks_ = 0;
};

struct Fixture {
    explicit Fixture(int downloads) {
        char pattern[] = "/tmp/vx-dlpool-bench-XXXXXX";
        folder = mkdtemp(pattern);
        TransferPrefs::instance().setTempFolder((folder + "/temp").c_str());
        for (int i = 0; i < downloads; ++i) {
            FileMeta record;
            Hash128 h;
            h.data[0] = static_cast<uint8_t>(i);
            h.data[1] = static_cast<uint8_t>(i >> 8);
            h.data[15] = 0x42;
            record.setFileHash(h);
            record.setSize(kFileSize);
            record.setFileName(("bench-" + std::to_string(i) + ".bin").c_str());
            auto* d = new VnlDownload();
            d->retain();
            if (!d->create(&record, "", nullptr)) {
                d->release();
                continue;
            }
            d->setState(new DLS_Downloading(d));
            for (int s = 0; s < kSources; ++s) {
                auto* source = new QuietSource;
                d->sources().append(source);
                all.push_back(source);
            }
            pool.downloads().append(d);
        }
        pool.saveTimerMs = 1 << 30;
        pool.diskCheckTimerMs = 1 << 30;
    }
    ~Fixture() {
        while (pool.downloads().count() > 0) static_cast<Download*>(pool.downloads().removeAt(0))->release();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string folder;
    DLPool pool;
    std::vector<FileSourceInterface*> all;  // owned by their downloads
};

// The least a pass over the sources costs: one virtual call each.
int plainWalk(std::vector<FileSourceInterface*>& sources) {
    int alive = 0;
    for (FileSourceInterface* s : sources) alive += s->tick(kElapsedMs) ? 1 : 0;
    return alive;
}

void BM_PoolPass(benchmark::State& state) {
    const int downloads = static_cast<int>(state.range(0));
    Fixture f(downloads);
    vxbench::runAgainst(state, 0, "x_plain_walk", [&] { return f.pool.doTask(kElapsedMs); },
                        [&] { return plainWalk(f.all); });
    state.counters["downloads"] = downloads;
}

BENCHMARK(BM_PoolPass)->UseManualTime()->Unit(benchmark::kMicrosecond)->Arg(10)->Arg(100)->Arg(1000);

// Keeps each run's time per pass.
class PassRecorder : public vxbench::Recorder {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                perPass[r.run_name.args] = r.GetAdjustedRealTime();
        Recorder::ReportRuns(runs);
    }
    std::map<std::string, double> perPass;  // by argument text, in the report's unit
};

} // namespace

int main(int argc, char** argv) {
    TagIdTable::build();
    MetaTagNameMap::fill();
    benchmark::Initialize(&argc, argv);
    PassRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    auto at = [&](const char* n) {
        auto it = recorder.perPass.find(n);
        return it == recorder.perPass.end() ? 0.0 : it->second;
    };
    if (at("10") > 0 && at("100") > 0)
        printf("growth 10 -> 100 downloads: x%.2f per pass (10 is linear)\n", at("100") / at("10"));
    if (at("100") > 0 && at("1000") > 0)
        printf("growth 100 -> 1000 downloads: x%.2f per pass (10 is linear)\n", at("1000") / at("100"));
    benchmark::Shutdown();
    return 0;
}
