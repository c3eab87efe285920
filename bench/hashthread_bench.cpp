// Hashing shared folders on the hash thread, against rhash.
//
// - BM_HashFolderUnpaced: a folder of 8 files of 128 MiB (1 GiB, written
//   once into the temporary folder and read from the page cache) is queued
//   on a hash thread whose pauses do not sleep, for a store that knows none
//   of the files; the pass is timed to its end. Each iteration is followed
//   by `rhash --ed2k` over the same files; "x_rhash" is our throughput over
//   rhash's, "rhash_agrees" whether every file hash matched.
// - BM_HashFilePaced: one file of 32 MiB with the default pacing (a pause of
//   20 ms before every crumb of 486,400 bytes); its rate is what a large
//   library is hashed at while the client runs.
// The ratio and the paced rate are printed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "base/taskthread.h"
#include "bench/bench_support.h"
#include "library/hashthread.h"
#include "library/localstore.h"
#include "meta/filemeta.h"

namespace {

constexpr unsigned kFiles = 8;
constexpr unsigned kFileBytes = 128u << 20;
constexpr unsigned kPacedBytes = 32u << 20;

using vxbench::Clock;
using vxbench::runChild;
using vxbench::seconds;

bool writeFile(const std::string& path, unsigned bytes, unsigned seed) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<uint8_t> block(1 << 20);
    bool ok = true;
    for (unsigned off = 0; ok && off < bytes; off += static_cast<unsigned>(block.size())) {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<uint8_t>(((off + i) * 2654435761u) >> 24 ^ (off >> 20) ^ seed);
        ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    close(fd);
    return ok;
}

// The bench folders, made once, removed at exit.
class BenchFolders {
public:
    BenchFolders() {
        root_ = vxbench::makeTempFolder("vx-hash-bench");
        if (root_.empty()) return;
        library_ = root_ + "/library";
        paced_ = root_ + "/paced";
        bool ok = mkdir(library_.c_str(), 0755) == 0 && mkdir(paced_.c_str(), 0755) == 0;
        for (unsigned i = 0; ok && i < kFiles; ++i) {
            std::string file = library_ + "/file" + std::to_string(i) + ".bin";
            ok = writeFile(file, kFileBytes, i);
            files_.push_back(file);
        }
        ok = ok && writeFile(paced_ + "/paced.bin", kPacedBytes, 99);
        if (!ok) library_.clear();
    }
    ~BenchFolders() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    bool ready() const { return !library_.empty(); }
    const std::string& library() const { return library_; }
    const std::string& paced() const { return paced_; }
    const std::vector<std::string>& files() const { return files_; }

private:
    std::string root_, library_, paced_;
    std::vector<std::string> files_;
};

BenchFolders& folders() {
    static BenchFolders f;
    return f;
}

class NoPause : public TaskPacer {
public:
    void sleep_ms(int) override {}
};

// One pass of a hash thread over the folder for a store that knows none of
// its files, to the end of its last message (this thread runs the
// application's queue); answers the known records' hashes by file name.
std::map<std::string, std::string> hashPass(HashThread& thread, const std::string& folder) {
    BCPAccessGateway store(nullptr, &thread);
    MessageQ& queue = Application::current()->messageQueue();
    thread.queueFolder(zu_str(folder.c_str()), &store);
    while (!thread.allHashed() || queue.count() > 0) {
        if (queue.count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        queue.doTask(0);
    }
    std::map<std::string, std::string> hashes;
    zu_mutex_guard hold(store.knownMutex());
    for (int i = 0; i < store.knownFiles().count(); ++i) {
        FileMeta* m = static_cast<FileMeta*>(store.knownFiles().get(i));
        hashes[m->fileName()] = m->fileHash().toHexString();
    }
    return hashes;
}

void BM_HashFolderUnpaced(benchmark::State& state) {
    BenchFolders& f = folders();
    if (!f.ready()) {
        state.SkipWithError("could not write the bench files");
        return;
    }
    NoPause unpaced;
    HashThread thread(&unpaced);
    double ours = 0, theirs = 0;
    bool same = true;
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::map<std::string, std::string> hashes = hashPass(thread, f.library());
        auto t1 = Clock::now();
        std::vector<std::string> argv{"rhash", "--ed2k", "--printf=%{ed2k} %f\\n"};
        argv.insert(argv.end(), f.files().begin(), f.files().end());
        std::string out;
        int rc = runChild(argv, &out);
        auto t2 = Clock::now();
        if (rc != 0 || hashes.size() != kFiles) {
            state.SkipWithError("hashing failed or rhash did not run");
            break;
        }
        std::istringstream lines(out);
        std::string digest, name;
        while (lines >> digest >> name) same = same && hashes[name] == digest;
        ours += seconds(t0, t1);
        theirs += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
    state.counters["x_rhash"] = ours > 0 ? theirs / ours : 0;
    state.counters["rhash_agrees"] = same ? 1 : 0;
}

void BM_HashFilePaced(benchmark::State& state) {
    BenchFolders& f = folders();
    if (!f.ready()) {
        state.SkipWithError("could not write the bench files");
        return;
    }
    HashThread thread;  // the default pacing
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::map<std::string, std::string> hashes = hashPass(thread, f.paced());
        state.SetIterationTime(seconds(t0, Clock::now()));
        if (hashes.size() != 1) {
            state.SkipWithError("hashing failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacedBytes);
}

BENCHMARK(BM_HashFolderUnpaced)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashFilePaced)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Takes the messages the hash thread posts.
    Application app(nullptr, nullptr);
    vxbench::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    printf("\nhash thread, unpaced, 1 GiB in %u files: %.2f x the throughput of rhash --ed2k\n", kFiles,
           recorder.counter("x_rhash"));
    auto paced = recorder.rates.find("BM_HashFilePaced");
    if (paced != recorder.rates.end())
        printf("hash thread, default pacing (%d ms a crumb): %.1f MB/s\n", HashThread::kStepPauseMs,
               paced->second / 1e6);
    return 0;
}
