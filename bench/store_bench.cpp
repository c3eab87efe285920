// What a large library costs the store, at growing sizes, so that the growth
// shows (the costs should grow with the work, not with its square):
//
// - BM_SecondStart/N: a store's load and hash pass over N unchanged shared
//   files (1 byte each, in one folder), with a "known.met" and a
//   "share.dat" written beforehand, in-process until the hash thread's
//   last message ran; its CPU time ("cpu_s") and wall time, and how many
//   of the files the pass opened ("files_read": none should be).
// - BM_AddFolderTree/N: ShareList::addFolder of the N folders of a tree,
//   each checked against the folders already listed.
// - BM_LoadShareDat/N: ShareList::load of a "share.dat" of N folders.
// - BM_PartialGaps/N: a partial file whose metadata holds N gaps: its load
//   (the gap tags read into the gap list), a save (tags, record, files
//   synced) and 10,000 random fills of 10,240 bytes.
//
// Reference: BM_HashMapPass/N, the same N keys looked up in a
// std::unordered_map in the same run. At the end each benchmark's time per
// item at its largest size is printed over its time per item at its
// smallest: about 1 for linear growth (the hash map's own ratio shows what
// the cache adds), the size ratio itself for quadratic. The targets
// (reported, not gated): linear growth, at most 2 s of CPU for 100,000
// unchanged files, and no read of an unchanged file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/application.h"
#include "base/taskthread.h"
#include "bench/bench_support.h"
#include "library/hashthread.h"
#include "library/localstore.h"
#include "library/sharelist.h"
#include "meta/filelist.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "transfer/partialfile.h"
#include "transfer/transferprefs.h"
#include "zumin/file/file.h"
#include "zumin/file/linux/open.h"

namespace {

using vxbench::Clock;
using vxbench::seconds;

constexpr uint32_t kDate = 1500000000u;

double cpuSeconds() {
    struct rusage use;
    getrusage(RUSAGE_SELF, &use);
    return use.ru_utime.tv_sec + use.ru_stime.tv_sec + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

std::string tempRoot(const char* what) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx-store-bench-" + what + "-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back(0);
    return mkdtemp(name.data()) ? std::string(name.data()) : std::string();
}

struct OwningFiles : FileList {
    ~OwningFiles() override { deleteAll(); }
};

class NoPause : public TaskPacer {
public:
    void sleep_ms(int) override {}
};

// Counts the opens of files below one folder.
std::atomic<int> libraryOpens{0};
std::string libraryPrefix;
zu_unix_file_class* countingOpen(const char* path, int) {
    if (path && !libraryPrefix.empty() && std::string(path).compare(0, libraryPrefix.size(), libraryPrefix) == 0)
        ++libraryOpens;
    return nullptr;  // the open itself goes on as usual
}

// A settings folder with known.met and share.dat for n unchanged files.
std::string secondStartFolder(int n) {
    std::string root = tempRoot("start");
    if (root.empty()) return root;
    std::string library = root + "/library";
    mkdir(library.c_str(), 0755);
    OwningFiles known;
    for (int i = 0; i < n; ++i) {
        std::string name = "file " + std::to_string(i) + ".ogg";
        std::string path = library + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || write(fd, "x", 1) != 1) return std::string();
        close(fd);
        struct utimbuf times {static_cast<time_t>(kDate), static_cast<time_t>(kDate)};
        utime(path.c_str(), &times);
        auto* f = new FileMeta();
        f->setFileName(name.c_str());
        f->setSize(1);
        f->setDate(kDate);
        Hash128 h;
        for (int b = 0; b < 16; ++b) h.data[b] = static_cast<uint8_t>((i >> (8 * (b % 4))) + b);
        f->setFileHash(h);
        f->setPath(path.c_str());
        known.add(f);
    }
    known.saveFile((root + "/known.met").c_str(), false);
    ShareList shares;
    shares.addFolder(library.c_str(), false);
    shares.save((root + "/share.dat").c_str());
    return root;
}

void BM_SecondStart(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string root = secondStartFolder(n);
    if (root.empty()) {
        state.SkipWithError("could not write the library");
        return;
    }
    char here[4096];
    if (!getcwd(here, sizeof here) || chdir(root.c_str()) != 0) {
        state.SkipWithError("no settings folder");
        return;
    }
    libraryPrefix = root + "/library/";
    zu_open_before = countingOpen;
    NoPause unpaced;
    HashThread thread(&unpaced);
    MessageQ& queue = Application::current()->messageQueue();
    double cpu = 0;
    int shared = 0;
    for (auto _ : state) {
        libraryOpens = 0;
        const double cpu0 = cpuSeconds();
        auto t0 = Clock::now();
        {
            BCPAccessGateway store(nullptr, &thread);
            store.load();
            while (!thread.allHashed() || queue.count() > 0) {
                if (queue.count() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                queue.doTask(0);
            }
            shared = store.sharedFiles().count();
        }
        state.SetIterationTime(seconds(t0, Clock::now()));
        cpu += cpuSeconds() - cpu0;
    }
    zu_open_before = nullptr;
    if (chdir(here) != 0) state.SkipWithError("could not go back");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.counters["files_read"] = libraryOpens.load();
    state.counters["shared"] = shared;
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_HashMapPass(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::unordered_map<std::string, int> known;
    for (int i = 0; i < n; ++i) known["file " + std::to_string(i) + ".ogg"] = i;
    for (auto _ : state) {
        int found = 0;
        for (int i = n - 1; i >= 0; --i) found += known.count("file " + std::to_string(i) + ".ogg") ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// "/share/tree/a/b/c" style paths: a tree 4 deep, 40,000 folders for
// n = 40,000.
std::vector<std::string> treePaths(int n) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        out.push_back("/share/tree/" + std::to_string(i / 1000) + "/" + std::to_string(i / 100 % 10) + "/" +
                      std::to_string(i % 100));
    return out;
}

void BM_AddFolderTree(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> paths = treePaths(n);
    for (auto _ : state) {
        ShareList list;
        for (const std::string& p : paths) list.addFolder(p.c_str(), true);
        benchmark::DoNotOptimize(list.count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_LoadShareDat(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string root = tempRoot("share");
    if (root.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = root + "/share.dat";
    {
        ShareList list;
        for (const std::string& p : treePaths(n)) list.addFolder(p.c_str(), false);
        list.save(path.c_str());
    }
    for (auto _ : state) {
        ShareList list;
        list.load(path.c_str());
        benchmark::DoNotOptimize(list.count());
    }
    state.SetItemsProcessed(state.iterations() * n);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

struct Release {
    void operator()(PartialFile* p) const { p->release(); }
};

void BM_PartialGaps(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const uint32_t step = 100000;  // bytes: a gap of half of every step
    const uint32_t size = static_cast<uint32_t>(n) * step;
    const std::string root = tempRoot("gaps");
    if (root.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    TransferPrefs::instance().setTempFolder(root.c_str());
    TransferPrefs::instance().setIncomingFolder(root.c_str());
    // The stored record: its gap tags, and a data file of its size.
    FileMeta stored;
    stored.setFileName("large.bin");
    stored.setSize(size);
    for (int k = 0; k < n; ++k) {
        int32_t s = static_cast<int32_t>(static_cast<uint32_t>(k) * step), e = s + static_cast<int32_t>(step / 2);
        stored.addTag(MetaTag::makeTag(MetaTag::kInt, ("\x09" + std::to_string(k)).c_str(), &s));
        stored.addTag(MetaTag::makeTag(MetaTag::kInt, ("\x0A" + std::to_string(k)).c_str(), &e));
    }
    stored.setPath((root + "/1.part.met").c_str());
    if (truncate((root + "/1.part").c_str(), size) != 0) {
        int fd = open((root + "/1.part").c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) close(fd);
        if (truncate((root + "/1.part").c_str(), size) != 0) state.SkipWithError("no data file");
    }
    std::mt19937 draw(1);
    std::vector<uint32_t> fills(10000);
    for (uint32_t& at : fills) at = draw() % (size - 10240);
    double loadS = 0, saveS = 0, fillS = 0;
    for (auto _ : state) {
        FileMeta record(stored);
        std::unique_ptr<PartialFile, Release> p(new PartialFile());
        p->retain();
        auto t0 = Clock::now();
        bool loaded = p->load(&record);
        auto t1 = Clock::now();
        bool saved = p->save(nullptr);
        auto t2 = Clock::now();
        for (uint32_t at : fills) p->fill(at, at + 10240);
        auto t3 = Clock::now();
        if (!loaded || !saved || p->count() == 0) {
            state.SkipWithError("the partial file did not load or save");
            break;
        }
        loadS += seconds(t0, t1);
        saveS += seconds(t1, t2);
        fillS += seconds(t2, t3);
        state.SetIterationTime(seconds(t0, t3));
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["load_s"] = loadS / it;
    state.counters["save_s"] = saveS / it;
    state.counters["fills_s"] = fillS / it;
    state.SetItemsProcessed(state.iterations() * (n + 10000));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

BENCHMARK(BM_HashMapPass)->Arg(10000)->Arg(50000)->Arg(100000);
BENCHMARK(BM_SecondStart)->Arg(10000)->Arg(50000)->Arg(100000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddFolderTree)->Arg(10000)->Arg(40000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadShareDat)->Arg(2500)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartialGaps)->Arg(1000)->Arg(10000)->Arg(40000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps each run's time per item and counters, by benchmark and size.
class GrowthRecorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            auto items = r.counters.find("items_per_second");
            if (items != r.counters.end() && items->second.value > 0)
                perItem_[r.run_name.function_name].push_back(1 / items->second.value);
            for (const auto& c : r.counters) counters_[r.run_name.function_name + "/" + firstArg(r) + ":" + c.first] = c.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Time per item at the largest size over that at the smallest.
    double growth(const std::string& name) const {
        auto it = perItem_.find(name);
        if (it == perItem_.end() || it->second.size() < 2 || it->second.front() <= 0) return 0;
        return it->second.back() / it->second.front();
    }
    double counterOf(const std::string& run, const std::string& counter) const {
        auto it = counters_.find(run + ":" + counter);
        return it == counters_.end() ? 0 : it->second;
    }

private:
    static std::string firstArg(const Run& r) {
        const std::string& args = r.run_name.args;
        return args.substr(0, args.find('/'));
    }
    std::map<std::string, std::vector<double>> perItem_;
    std::map<std::string, double> counters_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Takes the messages the hash thread posts.
    Application app(nullptr, nullptr);
    GrowthRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    printf("\ntime per item, largest size over smallest (1 = linear; the hash map is the reference):\n");
    for (const char* name : {"BM_HashMapPass", "BM_SecondStart", "BM_AddFolderTree", "BM_LoadShareDat", "BM_PartialGaps"})
        printf("  %-18s %.2f\n", name, recorder.growth(name));
    printf("second start of 100,000 unchanged files: %.2f s of CPU (target at most 2), %.0f files read (target 0)\n",
           recorder.counterOf("BM_SecondStart/100000", "cpu_s"), recorder.counterOf("BM_SecondStart/100000", "files_read"));
    return 0;
}
