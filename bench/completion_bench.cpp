// Completing a 1 GiB download in the part-folder layout, against cat and
// rhash.
//
// BM_CompletePartFolder: 111 part files of a 1 GiB file (read from the page
// cache) are joined, hashed and moved by CompPartialFile::complete. The
// reference, timed in the same iteration, is `cat` of the same parts into
// one file followed by `rhash --ed2k` of it. "x_reference" is our time over
// the reference's; "peak_extra_MiB" the most free space the file system
// lost while we completed, sampled every millisecond (a join needs about one
// part more than the parts themselves; other writers on the machine add
// noise).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/filehash.h"
#include "bench/bench_support.h"
#include "meta/filemeta.h"
#include "transfer/download.h"
#include "transfer/partfolder.h"
#include "transfer/transferprefs.h"

// Measures how long a finished 1 GiB download takes to complete from its part files, and how much
// disk space that uses meanwhile, against child processes doing the same join and hash. One set of
// pristine parts and their file hash is built on first use and shared by every iteration. Each
// iteration copies those parts into a fresh download's folder, completes it while a second thread
// samples free space, then runs the reference on the pristine parts. Set-up, clean-up and the
// reference run with the benchmark's timer paused.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFileBytes = 1u << 30;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Runs argv without a shell, its output into outPath (or /dev/null).
int runChild(const std::vector<std::string>& args, const std::string& outPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is opened in the child only, so this program's own output stays where it was.
    // Standard error is inherited, so complaints from cat or rhash remain visible.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and counts as -1, like one that could not be
    // started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint64_t freeBytes(const std::string& path) {
    struct statvfs st;
    // 0 also stands for a failed query; the sampler skips such readings so that they don't pass
    // for a full disk.
    if (statvfs(path.c_str(), &st) != 0) return 0;
    // Widened before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes, more
    // than 32 bits hold.
    return uint64_t(st.f_bavail) * st.f_frsize;
}

class NoDownload : public Download {
public:
    void pause() override {}
};

// Lets unique_ptr drop a reference instead of deleting; it pairs with the retain() that follows
// construction.
struct Release {
    void operator()(PartialFile* p) const { p->release(); }
};

// The pristine part files, made once, removed at exit.
class BenchFiles {
public:
    BenchFiles() {
        root = vxbench::makeTempFolder("vx-completion-bench");
        if (root.empty()) return;
        fs::create_directories(root + "/pristine");
        fs::create_directories(root + "/temp");
        fs::create_directories(root + "/incoming");
        std::vector<uint8_t> block(kPartSize);
        for (uint32_t k = 0; uint64_t(k) * kPartSize < kFileBytes; ++k) {
            uint32_t start = k * kPartSize;
            uint32_t len = std::min<uint32_t>(kPartSize, kFileBytes - start);
            // Each byte depends on its offset in the whole file, not in its part, so parts differ.
            // The product wraps at 32 bits and its top byte is kept: offset 1 gives 158, offset 2
            // gives 60.
            for (uint32_t i = 0; i < len; ++i) block[i] = static_cast<uint8_t>(((start + i) * 2654435761u) >> 24);
            std::string path = root + "/pristine/1." + std::to_string(k + 1) + ".part";
            FILE* f = fopen(path.c_str(), "wb");
            if (!f || fwrite(block.data(), 1, len, f) != len) return;
            fclose(f);
            parts.push_back(path);
        }
        std::string whole = root + "/whole.bin";
        std::vector<std::string> cat{"cat"};
        cat.insert(cat.end(), parts.begin(), parts.end());
        // The hash is taken over the joined parts, so it is the one a correct completion has to
        // arrive at.
        if (runChild(cat, whole) != 0 || !md4FileChunks(&hash, whole.c_str(), kPartKiB, nullptr)) return;
        fs::remove(whole);
        // Set last, so any early return above leaves ok false and the benchmark is skipped.
        ok = true;
    }
    ~BenchFiles() {
        if (!root.empty()) fs::remove_all(root);
    }
    std::string root;
    std::vector<std::string> parts;
    Hash128 hash;
    bool ok = false;
};

BenchFiles& files() {
    static BenchFiles f;
    return f;
}

void BM_CompletePartFolder(benchmark::State& state) {
    BenchFiles& f = files();
    if (!f.ok) {
        state.SkipWithError("could not make the part files");
        return;
    }
    TransferPrefs::instance().setTempFolder((f.root + "/temp").c_str());
    TransferPrefs::instance().setIncomingFolder((f.root + "/incoming").c_str());
    NoDownload download;
    double ours = 0, reference = 0;
    uint64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FileMeta record;
        record.setFileName("film.bin");
        record.setSize(kFileBytes);
        record.setFileHash(f.hash);
        // Declared after download, so it is released first on every way out of the iteration,
        // while the download it points to still exists.
        std::unique_ptr<CompPartialFile, Release> p(new CompPartialFile(&download));
        p->retain();
        if (!p->create(&record, (f.root + "/incoming").c_str(), nullptr)) {
            state.SkipWithError("create failed");
            return;
        }
        std::string folder = p->downloadFolder().c_str();
        // Copies, not links: a deleted part must free its room.
        for (size_t k = 0; k < f.parts.size(); ++k)
            fs::copy_file(f.parts[k], folder + "/1." + std::to_string(k + 1) + ".part",
                          fs::copy_options::overwrite_existing);
        p->fill(0, kFileBytes);
        p->setState(PartialFile::kCompleting);
        uint64_t before = freeBytes(folder);
        std::atomic<bool> done{false};
        std::atomic<uint64_t> lowest{before};
        std::thread sampler([&] {
            while (!done.load()) {
                uint64_t now = freeBytes(folder);
                // Only this thread writes lowest, so a separate load and store are enough.
                if (now && now < lowest.load()) lowest.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        state.ResumeTiming();

        // Both sides are timed with this wall clock, which also covers work done in child
        // processes.
        Clock::time_point t0 = Clock::now();
        bool completed = p->complete();
        Clock::time_point t1 = Clock::now();

        state.PauseTiming();
        done = true;
        // Joined before any return below, since destroying a joinable thread ends the program.
        sampler.join();
        if (!completed) {
            state.SkipWithError("completion failed");
            return;
        }
        ours += seconds(t0, t1);
        // The test keeps the unsigned difference from wrapping. With 5000 MiB free before and 4990
        // at the lowest, the peak is 10 MiB; the largest over all iterations is kept.
        peak = std::max<uint64_t>(peak, before > lowest ? before - lowest : 0);
        fs::remove(f.root + "/incoming/film.bin");

        std::string joined = f.root + "/reference.bin";
        std::vector<std::string> cat{"cat"};
        cat.insert(cat.end(), f.parts.begin(), f.parts.end());
        Clock::time_point r0 = Clock::now();
        int rc = runChild(cat, joined);
        // Or-ing the statuses leaves rc non-zero if either command failed.
        rc |= runChild({"rhash", "--ed2k", joined}, "");
        Clock::time_point r1 = Clock::now();
        fs::remove(joined);
        if (rc != 0) {
            state.SkipWithError("cat or rhash failed");
            return;
        }
        reference += seconds(r0, r1);
        state.ResumeTiming();
    }
    state.counters["x_reference"] = reference > 0 ? ours / reference : 0;
    state.counters["peak_extra_MiB"] = double(peak) / (1 << 20);
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
    printf("completion of 1 GiB in part files: %.2f x the time of cat + rhash --ed2k; peak extra disk %.1f MiB\n",
           reference > 0 ? ours / reference : 0.0, double(peak) / (1 << 20));
}
// The count is fixed because every iteration moves several GiB; the ratio is taken over the sums
// of all three.
BENCHMARK(BM_CompletePartFolder)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
